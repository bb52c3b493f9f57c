// The trail store's batches: the entries of one piece of work (a request,
// a touch) gathered while it runs and stored together, in one transaction
// with one watermark save; entries held back while another process holds the
// file locked.

#include <sqlite3.h>

#include <iterator>

#include "kesto-utils/Log.h"
#include "korvan-logic/report/ReportStore.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

using store_files::IsoStamp;

constexpr const char* kRefusedEntriesMessage = "Audit trail entries were lost because writing them failed";

bool IsBusy(int result)
{
    return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED;
}

}  // namespace

void ReportStore::Record(int category, const std::string& message, ParameterType type, const std::string* parameter)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id()) {
        batch_.push_back(MakeEntry(category, message, type, parameter));
        return;
    }
    lastDirectStored_ = WriteEntryLocked(category, message, type, parameter);
}

bool ReportStore::StoreWrittenNow()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id()) {
        return !CommitGathered().has_value();
    }
    return lastDirectStored_;
}

void ReportStore::BeginBatch()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ > 0 && batchThread_ != std::this_thread::get_id()) {
        // One thread's batch at a time; another thread's work writes at once.
        return;
    }
    if (batchDepth_ == 0) {
        batchRefusal_.reset();
    }
    batchThread_ = std::this_thread::get_id();
    ++batchDepth_;
}

void ReportStore::EndBatch()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ == 0 || batchThread_ != std::this_thread::get_id()) {
        return;
    }
    if (--batchDepth_ == 0) {
        FlushBatch();
    }
}

void ReportStore::FlushBatch()
{
    // Another thread's work neither stores nor sees what a batch gathers.
    if (batch_.empty() || (batchDepth_ > 0 && batchThread_ != std::this_thread::get_id())) {
        return;
    }
    std::vector<PendingEntry> entries;
    entries.swap(batch_);
    if (!StoreEntries(std::move(entries)) && !batchRefusal_) {
        batchRefusal_ = lastWriteError_;
    }
}

std::optional<std::string> ReportStore::CommitGathered()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ == 0 || batchThread_ != std::this_thread::get_id()) {
        return std::nullopt;
    }
    FlushBatch();
    return batchRefusal_;
}

std::unique_lock<std::recursive_mutex> ReportStore::LockStored()
{
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // A read or a change of the trail sees the entries gathered before it.
    FlushBatch();
    return lock;
}

bool ReportStore::StoreEntries(std::vector<PendingEntry> entries)
{
    if (!open_) {
        LogWriteError();
        lastWriteError_ = "no audit trail is open";
        lostEntries_ += entries.size();
        return false;
    }
    FlushPending();
    std::vector<std::pair<const AudittrailRow*, const std::string*>> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        rows.emplace_back(&entry.row, entry.parameter ? &*entry.parameter : nullptr);
    }
    // Entries keep their order: behind held-back ones new entries wait too.
    const StoreOutcome outcome = pending_.empty() ? StoreRows(rows) : StoreOutcome::kBusy;
    if (outcome == StoreOutcome::kStored) {
        return true;
    }
    if (outcome == StoreOutcome::kBusy && pending_.size() + entries.size() <= kMaxPendingEntries) {
        if (pending_.empty()) {
            LOG(WARNING) << "Audit trail locked by another process: entries are held back";
        }
        std::move(entries.begin(), entries.end(), std::back_inserter(pending_));
        return true;
    }
    LogWriteError();
    for (const auto& entry : entries) {
        CountLostEntry(entry.row.dateTime);
    }
    return false;
}

ReportStore::StoreOutcome ReportStore::StoreRow(const AudittrailRow& row, const std::string* parameter)
{
    return StoreRows({{&row, parameter}});
}

ReportStore::StoreOutcome ReportStore::StoreRows(
    const std::vector<std::pair<const AudittrailRow*, const std::string*>>& rows)
{
    sqlite3* handle = client_->GetHandle();
    // Entries the medium refused are told in front of the first ones stored
    // again, in the same transaction.
    std::vector<std::pair<const AudittrailRow*, const std::string*>> all;
    AudittrailRow refused;
    std::string refusedText;
    const std::uint64_t told = watermark_.lost;
    if (told > 0) {
        refused.dateTime = clock_();
        refused.category = kCategoryError;
        refused.message = kRefusedEntriesMessage;
        refused.parameterType = static_cast<int>(ParameterType::kText);
        refused.userFirst = "None";
        refusedText = std::to_string(told) + " entries between " + IsoStamp(watermark_.firstLost) + " and " +
                      IsoStamp(watermark_.lastLost);
        all.emplace_back(&refused, &refusedText);
    }
    all.insert(all.end(), rows.begin(), rows.end());
    if (all.empty()) {
        return StoreOutcome::kStored;
    }
    // Without our own transaction an insert would commit on its own, and a
    // parameter could be lost from its entry.
    if (!client_->BeginTransaction()) {
        lastWriteError_ = sqlite3_errmsg(handle);
        return IsBusy(sqlite3_errcode(handle)) ? StoreOutcome::kBusy : StoreOutcome::kFailed;
    }
    bool stored = true;
    std::int64_t lastId = 0;
    for (const auto& [row, parameter] : all) {
        const auto id = audittrailTable_.Insert(*row);
        stored = id && (parameter == nullptr || parameterTable_.Insert({*id, *parameter}));
        if (!stored) {
            break;
        }
        lastId = *id;
    }
    if (stored && client_->Commit()) {
        if (told > 0) {
            LOG(WARNING) << "Audit trail tells of " << told << " entries the medium refused";
            watermark_.lost -= told;
        }
        watermark_.lastId = lastId;
        watermark_.lastTime = all.back().first->dateTime;
        // The first entry of a trail that a reset began ends the reset.
        watermark_.reset.reset();
        SaveWatermark();
        return StoreOutcome::kStored;
    }
    const bool busy = IsBusy(sqlite3_errcode(handle));
    lastWriteError_ = sqlite3_errmsg(handle);
    // Also after a failed commit: an open transaction would swallow the
    // entries that follow.
    client_->Rollback();
    return busy ? StoreOutcome::kBusy : StoreOutcome::kFailed;
}

void ReportStore::FlushPending()
{
    while (!pending_.empty()) {
        const PendingEntry& entry = pending_.front();
        const StoreOutcome outcome = StoreRow(entry.row, entry.parameter ? &*entry.parameter : nullptr);
        if (outcome == StoreOutcome::kBusy) {
            return;
        }
        if (outcome == StoreOutcome::kFailed) {
            LogWriteError();
            CountLostEntry(entry.row.dateTime);
        }
        pending_.pop_front();
    }
}

std::size_t ReportStore::GetPendingCount()
{
    const auto lock = LockStored();
    FlushPending();
    return pending_.size();
}

}  // namespace korvan::report
