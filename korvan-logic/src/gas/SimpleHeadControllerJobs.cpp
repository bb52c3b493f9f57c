/*
 * Runs the head's asynchronous jobs as one state machine in which step_ holds the number of the
 * answer that is awaited and 0 stands for none. A call checks its gates, sets step_ and sends its
 * command; the answer leads through ContinueInAsyncStateMachine to EndJob, which clears step_ and
 * emits AsyncJobCompleted. A write into the head is also kept as under way in the report store
 * before it is sent. That mark outlives EndJob and goes in EndHeadWrite, or when the next write is
 * kept.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include <algorithm>
#include <iterator>

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/report/IReportStore.h"

namespace korvan::gas {
namespace {

// Every write into the head a user's act makes, with the row the next start
// writes for one the program's end cut off before the head answered it (the
// head may or may not hold it).
struct HeadWrite {
    Job job;
    const char* notConfirmed;
    int category;
};
// KeepHeadWrite looks a job up here. A job without an entry, such as InitCertificateData, is let
// through with no mark, so a new kind of write needs its own line to be told at the next start.
constexpr HeadWrite kHeadWrites[] = {
    {Job::SetCertificate, "Certificate write not confirmed", IAudittrailWriter::kCategoryCalibration},
    {Job::SealDevice, "Instrument sealing not confirmed", IAudittrailWriter::kCategoryCalibration},
    {Job::UnsealDevice, "Instrument unsealing not confirmed", IAudittrailWriter::kCategoryCalibration},
    {Job::SetAdjustmentOfAmbientSensor, "Adjustment of ambient sensors not confirmed",
     IAudittrailWriter::kCategoryCalibration},
    {Job::SetAdjustmentOfFlowSensors, "Adjustment of flow sensors not confirmed",
     IAudittrailWriter::kCategoryCalibration},
    {Job::SetConfiguration, "Head configuration not confirmed", IAudittrailWriter::kCategoryTechnical},
    {Job::ResetEeprom, "EEPROM reset not confirmed", IAudittrailWriter::kCategoryTechnical},
};

}  // namespace

// Tells whether the write may be sent. Callers put it before the send in one || condition, so
// false leaves the command unsent and ends the job as failed. A null message takes the table's
// text. With a writer that is no IReportStore the cast gives null: nothing is stored, yet the job
// is still noted in keptWrite_.
bool SimpleHeadController::KeepHeadWrite(Job job, const char* message)
{
    const auto store = std::dynamic_pointer_cast<report::IReportStore>(writer_);
    if (keptWrite_ && !keptWriteAnswered_) {
        // The act kept it in its own words before it sent the write (a
        // signing): no other write is under way meanwhile.
        return true;
    }
    if (keptWrite_) {
        // Answered, its completion not delivered yet: the head took it.
        if (store) {
            store->EndProcedure(report::IReportStore::Procedure::kHeadWrite);
        }
        keptWrite_.reset();
    }
    const auto* write = std::find_if(std::begin(kHeadWrites), std::end(kHeadWrites),
                                     [job](const HeadWrite& entry) { return entry.job == job; });
    if (write == std::end(kHeadWrites)) {
        return true;
    }
    // The store comes before the two fields, so a start that could not be kept leaves keptWrite_
    // empty and EndHeadWrite has nothing to end for it.
    if (store && !store->KeepProcedureStart(message != nullptr ? message : write->notConfirmed,
                                            report::IReportStore::Procedure::kHeadWrite, write->category)) {
        LOG(ERROR) << "The head write cannot be kept as under way on the medium: it is not sent";
        return false;
    }
    keptWrite_ = job;
    keptWriteAnswered_ = false;
    return true;
}

// Takes the mark back whatever job it belongs to and whether or not the head has answered, unlike
// EndHeadWrite, which checks both.
void SimpleHeadController::DropHeadWrite()
{
    if (const auto store = std::dynamic_pointer_cast<report::IReportStore>(writer_)) {
        store->DropProcedureStart(report::IReportStore::Procedure::kHeadWrite);
    }
    keptWrite_.reset();
}

// Does nothing unless the mark is this job's and EndJob has noted the answer. If an EEPROM reset
// is already kept when the completion of a seal is handled, the reset's mark stays.
void SimpleHeadController::EndHeadWrite(Job job)
{
    if (!keptWrite_ || *keptWrite_ != job || !keptWriteAnswered_) {
        return;
    }
    if (const auto store = std::dynamic_pointer_cast<report::IReportStore>(writer_)) {
        store->EndProcedure(report::IReportStore::Procedure::kHeadWrite);
    }
    keptWrite_.reset();
}

// Emits the failure without touching step_ or keptWrite_, which may belong to a running job.
// Calling EndJob here instead would set step_ to 0, and the running job's answer would then match
// no step.
void SimpleHeadController::Refuse(Job job)
{
    AsyncJobCompleted.Emit(false, job);
}

// Ends a job that had set step_, whether the send failed or the head answered. step_ is cleared
// before the emit, so whoever hears of the completion finds no step pending.
void SimpleHeadController::EndJob(bool ok, Job job)
{
    step_ = 0;
    if (job == Job::SetCertificate && signingFailure_ != nullptr) {
        // The signing's row stands: a write the head refused is told after
        // it, and either way nothing is left to tell at the next start.
        if (!ok) {
            writer_->Write(IAudittrailWriter::kCategoryWarning, signingFailure_);
        }
        signingFailure_ = nullptr;
    }
    // Answered by the head (or never sent): its mark goes once the completion
    // is delivered.
    if (keptWrite_ == job) {
        // The mark stays on the medium for now. An empty keptWrite_ equals no job, so reads and
        // writes that could not be kept pass by this.
        keptWriteAnswered_ = true;
    }
    AsyncJobCompleted.Emit(ok, job);
}

// Sends the first of five reads; each answer then triggers the next in
// ContinueInAsyncStateMachine. The two gates use Refuse because step_ is not yet theirs, the
// failed send uses EndJob because it is.
void SimpleHeadController::InitCertificateDataAsync()
{
    if (IsHeadInErrorOrUnavailable()) {
        LOG(ERROR) << "Failed to initialize certificates because head is turned off or in error state";
        Refuse(Job::InitCertificateData);
        return;
    }
    // A running job keeps its step; this one is refused rather than overwriting it.
    if (IsAsyncJobRunning()) {
        LOG(ERROR) << "Failed to initialize certificates because another head job is running";
        Refuse(Job::InitCertificateData);
        return;
    }
    // Set before the send, so that an answer finds its step however soon it comes.
    step_ = 1;
    if (!commands_->GetCertificateAsync({Head::CertificateType::kFlowAsLeft})) {
        LOG(ERROR) << "Failed to get as-left flow certificate";
        EndJob(false, Job::InitCertificateData);
    }
}

// Takes the outcome of the step just answered and either sends the next read or ends the job. At
// step_ 1 with ok true, reads[0] sets step_ to 2 and asks for the as-found flow certificate; at
// step_ 4, reads[3] sets 5 and asks for the seal break date. A false ok or a failed send ends the
// whole chain.
void SimpleHeadController::ContinueInAsyncStateMachine(bool ok)
{
    struct ReadStep {
        int next;
        const char* failure;
        std::optional<Head::CertificateType> certificate;
    };
    static const ReadStep reads[] = {
        {2, "Failed to get as-found flow certificate", Head::CertificateType::kFlowAsFound},
        {3, "Failed to get as-left timer certificate", Head::CertificateType::kTimeAsLeft},
        {4, "Failed to get as-found timer certificate", Head::CertificateType::kTimeAsFound},
        {5, "Failed to get seal break date", std::nullopt},
    };
    if (step_ >= 1 && step_ <= 4) {
        const auto& read = reads[step_ - 1];
        step_ = read.next;
        if (ok) {
            const bool sent = read.certificate ? commands_->GetCertificateAsync({*read.certificate})
                                               : commands_->GetSealBreakDateAsync();
            if (sent) {
                return;
            }
        }
        LOG(ERROR) << read.failure;
        EndJob(false, Job::InitCertificateData);
        return;
    }
    // The last step of each job. Step 5 closes the chain of reads, while each of the writes has a
    // single step, so its answer ends it directly.
    static const std::pair<int, Job> ends[] = {
        {5, Job::InitCertificateData},           {6, Job::SetCertificate},
        {7, Job::SealDevice},                    {8, Job::UnsealDevice},
        {9, Job::SetAdjustmentOfAmbientSensor},  {10, Job::SetAdjustmentOfFlowSensors},
        {11, Job::SetConfiguration},             {12, Job::ResetEeprom},
    };
    for (const auto& [step, job] : ends) {
        if (step == step_) {
            EndJob(ok, job);
            return;
        }
    }
    // A step found in neither table falls back to idle without emitting a completion.
    step_ = 0;
}

// Evaluates the answers of steps 5 and 7 to 12. The certificate steps 1 to 4 and 6 have no case
// here, so a message arriving during them, or while idle, is just logged and leaves step_ as it
// is.
void SimpleHeadController::SimpleHeadMessageReceived(std::shared_ptr<HeadMessage> message)
{
    // The row is written before the state machine goes on, because that ends the job and emits its
    // completion.
    auto finish = [this](bool ok, const char* failure) {
        if (!ok) {
            writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        }
        ContinueInAsyncStateMachine(ok);
    };
    switch (step_) {
    case 5: {
        const auto date = commands_->GetSealBreakDateResult(message);
        // A missing date or a date of 0 leaves sealBreakDate_ as it was, and the job still ends as
        // successful.
        if (date && date->date != 0) {
            sealBreakDate_ = date->date;
        }
        ContinueInAsyncStateMachine(true);
        return;
    }
    case 7: {
        // Sealing is a write of the seal break date 0, hence the same result call as for
        // unsealing. The cached date changes only after the head confirmed.
        const bool ok = commands_->SetSealBreakDateResult(message);
        if (ok) {
            sealBreakDate_.reset();
        }
        finish(ok, "Failed to seal instrument");
        return;
    }
    case 8: {
        const bool ok = commands_->SetSealBreakDateResult(message);
        if (ok) {
            // The date the head now holds, which may lie before now.
            sealBreakDate_ = pendingBreakDate_;
        }
        finish(ok, "Failed to unseal instrument");
        return;
    }
    case 9:
        finish(commands_->SetAdjustmentOfAmbientSensorResult(message),
               "Failed to send adjustment data of ambient sensors to head");
        return;
    case 10:
        finish(commands_->SetAdjustmentOfFlowSensorsResult(message),
               "Failed to send adjustment data of flow sensors to head");
        return;
    case 11:
        finish(commands_->SetConfigurationResult(message), "Failed to send configuration to head");
        return;
    case 12:
        finish(commands_->ResetEepromResult(message), "Failed to reset EEPROM of head");
        return;
    default:
        LOG(ERROR) << "Received an extra message that was not ordered by the SimpleHeadController:"
                   << ToString(*message);
    }
}

void SimpleHeadController::SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SetAdjustmentOfAmbientSensor);
        return;
    }
    step_ = 9;
    // The mark is made first, then the command goes out. If either fails, the same row is written
    // and EndJob notes a mark already made as answered, so that it can be removed.
    if (!KeepHeadWrite(Job::SetAdjustmentOfAmbientSensor) || !commands_->SetAdjustmentOfAmbientSensorAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send adjustment data of ambient sensors to head");
        EndJob(false, Job::SetAdjustmentOfAmbientSensor);
    }
}

void SimpleHeadController::SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SetAdjustmentOfFlowSensors);
        return;
    }
    step_ = 10;
    if (!KeepHeadWrite(Job::SetAdjustmentOfFlowSensors) || !commands_->SetAdjustmentOfFlowSensorsAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send adjustment data of flow sensors to head");
        EndJob(false, Job::SetAdjustmentOfFlowSensors);
    }
}

// A running job is the one thing that refuses this up front. The head's state is not tested here,
// unlike for the adjustments.
void SimpleHeadController::SetConfigurationAsync(const ConfigurationData& data)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetConfiguration);
        return;
    }
    step_ = 11;
    if (!KeepHeadWrite(Job::SetConfiguration) || !commands_->SetConfigurationAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send configuration to head");
        EndJob(false, Job::SetConfiguration);
    }
}

void SimpleHeadController::ResetEepromAsync()
{
    // Gated by IsPowerReady rather than by IsHeadInErrorOrUnavailable, which the adjustments use.
    if (!IsPowerReady() || IsAsyncJobRunning()) {
        Refuse(Job::ResetEeprom);
        return;
    }
    step_ = 12;
    if (!KeepHeadWrite(Job::ResetEeprom) || !commands_->ResetEepromAsync()) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send Reset EEPROM");
        EndJob(false, Job::ResetEeprom);
    }
}

}  // namespace korvan::gas
