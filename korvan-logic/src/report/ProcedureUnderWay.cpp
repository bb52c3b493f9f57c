// The end of a procedure under way (a flush, a cleaning, a flow calibration,
// a leak test, a timer check, a time calibration, a self test, a write into
// the head on a user's act), kept beside the trail until the
// procedure writes it itself, so that a procedure the program's end cut off
// is told at the next start.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <json/json.h>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/util/MainLoopPost.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

// A kept end is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxProcedureFileSize = 64 * 1024;
// Unreadable files set aside beside the trail, of each kind, before the next
// is left in place.
constexpr int kMaxSetAside = 100;
constexpr const char* kDamagedProcedureText = "Unreadable procedure left under way";

// Each procedure's file; the flush's keeps the name it always had, and the
// head writes' the one it had when only a signing kept it.
constexpr const char* kProcedureFiles[] = {"procedure-in-progress.json",       "flow-calibration-in-progress.json",
                                           "self-test-in-progress.json",       "clock-change-in-progress.json",
                                           "cleaning-in-progress.json",        "leak-test-in-progress.json",
                                           "timer-check-in-progress.json",     "time-calibration-in-progress.json",
                                           "certificate-signing-in-progress.json"};
static_assert(std::size(kProcedureFiles) == static_cast<std::size_t>(IReportStore::Procedure::kCount),
              "a file for every procedure");

// Whose work it is, and since when, as its rows name them.
Json::Value ActorJson(const AudittrailRow& actor)
{
    Json::Value document(Json::objectValue);
    document["Started"] = Json::Int64(actor.dateTime);
    document["UserType"] = actor.userType;
    document["FirstName"] = actor.userFirst;
    document["LastName"] = actor.userLast;
    document["UniqueName"] = actor.uniqueName;
    return document;
}

bool HoldsActor(const Json::Value& document)
{
    return document.isObject() && document["Started"].isInt64() && document["UserType"].isInt();
}

// The actor ActorJson wrote, its start as the row's time.
AudittrailRow KeptActor(const Json::Value& document)
{
    AudittrailRow actor;
    actor.dateTime = document["Started"].asInt64();
    actor.userType = document["UserType"].asInt();
    actor.userFirst = document["FirstName"].asString();
    actor.userLast = document["LastName"].asString();
    actor.uniqueName = document["UniqueName"].asString();
    return actor;
}

}  // namespace

std::string ReportStore::GetProcedurePath(Procedure procedure) const
{
    return (std::filesystem::path(procedureDirectory_) / kProcedureFiles[static_cast<std::size_t>(procedure)])
        .string();
}

bool ReportStore::KeepProcedureEnd(const std::string& message, Procedure procedure, int category)
{
    const auto lock = LockStored();
    // The start's request kept it already, in its requester's name.
    if (std::exchange(startsKept_[static_cast<std::size_t>(procedure)], false)) {
        return true;
    }
    // An end still kept (a stop whose row the medium refused) is told before
    // the new one takes its place.
    RecordInterruptedProcedure(procedure);
    const std::string procedurePath = GetProcedurePath(procedure);
    // Made as the entry would be now: its user is the work's requester.
    const PendingEntry entry = MakeEntry(category, message, ParameterType::kText, nullptr);
    Json::Value document = ActorJson(entry.row);
    document["Message"] = entry.row.message;
    document["Category"] = entry.row.category;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    if (kesto::ReplaceFileDurably(procedurePath, Json::writeString(builder, document))) {
        return true;
    }
    LOG(ERROR) << "Failed to keep the procedure under way in " << procedurePath << ": " << std::strerror(errno);
    return false;
}

bool ReportStore::KeepProcedureStart(const std::string& message, Procedure procedure, int category)
{
    const auto lock = LockStored();
    startsKept_[static_cast<std::size_t>(procedure)] = false;
    const bool kept = KeepProcedureEnd(message, procedure, category);
    startsKept_[static_cast<std::size_t>(procedure)] = kept;
    return kept;
}

void ReportStore::DropProcedureStart(Procedure procedure)
{
    const auto lock = LockStored();
    if (std::exchange(startsKept_[static_cast<std::size_t>(procedure)], false)) {
        store_files::RemoveDurably(GetProcedurePath(procedure));
    }
}

void ReportStore::CutOffProcedureStart(Procedure procedure)
{
    const auto lock = LockStored();
    if (std::exchange(startsKept_[static_cast<std::size_t>(procedure)], false)) {
        RecordInterruptedProcedure(procedure);
    }
}

void ReportStore::EndProcedure(Procedure procedure)
{
    const auto lock = LockStored();
    startsKept_[static_cast<std::size_t>(procedure)] = false;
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
    const auto lock = LockStored();
    startsKept_[static_cast<std::size_t>(procedure)] = false;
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

bool ReportStore::SetAsideUnreadable(const std::string& path, const char* what, const char* message,
                                     const char* mayHold)
{
    LOG(ERROR) << message << ": " << path;
    if (!TrailTakesLeftUnderWay(what)) {
        return false;
    }
    // Under a name no later file of its kind takes: the next would write
    // over it.
    std::string aside;
    for (int n = 0; n < kMaxSetAside && aside.empty(); ++n) {
        const std::string name = path + ".damaged" + (n == 0 ? "" : "-" + std::to_string(n));
        if (!store_files::Exists(name)) {
            aside = name;
        }
    }
    if (aside.empty()) {
        LOG(ERROR) << "Unable to set aside " << path << ": every name is taken";
        return false;
    }
    // The row first: a start stopped before the file is set aside tells it
    // again rather than not at all.
    AudittrailRow row;
    row.dateTime = clock_();
    row.category = kCategoryWarning;
    row.userFirst = "None";
    row.message = message;
    row.parameterType = static_cast<int>(ParameterType::kText);
    const std::string parameter = "Kept as " + std::filesystem::path(aside).filename().string() + ": " + mayHold;
    if (StoreRows({{&row, &parameter}}) != StoreOutcome::kStored) {
        LogWriteError();
        CountLostEntry(row.dateTime);
        return false;
    }
    if (kesto::PassFileCall(kesto::FileCall::kRename, aside) != 0 || std::rename(path.c_str(), aside.c_str()) != 0) {
        LOG(ERROR) << "Unable to set aside " << path << ": " << std::strerror(errno);
        return false;
    }
    kesto::SyncDirectoryOf(aside);
    return true;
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
        !HoldsActor(document) || !document["Message"].isString()) {
        // Whatever it held may tell a procedure or a write into the head the
        // program's end cut off.
        return SetAsideUnreadable(procedurePath, "procedure", kDamagedProcedureText,
                                  "a procedure or a write into the head may have been cut off");
    }
    if (!TrailTakesLeftUnderWay("procedure")) {
        return false;
    }
    AudittrailRow row = KeptActor(document);
    row.dateTime = clock_();
    // Kept before the category was: a flush's, technical.
    row.category = document["Category"].isInt() ? document["Category"].asInt() : kCategoryTechnical;
    row.message = document["Message"].asString();
    row.parameterType = static_cast<int>(ParameterType::kText);
    const std::string started = "Start time: " + store_files::IsoStamp(document["Started"].asInt64());
    LOG(WARNING) << row.message << ": " << started;
    if (StoreRows({{&row, &started}}) != StoreOutcome::kStored) {
        LogWriteError();
        return false;
    }
    return store_files::RemoveDurably(procedurePath);
}

}  // namespace korvan::report

// ---- A change under way to the files rows record ----
//
// Its files are kept before they are replaced; the change ends when its work
// has answered: kept files go once its rows are on the medium, and are put
// back when its work failed. One the program's end cut off, or whose rows the
// medium refused, is put back at the next start. So at any start a change in
// force has its rows, and a row of a change not in force is followed by a
// "Change taken back" row.

namespace korvan::report {

namespace {

// The files a change keeps are the instrument's settings, users, keys and
// records: a few MiB at most.
constexpr std::size_t kMaxKeptFileSize = 16 * 1024 * 1024;
constexpr std::size_t kMaxChangeFileSize = 4 * kMaxKeptFileSize;
// The row of a journal left under way that cannot be read: the files it
// names may hold a change without its rows.
constexpr const char* kDamagedChangeText = "Unreadable change left under way";

std::string FileNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

bool ReportStore::BeforeReplacing(const std::string& file)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A change that could not be settled stops the instrument: nothing more
    // is changed over it until the next start has taken it back.
    if (changeKept_) {
        LOG(ERROR) << "A change could not be settled on the medium: " << file
                   << " is not replaced until the program starts again";
        errno = EROFS;
        return false;
    }
    // Only a work whose rows commit together (a request) makes a change that
    // ends.
    if (!(batchDepth_ > 0 && batchThread_ == std::this_thread::get_id())) {
        return true;
    }
    // Kept by name beside the trail, where the instrument's files are: a
    // directory copied whole is taken back where it stands.
    const std::filesystem::path directory = std::filesystem::path(changePath_).parent_path();
    if (std::filesystem::path(file).parent_path() != directory) {
        LOG(WARNING) << file << " is not beside the audit trail: its change is not kept";
        return true;
    }
    const std::size_t keptBefore = changeFiles_.size();
    for (const std::string& path : {file + kesto::JsonFile::kBackupSuffix, file}) {
        if (std::any_of(changeFiles_.begin(), changeFiles_.end(),
                        [&path](const KeptFile& kept) { return kept.path == path; })) {
            continue;
        }
        const kesto::RegularFileText read = kesto::ReadRegularFile(path, kMaxKeptFileSize);
        const bool unreadable = !read.text && !read.missing;
        if (unreadable) {
            LOG(WARNING) << "What " << path << " holds is kept as damage: " << read.error;
        }
        if (changeFiles_.empty()) {
            changeActor_ = MakeEntry(kCategorySettings, kChangeTakenBackText, ParameterType::kText, nullptr).row;
        }
        changeFiles_.push_back({path, read.text, unreadable});
    }
    if (changeFiles_.size() == keptBefore || KeepChangeFiles()) {
        return true;
    }
    // The file's own entries go; the change does not go ahead.
    changeFiles_.resize(keptBefore);
    return false;
}

bool ReportStore::KeepChangeFiles()
{
    Json::Value document = ActorJson(changeActor_);
    Json::Value& files = document["Files"] = Json::Value(Json::arrayValue);
    for (const KeptFile& kept : changeFiles_) {
        Json::Value entry(Json::objectValue);
        entry["Name"] = std::filesystem::path(kept.path).filename().string();
        entry["Before"] = kept.before ? Json::Value(*kept.before) : Json::Value();
        if (kept.unreadable) {
            entry["Unreadable"] = true;
        }
        files.append(std::move(entry));
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // What the settings' secret twin held may be among it: the file is the
    // owner's alone, as a replacement file is made.
    if (kesto::ReplaceFileDurably(changePath_, Json::writeString(builder, document))) {
        return true;
    }
    LOG(ERROR) << "Failed to keep the change under way in " << changePath_ << ": " << std::strerror(errno);
    return false;
}

std::optional<std::string> ReportStore::PutBackChangeFiles(const std::vector<KeptFile>& files) const
{
    std::vector<std::string> putBack;
    bool failed = false;
    // The twin before its file, as a save writes them.
    for (const KeptFile& kept : files) {
        const kesto::RegularFileText now = kesto::ReadRegularFile(kept.path, kMaxKeptFileSize);
        const bool nowUnreadable = !now.text && !now.missing;
        if (kept.unreadable ? nowUnreadable : (now.text == kept.before && !nowUnreadable)) {
            continue;
        }
        // A call the medium failed once is tried once more.
        const auto restore = [&kept] {
            if (kept.unreadable) {
                return kesto::ReplaceFileDurably(kept.path, std::string());
            }
            return kept.before ? kesto::ReplaceFileDurably(kept.path, *kept.before)
                               : store_files::RemoveDurably(kept.path);
        };
        const bool done = restore() || restore();
        if (!done) {
            LOG(ERROR) << "Unable to put back " << kept.path << ": " << std::strerror(errno);
            failed = true;
            continue;
        }
        const std::string name = std::filesystem::path(kept.path).filename().string();
        if (name.size() < 3 || name.compare(name.size() - 3, 3, kesto::JsonFile::kBackupSuffix) != 0) {
            putBack.push_back(name);
        }
    }
    if (failed) {
        return std::nullopt;
    }
    return FileNames(putBack);
}

bool ReportStore::RecordTakenBack(const AudittrailRow& actor, const std::string& files, const char* reason)
{
    AudittrailRow row = actor;
    row.dateTime = clock_();
    row.category = kCategorySettings;
    row.message = kChangeTakenBackText;
    row.parameterType = static_cast<int>(ParameterType::kText);
    const std::string parameter =
        files + " as before " + store_files::IsoStamp(actor.dateTime) + ": " + reason;
    LOG(WARNING) << kChangeTakenBackText << ": " << parameter;
    if (StoreRows({{&row, &parameter}}) != StoreOutcome::kStored) {
        LogWriteError();
        CountLostEntry(row.dateTime);
        return false;
    }
    return true;
}

bool ReportStore::SettleChange(bool carriedOut)
{
    const auto lock = LockStored();
    // The change under way is the open batch's: a work that writes at once
    // beside it (another thread's request) kept nothing, and ends nothing.
    // A change settled or left unsettled earlier is no later work's.
    const bool ownBatch = batchDepth_ > 0 && batchThread_ == std::this_thread::get_id();
    if (changeFiles_.empty() || changeKept_ || !ownBatch) {
        return false;
    }
    if (carriedOut && batchRefusal_) {
        // The running instrument holds the change; nothing records it.
        LOG(ERROR) << "The rows of a change were refused: the next start takes it back";
        KeepChangeUnsettled();
        return true;
    }
    if (!carriedOut) {
        const auto putBack = PutBackChangeFiles(changeFiles_);
        if (!putBack) {
            KeepChangeUnsettled();
            return false;
        }
        if (!putBack->empty()) {
            RecordTakenBack(changeActor_, *putBack, "its request was answered as failed");
        }
    }
    if (store_files::RemoveDurably(changePath_) || store_files::RemoveDurably(changePath_)) {
        changeFiles_.clear();
        return false;
    }
    // Left on the medium, it would take the change back at the next start.
    KeepChangeUnsettled();
    return true;
}

void ReportStore::KeepChangeUnsettled()
{
    changeKept_ = true;
    LOG(ERROR) << "A change could not be settled on the medium (" << *UnsettledChange()
               << "): the instrument stands stopped until the next start takes it back";
    if (!lostNotice_ || lostNotice_->posted.exchange(true)) {
        return;
    }
    util::PostToMainLoop([notice = lostNotice_] {
        notice->posted = false;
        notice->notice();
    });
}

std::optional<std::string> ReportStore::UnsettledChange()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!changeKept_) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const KeptFile& kept : changeFiles_) {
        const std::string name = std::filesystem::path(kept.path).filename().string();
        if (!name.ends_with(kesto::JsonFile::kBackupSuffix)) {
            names.push_back(name);
        }
    }
    // A change whose files are all twins names its journal.
    return names.empty() ? std::filesystem::path(changePath_).filename().string() : FileNames(names);
}

bool ReportStore::TakeBackInterruptedChange()
{
    const auto lock = LockStored();
    const auto left = ReadLeftUnderWay(changePath_, kMaxChangeFileSize);
    if (!left.present) {
        return true;
    }
    // A journal that cannot be read is refused: kept whole for whoever looks
    // into it and told by a row, and the start goes on.
    const auto setAside = [this] {
        return SetAsideUnreadable(changePath_, "change", kDamagedChangeText,
                                  "the files it names may hold a change without its record");
    };
    Json::Value document;
    if (!left.text || !kesto::ParseJsonText(*left.text, document, nullptr, kMaxChangeFileSize) ||
        !HoldsActor(document) || !document["Files"].isArray()) {
        return setAside();
    }
    // Only files beside the trail are put back, whatever the file names.
    const std::filesystem::path directory = std::filesystem::path(changePath_).parent_path();
    std::vector<KeptFile> files;
    for (const Json::Value& entry : document["Files"]) {
        const Json::Value& name = entry.isObject() ? entry["Name"] : Json::Value::nullSingleton();
        const Json::Value& before = entry.isObject() ? entry["Before"] : Json::Value::nullSingleton();
        if (!name.isString() || !(before.isString() || before.isNull()) || name.asString().empty() ||
            std::filesystem::path(name.asString()).filename() != name.asString() || name.asString() == "." ||
            name.asString() == "..") {
            return setAside();
        }
        const Json::Value& unreadable = entry["Unreadable"];
        files.push_back({(directory / name.asString()).string(),
                         before.isString() ? std::optional<std::string>(before.asString()) : std::nullopt,
                         unreadable.isBool() && unreadable.asBool()});
    }
    const auto putBack = PutBackChangeFiles(files);
    if (!putBack) {
        return false;
    }
    const AudittrailRow actor = KeptActor(document);
    // Nothing put back was not in force: no row needs taking back.
    if (!putBack->empty() && TrailTakesLeftUnderWay("change")) {
        RecordTakenBack(actor, *putBack, "its record was not stored before the program stopped");
    }
    return store_files::RemoveDurably(changePath_);
}

}  // namespace korvan::report
