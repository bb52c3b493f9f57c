// The end of a procedure under way (a flush, a flow calibration, a self
// test), kept beside the trail until the procedure writes it itself, so that
// a procedure the program's end cut off is told at the next start.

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

// Each procedure's file; the flush's keeps the name it always had.
constexpr const char* kProcedureFiles[] = {"procedure-in-progress.json", "flow-calibration-in-progress.json",
                                           "self-test-in-progress.json"};
static_assert(std::size(kProcedureFiles) == static_cast<std::size_t>(IReportStore::Procedure::kCount),
              "a file for every procedure");

}  // namespace

std::string ReportStore::GetProcedurePath(Procedure procedure) const
{
    return (std::filesystem::path(procedureDirectory_) / kProcedureFiles[static_cast<std::size_t>(procedure)])
        .string();
}

bool ReportStore::KeepProcedureEnd(const std::string& message, Procedure procedure, int category)
{
    const auto lock = LockStored();
    // An end still kept (a stop whose row the medium refused) is told before
    // the new one takes its place.
    RecordInterruptedProcedure(procedure);
    const std::string procedurePath = GetProcedurePath(procedure);
    // Made as the entry would be now: its user is the work's requester.
    const PendingEntry entry = MakeEntry(category, message, ParameterType::kText, nullptr);
    Json::Value document(Json::objectValue);
    document["Message"] = entry.row.message;
    document["Category"] = entry.row.category;
    document["Started"] = Json::Int64(entry.row.dateTime);
    document["UserType"] = entry.row.userType;
    document["FirstName"] = entry.row.userFirst;
    document["LastName"] = entry.row.userLast;
    document["UniqueName"] = entry.row.uniqueName;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    if (kesto::ReplaceFileDurably(procedurePath, Json::writeString(builder, document))) {
        return true;
    }
    LOG(ERROR) << "Failed to keep the procedure under way in " << procedurePath << ": " << std::strerror(errno);
    return false;
}

void ReportStore::EndProcedure(Procedure procedure)
{
    const auto lock = LockStored();
    // LockStored stored what this thread's batch gathered, the end's row
    // among it; a row the medium refused leaves the end to the next start.
    if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id() && batchRefusal_) {
        LOG(WARNING) << "The procedure's end was not stored: it is told at the next start";
        return;
    }
    store_files::RemoveDurably(GetProcedurePath(procedure));
}

void ReportStore::CutOffProcedure(Procedure procedure)
{
    RecordInterruptedProcedure(procedure);
}

bool ReportStore::RecordInterruptedProcedure()
{
    bool recorded = true;
    for (std::size_t i = 0; i < static_cast<std::size_t>(Procedure::kCount); ++i) {
        recorded = RecordInterruptedProcedure(static_cast<Procedure>(i)) && recorded;
    }
    return recorded;
}

bool ReportStore::RecordInterruptedProcedure(Procedure procedure)
{
    const auto lock = LockStored();
    const std::string procedurePath = GetProcedurePath(procedure);
    const auto left = ReadLeftUnderWay(procedurePath, kMaxProcedureFileSize);
    if (!left.present) {
        return true;
    }
    Json::Value document;
    if (!left.text || !kesto::ParseJsonText(*left.text, document, nullptr, kMaxProcedureFileSize) ||
        !document.isObject() || !document["Message"].isString() || !document["Started"].isInt64() ||
        !document["UserType"].isInt()) {
        LOG(ERROR) << "Unreadable procedure left under way: " << procedurePath;
        return false;
    }
    if (!TrailTakesLeftUnderWay("procedure")) {
        return false;
    }
    AudittrailRow row;
    row.dateTime = clock_();
    // Kept before the category was: a flush's, technical.
    row.category = document["Category"].isInt() ? document["Category"].asInt() : kCategoryTechnical;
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
    return store_files::RemoveDurably(procedurePath);
}

}  // namespace korvan::report
