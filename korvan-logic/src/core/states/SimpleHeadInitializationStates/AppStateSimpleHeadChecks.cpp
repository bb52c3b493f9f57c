/*
 * Switches the head on and decides whether it can be used, needs new firmware or needs its EEPROM
 * reset. A head that comes up is first given time to settle, then its information is downloaded
 * and its firmware version compared with the one in the update data. Meanwhile warnings from the
 * head are watched for a checksum error, which a delayed last step turns into the choice between
 * the EEPROM state and the last domain. The domain remembers whether an update was already tried,
 * so a head that stays wrong is not updated in a loop.
 */
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadChecks.h"

#include <memory>
#include <utility>

#include <json/value.h>

#include "head_generated.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/VersionInformation.h"

namespace korvan::core {

// Without force no path through these checks reaches the update state; where an update would be
// needed the run ends in OnError instead.
AppStateSimpleHeadChecks::AppStateSimpleHeadChecks(std::shared_ptr<AppComponents> components,
                                                   StateDomainSimpleHeadInitialization* domain, bool force) :
    AppStateOf(std::move(components), domain),
    commands_(components_->GetSimpleHeadCommands()),
    force_(force)
{
    // Connected from construction on, so warnings that come before the entry count too.
    if (commands_) {
        warningsKey_ = commands_->WarningsReceived.Connect(sigc::mem_fun(*this, &AppStateSimpleHeadChecks::OnHeadWarnings));
    }
}

AppStateSimpleHeadChecks::~AppStateSimpleHeadChecks()
{
    DisconnectWarnings();
}

void AppStateSimpleHeadChecks::OnEnter()
{
    if (screen_) {
        screen_->ShowHeadInitialisingScreen();
    }
    // Without a head controller nothing can answer: the checks wait, as for a
    // head that never reports its power state.
    if (const auto head = components_->GetSimpleHeadController()) {
        head->TurnOnSimpleHead(sigc::track_obj(
            [this](SimpleHeadPowerStateId state) { CheckIfUpdateRequired(state); }, *this));
    }
}

void AppStateSimpleHeadChecks::OnExit()
{
    // Dropped on leaving, so that a pending look at the head does not start CheckInformation for a
    // state that is no longer current.
    settleTask_.reset();
    DisconnectWarnings();
}

// Runs on exit and again from the destructor, which also covers a state that was never entered.
// Clearing the key makes the second call do nothing.
void AppStateSimpleHeadChecks::DisconnectWarnings()
{
    if (commands_ && warningsKey_) {
        commands_->WarningsReceived.Disconnect(*warningsKey_);
    }
    warningsKey_.reset();
}

// A checksum failure raised as an error changes to the EEPROM state at once, whereas the same code
// received as a warning is only noted and acted on when the checks are through.
void AppStateSimpleHeadChecks::OnHeadError(const gas::Exception& exception)
{
    if (static_cast<int>(exception.type) == kEepromInvalidChecksum) {
        LOG(ERROR) << "Head EEPROM checksum is invalid. Cannot continue with head initialization.";
        GetDomain().ChangeToStateCorrectEepromError();
        return;
    }
    GetDomain().ChangeToDomainHeadError(exception);
}

void AppStateSimpleHeadChecks::OnPowerButtonPressed()
{
    LOG(DEBUG) << "OnPowerButtonPressed!";
}

// A null reason means the caller has already logged why the update is wanted.
void AppStateSimpleHeadChecks::RequestUpdateOrFail(const char* reason)
{
    if (!force_) {
        LOG(ERROR) << "Current state does not allow to update head";
        OnError(kPowerStateFailed);
        return;
    }
    if (reason != nullptr) {
        LOG(INFO) << reason;
    }
    GetDomain().ChangeToStateSimpleHeadUpdate();
}

void AppStateSimpleHeadChecks::CheckIfUpdateRequired(SimpleHeadPowerStateId state)
{
    auto& domain = GetDomain();
    if (state != SimpleHeadPowerStateId::Ready) {
        LOG(DEBUG) << "Faild to turn on head. Try to update head FW";
        // One update per run: a head that still does not come up would
        // otherwise be sent to its boot loader (and erased) again and again.
        if (force_ && domain.HasTriedUpdate()) {
            LOG(ERROR) << "Updated head FW but head still does not turn on";
            OnError(kPowerStateFailed);
            return;
        }
        RequestUpdateOrFail(nullptr);
        return;
    }
    // A logout or a return to the start right after a flush or a run finds
    // the head winding down: asked now, it would answer nothing and stop the
    // instrument on a communication error.
    const auto mainloop = components_->GetMainloop();
    if (mainloop && IsHeadMoving()) {
        LOG(INFO) << "The head still moves: its checks wait for it to settle";
        // The count lives behind a shared pointer because the lambda is not mutable and copies of
        // it must go on with the same number.
        const auto looks = std::make_shared<int>(0);
        settleTask_ = mainloop->CreateTimerTask(
            [this, looks] {
                // Returning true keeps the timer going. The count rises only while the head moves,
                // and the limit ends the wait even if it never stops: were kSettleLimit four times
                // kSettleLook, three looks would wait and the fourth would go on to the checks.
                if (IsHeadMoving() && ++*looks < kSettleLimit / kSettleLook) {
                    return true;
                }
                CheckInformation();
                return false;
            },
            kSettleLook);
        return;
    }
    CheckInformation();
}

// An unknown state counts as not moving, so a head that reports nothing is not waited for but goes
// straight to the download, which then shows whether it answers.
bool AppStateSimpleHeadChecks::IsHeadMoving() const
{
    const auto head = components_->GetSimpleHeadController();
    const auto state = head ? head->GetSimpleHeadState() : std::nullopt;
    if (!state) {
        return false;
    }
    switch (*state) {
    case gas::SimpleHeadState::StartMeasuring:
    case gas::SimpleHeadState::Measuring:
    case gas::SimpleHeadState::StartCalibrating:
    case gas::SimpleHeadState::StopMeasuring:
    case gas::SimpleHeadState::Calibrating: return true;
    default: break;
    }
    // The blower's run-down counts as idle in the head's coarse state.
    const auto raw = commands_ ? commands_->GetLastHeadState() : std::nullopt;
    // Both readings must agree: a stop-blower state counts only while the coarse state is Idle,
    // and a missing raw state compares unequal and so means at rest.
    return *state == gas::SimpleHeadState::Idle && raw == Head::DeviceState::kStopBlower;
}

void AppStateSimpleHeadChecks::CheckInformation()
{
    auto& domain = GetDomain();
    const auto head = components_->GetSimpleHeadController();
    const kesto::ErrorCode downloaded = head->DownloadHeadInformationData();
    // A failed download and a successful one without data are treated alike, as no communication.
    const auto information = downloaded == 0 ? head->GetHeadInformationData() : std::nullopt;
    if (!information) {
        // Asked before force_, so after an update the run ends with kCommunicationFailed, not with
        // the refusal to update.
        if (domain.HasTriedUpdate()) {
            LOG(ERROR) << "Updated head FW but still no communication";
            OnError(kCommunicationFailed);
            return;
        }
        RequestUpdateOrFail("Failed to communicate with head. Try to update head FW");
        return;
    }
    if (const auto versions = components_->GetVersionInfo()) {
        versions->SetHeadHwVersion(information->hw_version);
    }

    const std::string expected = ReadUpdateVersion();
    const std::string& actual = information->fw_version;
    // With "2.1" expected and "2.0" on the head, a forced run goes to the update first. If the
    // head still reports "2.0" afterwards, that is logged and audited as a warning and the checks
    // carry on, so an outdated but answering head does not stop the instrument.
    if (actual == expected || actual == kSimulatedFirmwareVersion) {
        LOG(INFO) << "Simple head has correct firmware version: " << actual;
    } else if (!force_) {
        LOG(ERROR) << "Current state does not allow to update head";
        OnError(kPowerStateFailed);
        return;
    } else if (!domain.HasTriedUpdate()) {
        LOG(INFO) << "Firmware version of simple head is wrong. Try to update firmware";
        domain.ChangeToStateSimpleHeadUpdate();
        return;
    } else {
        LOG(WARNING) << "Could not update head version, head fw-version: " << actual
                     << " base head fw version: " << expected;
        if (const auto audit = components_->GetAudittrailWriter()) {
            audit->Write(report::IAudittrailWriter::kCategoryWarning, "Update of head failed");
        }
    }

    // The decision is put off by kDecisionDelay so that warnings arriving after the download can
    // still raise eepromErrorSeen_ before it is read.
    if (const auto mainloop = components_->GetMainloop()) {
        decisionTask_ =
            mainloop->CreateTimerTask([this]() { return ExecuteGoToFixEepromOrLastDomain(); }, kDecisionDelay);
    }
}

std::string AppStateSimpleHeadChecks::ReadUpdateVersion() const
{
    const auto repository = components_->GetFileRepository();
    // Quiet: an instrument without update data is no error, its firmware is
    // then compared with the empty text.
    const auto file = repository ? repository->GetResourceJsonFile(AppStateSimpleHeadUpdate::kUpdateDataFile, true)
                                 : nullptr;
    if (!file) {
        return {};
    }
    const Json::Value& document = file->GetJson();
    // JsonCpp does not accept a lookup by name in an array or a plain value, so the shape is
    // checked first. A missing "version" yields a null value, which is no string and ends as the
    // empty text too.
    if (!document.isObject()) {
        return {};
    }
    const Json::Value& version = document["version"];
    return version.isString() ? version.asString() : std::string();
}

bool AppStateSimpleHeadChecks::ExecuteGoToFixEepromOrLastDomain()
{
    if (eepromErrorSeen_) {
        LOG(INFO) << "Head EEPROM error detected, changing to correct eeprom error state";
        GetDomain().ChangeToStateCorrectEepromError();
    } else {
        LOG(INFO) << "Head checks completed successfully, returning to last domain";
        GetDomain().ReturnToLastDomain();
    }
    // Ends the timer, so the decision is taken once.
    return false;
}

void AppStateSimpleHeadChecks::OnHeadWarnings(std::shared_ptr<std::vector<gas::Exception>> warnings)
{
    if (!warnings) {
        return;
    }
    LOG(INFO) << "Received warnings from head: " << warnings->size() << " warnings";
    for (const auto& warning : *warnings) {
        if (static_cast<int>(warning.type) == kEepromInvalidChecksum) {
            LOG(DEBUG) << "Head EEPROM checksum is invalid.";
            // Stays raised once set: a later batch without the checksum error does not take it
            // back.
            eepromErrorSeen_ = true;
            break;
        }
    }
}

}  // namespace korvan::core
