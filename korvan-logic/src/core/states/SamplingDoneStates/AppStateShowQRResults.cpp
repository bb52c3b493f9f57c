#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"

#include <utility>

#include <qrcodegen.hpp>
#include <sigc++/adaptors/hide.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/SamplingRecord.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {
AppStateShowQRResults::AppStateShowQRResults(std::shared_ptr<AppComponents> components,
                                             StateDomainSamplingDone* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    samplingArchive_(components->GetSamplingArchive()),
    displayManager_(Display()),
    status_(status)
{
    // Faults that arrived after the run had ended but before it reached this
    // domain wait here like those that arrive while the results are shown.
    if (status_) {
        keptError_ = status_->GetLateError();
        keptHeadException_ = status_->GetLateHeadException();
    }
}

AppStateShowQRResults::~AppStateShowQRResults() = default;

void AppStateShowQRResults::BuildSummary()
{
    summary_ = std::make_unique<SamplingSummary>(MakeSamplingRecord(*components_, *status_));
}

void AppStateShowQRResults::FailUnrecorded()
{
    // Not stored is not done: the run shows as failed, and OK leads to the
    // memory error unless the run had a fault of its own.
    if (status_->result && status_->result->CanTransitionTo(SamplingResult::FAILED)) {
        status_->result->TransitionTo(SamplingResult::FAILED);
    }
    if (!status_->errorCode) {
        status_->errorCode = kNoMemoryLeft;
    }
}

void AppStateShowQRResults::OnEnter()
{
    if (!status_) {
        LOG(ERROR) << "Sampling results without a sampling record";
        return;
    }
    if (!summary_ && status_->recorded) {
        // Stored when the run ended: shown as stored.
        summary_ = std::make_unique<SamplingSummary>(*status_->recorded);
        archived_ = true;
    }
    if (!summary_) {
        if (samplingArchive_ && !samplingArchive_->IsRunRecorded()) {
            LOG(ERROR) << "Audit-trail entries of the sampling run were lost";
            FailUnrecorded();
        }
        BuildSummary();
    }
    if (!archived_) {
        // The run's row is its starter's, whoever is logged in by now.
        const auto& owner = domain_->GetOwner();
        const kesto::TaskContext::Scope starter(owner && owner->actor ? owner->actor : report::Nobody());
        archived_ = samplingArchive_ && samplingArchive_->AddSampling(*summary_);
        if (archived_) {
            LOG(TRACE) << "Added entry to sampling archive";
        } else {
            LOG(ERROR) << "Could not add entry to sampling archive";
            FailUnrecorded();
            BuildSummary();
        }
    }
    // The archive's commit above and the code's encoding and drawing below
    // are each a long piece of work: they take separate turns of the loop.
    const auto mainloop = components_->GetMainloop();
    if (!mainloop) {
        ShowQRCode(*summary_);
        return;
    }
    showTask_ = mainloop->CreateIdleTask([this] {
        ShowQRCode(*summary_);
        return false;
    });
}

std::optional<AppStateShowQRResults::QrModules> AppStateShowQRResults::EncodeText(const std::string& text,
                                                                                   QrLevel level)
{
    const auto ecl = level == QrLevel::Medium ? qrcodegen::QrCode::Ecc::MEDIUM : qrcodegen::QrCode::Ecc::LOW;
    try {
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), ecl);
        QrModules modules;
        modules.size = code.getSize();
        modules.dark.reserve(static_cast<std::size_t>(modules.size * modules.size));
        for (int y = 0; y < modules.size; ++y) {
            for (int x = 0; x < modules.size; ++x) {
                modules.dark.push_back(code.getModule(x, y));
            }
        }
        return modules;
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    }
}

std::string AppStateShowQRResults::BuildQrCodePath(int border, const QrModules& code)
{
    std::string path;
    // About 45 % of the modules are dark, in runs of about two.
    path.reserve(static_cast<std::size_t>(code.size * code.size) * 4);
    for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size;) {
            if (!code.IsDark(x, y)) {
                ++x;
                continue;
            }
            int run = 1;
            while (x + run < code.size && code.IsDark(x + run, y)) {
                ++run;
            }
            if (!path.empty()) {
                path += ' ';
            }
            const std::string length = std::to_string(run);
            path += 'M';
            path += std::to_string(x + border);
            path += ',';
            path += std::to_string(y + border);
            path += 'h';
            path += length;
            path += "v1h-";
            path += length;
            path += 'z';
            x += run;
        }
    }
    return path;
}

void AppStateShowQRResults::ShowQRCode(const SamplingSummary& summary)
{
    const std::string payload = settings_ ? ExportSamplingSummaryToXmlString(summary, *settings_) : std::string();
    std::optional<QrModules> code = EncodeText(payload, QrLevel::Medium);
    // A document too long for MEDIUM may still fit at LOW.
    if (!code || code->size > kMaxModules) {
        LOG(WARNING) << "Reducing QR code size";
        code = EncodeText(payload, QrLevel::Low);
    }
    const SamplingResult result = summary.result ? summary.result->GetResult() : SamplingResult::UNKNOWN;
    LOG(TRACE) << "Sampling result finished with: " << SamplingResultToString(result);
    shownCode_ = code;
    if (!screen_) {
        return;
    }
    const auto ok = sigc::mem_fun(*this, &AppStateShowQRResults::OnResultsConfirmed);
    if (!code) {
        LOG(ERROR) << "Sampling result of " << payload.size() << " bytes is too long for a QR code";
        handler_ = screen_->ShowSamplingResultWithoutQrScreen(ok, summary.result, summary.warnings);
        return;
    }
    handler_ = screen_->ShowSamplingResultQrScreen(ok, BuildQrCodePath(0, *code), code->size, kMargin,
                                                   summary.result, summary.warnings);
}

void AppStateShowQRResults::OnResultsConfirmed(const std::string&)
{
    if (logOutAtExit_) {
        logOutAtExit_ = false;
        if (userManager_ && loginService_) {
            userManager_->LogOut(loginService_->GetSessionId());
        }
    }
    if (status_ && status_->headException) {
        AppState::OnHeadError(gas::Exception(*status_->headException));
    } else if (keptHeadException_) {
        AppState::OnHeadError(*keptHeadException_);
    } else if (status_ && status_->errorCode) {
        AppState::OnError(*status_->errorCode);
    } else if (keptError_) {
        AppState::OnError(*keptError_);
    } else {
        domain_->ChangeToDomainAppStart();
    }
}

void AppStateShowQRResults::InitScreen()
{
    if (summary_) {
        ShowQRCode(*summary_);
    }
}

void AppStateShowQRResults::OnWebConfirmDialog()
{
    OnResultsConfirmed("");
}

void AppStateShowQRResults::OnHeadError(const gas::Exception& exception)
{
    keptHeadException_ = exception;
}

void AppStateShowQRResults::OnError(kesto::ErrorCode code)
{
    keptError_ = code;
}

void AppStateShowQRResults::OnInactivityTimeout()
{
    LOG(TRACE) << "Inactivity timeout";
    if (dimmed_ || !displayManager_) {
        return;
    }
    displayManager_->StartDimming(sigc::mem_fun(*this, &AppStateShowQRResults::OnDisplayDimmed), kDimmingStep);
}

void AppStateShowQRResults::OnDisplayDimmed()
{
    dimmed_ = true;
    logOutAtExit_ = true;
    if (screen_) {
        screen_->SetBlackScreenHidden(false);
    }
}

void AppStateShowQRResults::OnPowerButtonPressed()
{
    // A press during the dimming also brings the display back; it then never
    // goes black, and nobody is logged out for it.
    const bool dimming =
        displayManager_ && displayManager_->GetDimmingState() == DisplayManager::DimmingState::Dimming;
    if (dimmed_ || dimming) {
        RestoreDisplay();
    }
}

void AppStateShowQRResults::RestoreDisplay()
{
    if (displayManager_) {
        displayManager_->SetNormalBacklight();
    }
    if (screen_) {
        screen_->SetBlackScreenHidden(true);
    }
    dimmed_ = false;
}

void AppStateShowQRResults::OnExit()
{
    AppStateLoginAllowed::OnExit();
    showTask_.reset();
    // The next domain's screen must not stay dark or covered.
    const bool dimming =
        displayManager_ && displayManager_->GetDimmingState() == DisplayManager::DimmingState::Dimming;
    if (dimmed_ || dimming) {
        RestoreDisplay();
    }
}

}  // namespace korvan::core
