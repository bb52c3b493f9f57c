#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

constexpr const char* kSamplingMessage = later_rows::kSamplingResult;
constexpr const char* kInterruptedMessage = "Sampling interrupted";
// A record is a few kilobytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxRunFileSize = 1024 * 1024;

// The run as the trail named it when it began ("Start Sampling"), after its
// start time, so that the two entries can be matched.
std::string NameRun(const SamplingSummary& run)
{
    return "Start time: " + run.GetStartTimeText() + "; " + run.GetCalibrationLidType() + ", " +
           std::to_string(static_cast<long long>(std::trunc(run.volume))) + " L, " +
           std::to_string(static_cast<long long>(run.initialDelay.count())) + " s";
}

bool SameRun(const SamplingSummary& a, const SamplingSummary& b)
{
    return a.startTime == b.startTime && a.GetUserText() == b.GetUserText() && a.serialNumber == b.serialNumber;
}

}  // namespace

IReportStore::Filter ReportStore::SamplingFilter()
{
    Filter filter;
    filter.from = std::numeric_limits<kesto::DateTime>::min();
    filter.to = std::numeric_limits<kesto::DateTime>::max();
    filter.categories = 1U << kCategorySampling;
    filter.userTypes = ~std::uint64_t{0};
    filter.parameterType = static_cast<int>(ParameterType::kSampling);
    return filter;
}

bool ReportStore::AddSampling(const SamplingSummary& summary)
{
    const auto lock = LockStored();
    if (!WriteEntry(kCategorySampling, kSamplingMessage, ParameterType::kSampling, summary.ToJsonString())) {
        // The run stays under way on disk: its start is archived at the next start.
        return false;
    }
    lostAtRunStart_.reset();
    RemoveRunFile();
    return true;
}

bool ReportStore::BeginRun(const SamplingSummary& summary)
{
    const auto lock = LockStored();
    lostAtRunStart_ = lostEntries_;
    if (kesto::ReplaceFileDurably(runPath_, summary.ToJsonString())) {
        return true;
    }
    const int error = errno;
    LOG(ERROR) << "Failed to keep the sampling run under way in " << runPath_ << ": " << std::strerror(error);
    errno = error;
    return false;
}

bool ReportStore::KeepRunProgress(const SamplingSummary& summary)
{
    const auto lock = LockStored();
    struct stat existing {};
    if (lstat(runPath_.c_str(), &existing) != 0) {
        return true;
    }
    if (kesto::ReplaceFileDurably(runPath_, summary.ToJsonString())) {
        return true;
    }
    LOG(ERROR) << "Failed to keep the progress of the sampling run in " << runPath_ << ": " << std::strerror(errno);
    return false;
}

bool ReportStore::IsRunRecorded()
{
    const auto lock = LockStored();
    return !lostAtRunStart_ || *lostAtRunStart_ == lostEntries_;
}

std::uint64_t ReportStore::GetLostEntryCount()
{
    const auto lock = LockStored();
    return lostEntries_;
}

bool ReportStore::RemoveRunFile()
{
    return store_files::RemoveDurably(runPath_);
}

ReportStore::LeftUnderWay ReportStore::ReadLeftUnderWay(const std::string& path, std::uintmax_t maxSize) const
{
    // Scratch files of writes a crash cut short hold nothing needed.
    kesto::RemoveScratchFilesOf(path);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return {};
    }
    return {true, size <= maxSize ? kesto::ReadFileToString(path) : std::nullopt};
}

bool ReportStore::TrailTakesLeftUnderWay(const char* what)
{
    FlushPending();
    if (!open_ || !pending_.empty()) {
        LOG(WARNING) << "No audit trail to record the interrupted " << what << " in; kept for the next start";
        return false;
    }
    return true;
}

bool ReportStore::RecordInterruptedRun()
{
    const auto lock = LockStored();
    const auto left = ReadLeftUnderWay(runPath_, kMaxRunFileSize);
    if (!left.present) {
        return true;
    }
    if (!left.text) {
        LOG(ERROR) << "Unreadable sampling run left under way: " << runPath_;
        return false;
    }
    if (!TrailTakesLeftUnderWay("sampling run")) {
        return false;
    }
    SamplingSummary run(*left.text);
    // Cut off after the run's record was stored but before the run was closed.
    std::vector<SamplingSummary> newest;
    if (GetSamplings(newest, false, 1, 0) && !newest.empty() && SameRun(newest.front(), run)) {
        LOG(INFO) << "Sampling run left under way was archived already";
        return RemoveRunFile();
    }
    // Never closed (the plate's removal or a failure report may still have
    // been due): aborted, with how far it got.
    run.result = std::make_shared<SamplingResultController>(SamplingResult::ABORTED);
    run.interrupted = true;
    if (run.volumeDrawn) {
        // The last progress kept: its time came from the monotonic clock.
        run.endTime = std::max(run.startTime, run.endTime);
    } else if (const auto last = audittrailTable_.GetLastEntryTime().value_or(0); last != 0) {
        // Nothing kept since the start: the last sign of life is the newest
        // entry before this start.
        run.endTime = std::max(run.startTime, kesto::LocalTimeAsUtc(last));
    }
    const std::string name = NameRun(run);
    LOG(WARNING) << "Sampling run interrupted: " << name;

    AudittrailRow notice;
    notice.dateTime = clock_();
    notice.category = kCategoryTechnical;
    notice.message = kInterruptedMessage;
    notice.parameterType = static_cast<int>(ParameterType::kText);
    // The run's rows name whoever started it, also those written at the next
    // start, when they may be long gone; nobody when nobody logged in asked,
    // whoever is logged in by now.
    notice.userType = 0;
    notice.userFirst = "None";
    if (run.userType != kesto::UserType::kUndefined || !run.uniqueName.empty()) {
        notice.userType = static_cast<int>(run.userType);
        notice.userFirst = run.userName.first;
        notice.userLast = run.userName.second;
        notice.uniqueName = run.uniqueName.empty() ? std::string("N/A") : run.uniqueName;
    }
    AudittrailRow record = notice;
    record.category = kCategorySampling;
    record.message = kSamplingMessage;
    record.parameterType = static_cast<int>(ParameterType::kSampling);
    const std::string json = run.ToJsonString();
    if (StoreRows({{&notice, &name}, {&record, &json}}) != StoreOutcome::kStored) {
        LogWriteError();
        return false;
    }
    return RemoveRunFile();
}

std::size_t ReportStore::GetSamplingCount()
{
    return GetEntryCount(SamplingFilter());
}

// Only a sampling entry holds a record; any other entry gives none rather
// than a record of defaults.
std::optional<SamplingSummary> ReportStore::GetSampling(std::size_t id)
{
    const auto entry = GetEntry(id);
    if (!entry || entry->category != kCategorySampling ||
        entry->parameterType != static_cast<int>(ParameterType::kSampling)) {
        return std::nullopt;
    }
    SamplingSummary summary(entry->parameter);
    summary.entryId = static_cast<int>(entry->id);
    return summary;
}

bool ReportStore::GetSamplings(std::vector<SamplingSummary>& out, bool ascending, std::size_t limit,
                               std::size_t offset)
{
    std::vector<Entry> entries;
    if (!GetEntries(SamplingFilter(), entries, ascending, limit, offset)) {
        return false;
    }
    out.clear();
    for (const auto& entry : entries) {
        out.emplace_back(entry.parameter);
        out.back().entryId = static_cast<int>(entry.id);
    }
    return true;
}

}  // namespace korvan::report
