// The watermark kept beside the trail: read at start, saved with every
// commit; the count of entries the medium refused that it carries to the
// next entry stored; and the resets it carries through a crash, so that the
// next start finishes the same reset.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/util/MainLoopPost.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

constexpr const char* kLostEntriesMessage = "Reset audit trail because entries of the existing database were lost";

// Moves from to a name that does not exist yet, never replacing a file.
bool RenameNoReplace(const std::string& from, const std::string& to, int* error)
{
    if (kesto::PassFileCall(kesto::FileCall::kRename, to) != 0) {
        *error = errno;
        return false;
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    *error = errno;
    if (*error != EINVAL && *error != ENOSYS) {
        return false;
    }
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) {
        *error = errno;
        return false;
    }
    unlink(from.c_str());
    return true;
}

std::string FormatUtc(kesto::DateTime time, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// For file names.
std::string UtcStamp(kesto::DateTime time)
{
    return FormatUtc(time, "%Y%m%dT%H%M%SZ");
}

// Removes a file the store made itself; true when it is gone.
bool RemoveOwnFile(const std::string& file)
{
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
        return true;
    }
    if (kesto::PassFileCall(kesto::FileCall::kRemove, file) != 0 || unlink(file.c_str()) != 0) {
        LOG(ERROR) << "Failed to remove " << file << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

namespace store_files {

bool Exists(const std::string& file)
{
    struct stat info {};
    return lstat(file.c_str(), &info) == 0;
}

// For entries.
std::string IsoStamp(kesto::DateTime time)
{
    return FormatUtc(time, "%Y-%m-%dT%H:%M:%SZ");
}

bool RemoveDurably(const std::string& file)
{
    if ((kesto::PassFileCall(kesto::FileCall::kRemove, file) != 0 || unlink(file.c_str()) != 0) && errno != ENOENT) {
        LOG(ERROR) << "Failed to remove " << file << ": " << std::strerror(errno);
        return false;
    }
    kesto::SyncDirectoryOf(file);
    return true;
}

std::string StoredBefore(std::int64_t lastStoredId, kesto::DateTime lastTime)
{
    if (lastStoredId == 0) {
        return "no entries were stored before";
    }
    std::string known = "entries up to " +
                        (lastStoredId == kUnknownId ? std::string("an unknown id") : std::to_string(lastStoredId));
    if (lastTime != 0) {
        known += " (the last written " + IsoStamp(lastTime) + ")";
    }
    return known + " were stored before";
}

}  // namespace store_files

namespace {

using store_files::Exists;
using store_files::IsoStamp;
using store_files::kUnknownId;
using store_files::StoredBefore;

}  // namespace

std::string ReportStore::WatermarkPathFor(const std::string& databasePath)
{
    return databasePath + ".watermark";
}

ReportStore::OpenOutcome ReportStore::ResetAfterLoss(std::int64_t lastStoredId, const std::string& what)
{
    const std::string last = lastStoredId == kUnknownId ? std::string("an unknown id") : std::to_string(lastStoredId);
    LOG(ERROR) << "Audit trail lost entries: " << what << ", yet entries up to " << last << " were stored";
    Disconnect();
    return ResetTrail(kCategoryError, kLostEntriesMessage,
                      what + "; " + StoredBefore(lastStoredId, watermark_.lastTime));
}

// The first name beside the trail under which neither a file nor its logs
// exist: ".old" when free, else a time-stamped one. Empty when none is free.
std::string ReportStore::FreeAsideName()
{
    const std::string base = path_ + ".old";
    std::vector<std::string> names{base, base + "-" + UtcStamp(clock_())};
    for (int n = 2; n <= 100; ++n) {
        names.push_back(names[1] + "-" + std::to_string(n));
    }
    for (const auto& name : names) {
        // A name whose log is taken would pair this trail with a foreign log.
        if (!Exists(name) && !Exists(name + "-wal") && !Exists(name + "-shm")) {
            return std::filesystem::path(name).filename().string();
        }
    }
    return {};
}

// Sets what there is of the trail aside and starts a new one whose first entry
// is (category, message, parameter naming where the earlier one is kept).
// The whole reset is written into the watermark before the first file moves,
// so a crash at any step leaves it to the next start to finish the same way.
ReportStore::OpenOutcome ReportStore::ResetTrail(int category, const std::string& message, std::string parameter)
{
    PendingReset reset{{}, category, message, {}};
    const bool mainFile = Exists(path_);
    if (mainFile || Exists(path_ + "-wal")) {
        reset.keptAs = FreeAsideName();
        if (reset.keptAs.empty()) {
            LOG(ERROR) << "Failed to move the audit trail database aside: no free name";
            return OpenOutcome::kFailed;
        }
        const std::string kept = mainFile ? reset.keptAs : reset.keptAs + "-wal";
        parameter += parameter.empty() ? "Earlier audit trail kept as " + kept : "; what remains is kept as " + kept;
    }
    reset.parameter = std::move(parameter);
    watermark_.reset = reset;
    if (!SaveWatermark()) {
        LOG(ERROR) << "The audit trail is reset without a record of it: a crash now may lose where it went";
    }
    return CompleteReset();
}

// Moves the trail's files to the kept name, going on from wherever an earlier
// attempt stopped; nothing existing is ever replaced.
bool ReportStore::MoveTrailAside(const std::string& kept)
{
    int error = 0;
    if (!Exists(kept) && !Exists(kept + "-wal")) {
        if (Exists(path_)) {
            if (!RenameNoReplace(path_, kept, &error)) {
                LOG(ERROR) << "Failed to move the audit trail database aside: " << std::strerror(error);
                return false;
            }
        } else if (Exists(path_ + "-wal")) {
            // Only a write-ahead log is left of the trail: it is what is kept.
            if (!RenameNoReplace(path_ + "-wal", kept + "-wal", &error)) {
                LOG(ERROR) << "Failed to move the audit trail log aside: " << std::strerror(error);
                return false;
            }
        }
    }
    // The new trail is made only once the earlier one has gone whole: a log
    // without its database here is still the earlier trail's.
    if (Exists(kept) && !Exists(path_) && Exists(path_ + "-wal") && !Exists(kept + "-wal") &&
        !RenameNoReplace(path_ + "-wal", kept + "-wal", &error)) {
        LOG(ERROR) << "Failed to move the audit trail log aside: " << std::strerror(error);
        return false;
    }
    LOG(WARNING) << "Earlier audit trail kept as " << kept << (Exists(kept) ? "" : "-wal");
    return Exists(path_) || RemoveOwnFile(path_ + "-shm");
}

ReportStore::OpenOutcome ReportStore::CompleteReset()
{
    const PendingReset reset = *watermark_.reset;
    Disconnect();
    const std::string directory = std::filesystem::path(path_).parent_path().string();
    const std::string kept = reset.keptAs.empty() ? std::string() : directory + "/" + reset.keptAs;
    if (!kept.empty() && !MoveTrailAside(kept)) {
        return OpenOutcome::kFailed;
    }
    if (!kept.empty()) {
        movedAsidePath_ = Exists(kept) ? kept : kept + "-wal";
    }
    // Whatever is at the trail's name now, this reset made. Once it holds an
    // entry the reset's own entry is stored (it is the first); otherwise it
    // is begun again: a log is removed before its database, so that a log
    // without a database is never one of the new trail's.
    if (Exists(path_) && OpenConnection()) {
        std::string reason;
        if (InspectFile(&reason) == FileState::kCurrent && HighestId() > 0 && InitTables(false)) {
            open_ = true;
            watermark_.reset.reset();
            watermark_.lastId = HighestId();
            watermark_.lastTime = audittrailTable_.GetLastEntryTime().value_or(0);
            SaveWatermark();
            TellRefusedEntries();
            return OpenOutcome::kOpened;
        }
        Disconnect();
    }
    if (!RemoveOwnFile(path_ + "-wal") || !RemoveOwnFile(path_ + "-shm") || !RemoveOwnFile(path_)) {
        return OpenOutcome::kFailed;
    }
    if (!OpenConnection() || !InitTables(true)) {
        LOG(ERROR) << "Failed to create new audittrail";
        Disconnect();
        return OpenOutcome::kFailed;
    }
    open_ = true;
    LOG(INFO) << "New audittrail created successfully";
    AudittrailRow row;
    row.dateTime = clock_();
    row.category = reset.category;
    row.message = reset.message;
    row.userFirst = "None";
    const std::string* parameter = nullptr;
    if (!reset.parameter.empty()) {
        row.parameterType = static_cast<int>(ParameterType::kText);
        parameter = &reset.parameter;
    }
    // Stored with any refused entries' count, in one transaction that also
    // ends the reset in the watermark.
    if (StoreRows({{&row, parameter}}) != StoreOutcome::kStored) {
        LogWriteError();
        CountLostEntry(row.dateTime);
    }
    return OpenOutcome::kOpened;
}

std::optional<Watermark> ReportStore::ReadWatermark()
{
    Watermark mark;
    std::string problem;
    switch (watermarkFile_.Read(mark, &problem)) {
    case TrailWatermark::State::kRead:
        return mark;
    case TrailWatermark::State::kMissing:
        return std::nullopt;
    case TrailWatermark::State::kDamaged:
        break;
    }
    LOG(ERROR) << "Audit trail watermark " << watermarkPath_ << " cannot be used (" << problem
               << "): lost entries of the trail cannot be told";
    return std::nullopt;
}

bool ReportStore::SaveWatermark()
{
    if (watermarkPath_.empty()) {
        return false;
    }
    // Rewritten in place and synced: it never comes back higher than the trail
    // after a power cut, and a full medium still takes a count of lost entries.
    if (watermarkFile_.Save(watermark_)) {
        watermarkFailed_ = false;
        return true;
    }
    if (!watermarkFailed_) {
        watermarkFailed_ = true;
        LOG(ERROR) << "Failed to save the audit trail watermark " << watermarkPath_ << ": " << std::strerror(errno);
    }
    return false;
}

void ReportStore::NoteRefusedEntry(kesto::DateTime time)
{
    ++lostEntries_;
    if (watermark_.lost == 0) {
        watermark_.firstLost = time;
    }
    ++watermark_.lost;
    watermark_.lastLost = time;
}

void ReportStore::TellRefusedEntries()
{
    if (open_ && watermark_.lost > 0 && pending_.empty()) {
        StoreRows({});
    }
}

void ReportStore::CountLostEntry(kesto::DateTime time)
{
    NoteRefusedEntry(time);
    // Mostly refused as well on a full medium; whatever gets through is told
    // after a restart too.
    SaveWatermark();
    if (!lostNotice_ || lostNotice_->posted.exchange(true)) {
        return;
    }
    util::PostToMainLoop([notice = lostNotice_] {
        // Cleared first: a loss the notice itself causes is told again.
        notice->posted = false;
        notice->notice();
    });
}

void ReportStore::SetEntryLostNotice(std::function<void()> notice)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    lostNotice_ = notice ? std::make_shared<LostNotice>() : nullptr;
    if (lostNotice_) {
        lostNotice_->notice = std::move(notice);
    }
}

}  // namespace korvan::report
