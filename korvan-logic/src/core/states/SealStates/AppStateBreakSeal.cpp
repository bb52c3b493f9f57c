/*
 * Keeps the instrument on the seal screen until the seal is broken, the wait runs out or the power
 * button switches it off. Entering hands over to the head initialization, and the return from it
 * starts an asynchronous certificate read. Its completion either goes on to the application start
 * or shows the screen and starts the shutdown timer. Touch and web both ask for the break through
 * one request, whose outcome comes back on the same job signal as the read.
 */
#include "korvan-logic/core/states/SealStates/AppStateBreakSeal.h"

#include <map>
#include <string>
#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

using Job = gas::SimpleHeadControllerAsyncJob;

constexpr const char* kSealLayer = "$[Seal]";
constexpr const char* kConfirmLayer = "$[Confirm]";

// Returns null without a screen repository; ShowScreen checks for that before it registers any
// callback.
std::shared_ptr<local_ui::SvgScreenHandler> SealScreenOf(const AppComponents& components)
{
    const auto repository = components.GetSvgScreenRepository();
    return repository ? repository->GetScreen("SealScreen") : nullptr;
}

}  // namespace

// The base gets a copy of components, not a moved pointer, because the initializers after it still
// read from it. The timer is bound here but starts with the first completed read.
AppStateBreakSeal::AppStateBreakSeal(std::shared_ptr<AppComponents> components, StateDomainSeal* domain) :
    AppStateOf(components, domain),
    audittrailWriter_(components->GetAudittrailWriter()),
    headController_(components->GetSimpleHeadController()),
    sealScreen_(SealScreenOf(*components)),
    shutdownTimer_([this](std::chrono::nanoseconds elapsed) { ShutdownTimeout(elapsed); }, components->GetMainloop())
{
}

AppStateBreakSeal::~AppStateBreakSeal()
{
    // The signal belongs to the head controller, which may live on after this state, so the slot
    // that captures this has to be taken off it.
    if (jobConnection_ && headController_) {
        if (auto* signal = headController_->GetAsyncJobCompleted()) {
            signal->Disconnect(*jobConnection_);
        }
    }
}

void AppStateBreakSeal::OnEnter()
{
    // Nothing is read yet: the certificate read waits for OnReEnter, once the initialization has
    // returned.
    GetDomain().EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateBreakSeal::OnReEnter()
{
    if (!headController_) {
        LOG(ERROR) << "No head controller: the seal cannot be checked";
        return;
    }
    // The state can be re-entered several times, and a second connection would handle each
    // completion twice. Connecting comes before the read is requested, so that its completion
    // finds the slot in place.
    if (!jobConnection_) {
        if (auto* signal = headController_->GetAsyncJobCompleted()) {
            jobConnection_ = signal->Connect(sigc::track_obj(
                [this](bool success, Job job) { SimpleHeadControllerAsyncJobDone(success, job); }, *this));
        }
    }
    headController_->InitCertificateDataAsync();
}

void AppStateBreakSeal::OnExit()
{
    shutdownTimer_.Stop();
    // Polling a head that ramps its blower up or down would put it into an
    // error state, so the values are asked only of a ready head.
    if (headController_) {
        headController_->GetCurrentMeasurementValuesIfHeadReady();
    }
}

void AppStateBreakSeal::OnHeadError(const gas::Exception& exception)
{
    if (audittrailWriter_) {
        audittrailWriter_->WriteCode(kHeadErrorCode);
    }
    AppState::OnHeadError(exception);
}

// The web request skips the confirmation layer. True is returned before the outcome is known; that
// arrives later as an UnsealDevice completion.
bool AppStateBreakSeal::OnWebUnseal()
{
    BreakSeal();
    return true;
}

void AppStateBreakSeal::SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job)
{
    switch (job) {
    case Job::InitCertificateData:
        // A failed read is treated like a sealed head: the screen comes up and the wait starts.
        if (success && !headController_->IsDeviceSealed()) {
            GetDomain().ChangeToDomainAppStart();
            return;
        }
        {
            const int seconds = configurations_ ? configurations_->GetSealedTimeout() : 120;
            // A fresh wait: a retry left over from an earlier read must not
            // keep the new time-out from polling the head.
            retry_ = false;
            shutdownTimer_.StartSingleShot(std::chrono::seconds(seconds));
        }
        ShowScreen();
        return;
    case Job::UnsealDevice:
        LOG(INFO) << "Unseal async, success: " << success;
        // The head controller audits only a refusal, and only as a warning; the
        // break itself belongs to the calibration record of the instrument.
        if (audittrailWriter_) {
            audittrailWriter_->Write(report::IAudittrailWriter::kCategoryCalibration,
                                     success ? "Calibration seal broken" : "Calibration seal break failed");
        }
        if (!success) {
            OnError(kSealBreakFailed);
            return;
        }
        if (const auto status = components_->GetGlobalStatus()) {
            status->RequestRefresh();
        }
        LOG(INFO) << "Changing to app start";
        GetDomain().ChangeToDomainAppStart();
        return;
    // Other jobs of the head controller report on the same signal and must not move this state.
    default:
        return;
    }
}

// Serves both the single-shot wait and the periodic retry. With a wait of 2 s and a measuring
// head, the call at 2 s logs the error and starts the retry; later calls return silently until one
// finds the head idle and powers off.
void AppStateBreakSeal::ShutdownTimeout(std::chrono::nanoseconds /*elapsed*/)
{
    // An unknown state counts as not idle, so it leads to the retry and not to a power-off.
    const auto state = headController_ ? headController_->GetSimpleHeadState() : std::nullopt;
    if (state && *state == gas::SimpleHeadState::Idle) {
        LOG(INFO) << "Got Timeout to shutdown the Device";
        shutdownTimer_.Stop();
        GetDomain().ChangeToDomainPowerOff();
        return;
    }
    if (retry_) {
        return;
    }
    LOG(ERROR) << "Unable to Power Off the System due to pressure on System.";
    shutdownTimer_.StartPeriodic(kRetryPeriod);
    retry_ = true;
}

void AppStateBreakSeal::ShowScreen()
{
    // Dropping the dialog makes this the way back from it too: the dialog's No and a second press
    // of the power button both end here.
    shutDownDialog_.reset();
    if (!sealScreen_) {
        LOG(ERROR) << "Screen SealScreen missing";
        return;
    }
    const std::map<std::string, local_ui::SvgScreenHandler::KeySlot> callbacks{
        {"Unseal", sigc::track_obj([this](const std::string&) { ShowConfirmation(); }, *this)},
        {"No", sigc::track_obj([this](const std::string&) { ShowScreen(); }, *this)},
        {"Yes",
         sigc::track_obj(
             [this](const std::string&) {
                 // The layer goes before the request is sent, so a second touch on Yes while the
                 // job runs cannot ask for another unseal.
                 sealScreen_->HideLayer(kConfirmLayer);
                 sealScreen_->Update();
                 BreakSeal();
             },
             *this)},
    };
    sealScreen_->ShowWithVisibilityAndCallbacks({{kSealLayer, true}, {kConfirmLayer, false}}, callbacks);
}

// Needs no null check on the screen, since it runs from a callback that ShowScreen registers after
// its own check.
void AppStateBreakSeal::ShowConfirmation()
{
    sealScreen_->ShowLayer(kConfirmLayer);
    sealScreen_->HideLayer(kSealLayer);
    sealScreen_->Update();
}

void AppStateBreakSeal::BreakSeal()
{
    if (headController_) {
        headController_->UnsealDeviceAsync(false);
    }
}

// The button toggles: the held dialog pointer tells whether this press opens the dialog or closes
// it.
void AppStateBreakSeal::OnPowerButtonPressed()
{
    if (shutDownDialog_) {
        ShowScreen();
        return;
    }
    if (!screen_) {
        return;
    }
    shutDownDialog_ = screen_->ShowShutDownDialog(
        sigc::track_obj([this](const std::string&) { GetDomain().ChangeToDomainPowerOff(); }, *this),
        sigc::track_obj([this](const std::string&) { ShowScreen(); }, *this));
}

}  // namespace korvan::core
