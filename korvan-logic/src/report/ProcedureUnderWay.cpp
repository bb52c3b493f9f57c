// The end of a procedure under way (a flush), kept beside the trail until the
// procedure writes it itself, so that a procedure the program's end cut off
// is told at the next start.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <json/json.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

// A kept end is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxProcedureFileSize = 64 * 1024;

}  // namespace

bool ReportStore::KeepProcedureEnd(const std::string& message)
{
    const auto lock = LockStored();
    // An end still kept (a stop whose row the medium refused) is told before
    // the new one takes its place.
    RecordInterruptedProcedure();
    // Made as the entry would be now: its user is the work's requester.
    const PendingEntry entry = MakeEntry(kCategoryTechnical, message, ParameterType::kText, nullptr);
    Json::Value document(Json::objectValue);
    document["Message"] = entry.row.message;
    document["Started"] = Json::Int64(entry.row.dateTime);
    document["UserType"] = entry.row.userType;
    document["FirstName"] = entry.row.userFirst;
    document["LastName"] = entry.row.userLast;
    document["UniqueName"] = entry.row.uniqueName;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    if (kesto::ReplaceFileDurably(procedurePath_, Json::writeString(builder, document))) {
        return true;
    }
    LOG(ERROR) << "Failed to keep the procedure under way in " << procedurePath_ << ": " << std::strerror(errno);
    return false;
}

void ReportStore::EndProcedure()
{
    const auto lock = LockStored();
    // LockStored stored what this thread's batch gathered, the end's row
    // among it; a row the medium refused leaves the end to the next start.
    if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id() && batchRefusal_) {
        LOG(WARNING) << "The procedure's end was not stored: it is told at the next start";
        return;
    }
    store_files::RemoveDurably(procedurePath_);
}

void ReportStore::CutOffProcedure()
{
    RecordInterruptedProcedure();
}

bool ReportStore::RecordInterruptedProcedure()
{
    const auto lock = LockStored();
    const auto left = ReadLeftUnderWay(procedurePath_, kMaxProcedureFileSize);
    if (!left.present) {
        return true;
    }
    Json::Value document;
    if (!left.text || !kesto::ParseJsonText(*left.text, document, nullptr, kMaxProcedureFileSize) ||
        !document.isObject() || !document["Message"].isString() || !document["Started"].isInt64() ||
        !document["UserType"].isInt()) {
        LOG(ERROR) << "Unreadable procedure left under way: " << procedurePath_;
        return false;
    }
    if (!TrailTakesLeftUnderWay("procedure")) {
        return false;
    }
    AudittrailRow row;
    row.dateTime = clock_();
    row.category = kCategoryTechnical;
    row.message = document["Message"].asString();
    row.parameterType = static_cast<int>(ParameterType::kText);
    row.userType = document["UserType"].asInt();
    row.userFirst = document["FirstName"].asString();
    row.userLast = document["LastName"].asString();
    row.uniqueName = document["UniqueName"].asString();
    const std::string started = "Start time: " + store_files::IsoStamp(document["Started"].asInt64());
    LOG(WARNING) << row.message << ": " << started;
    if (StoreRows({{&row, &started}}) != StoreOutcome::kStored) {
        LogWriteError();
        return false;
    }
    return store_files::RemoveDurably(procedurePath_);
}

}  // namespace korvan::report
