#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/domains/StateDomainFlushMode.h"
#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

OutgoingResponsePtr StartFlushMode(core::AppComponents* components, const Request& request)
{
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "Err:Failed to start flush mode. Instrument is busy");
    }
    // A running flush counts as busy, so this answer cannot come today; it
    // stays for the day busy and a running flush part ways.
    if (controller->IsInDomainFlushMode()) {
        return Response::Text(500, "ErrMsg:Failed to start flush mode. Flush mode is already running");
    }
    if (const auto refusal =
            controller->RequestDomain(core::StateDomainFlushMode::kName, request.session.id, true)) {
        return Response::Text(500, *refusal);
    }
    // The flush's own row, written by the request so that it is on disk
    // before the answer; the flush itself starts once the head is ready.
    if (const auto audit = components->GetAudittrailWriter()) {
        audit->Write(report::IAudittrailWriter::kCategoryTechnical, core::AppStateFlushMode::kStartedMessage);
    }
    return Response::Text(200, "Ok");
}

// A flush under way ends in the request, its "Flush stopped" row among the
// request's rows; one whose head is still being prepared takes the power
// button as its stop request.
OutgoingResponsePtr StopFlushMode(core::AppComponents* components, const Request&)
{
    const auto controller = components->GetAppController();
    if (!controller->IsInDomainFlushMode()) {
        return Response::Text(500, "Err:Device in wrong state");
    }
    const auto flush = std::dynamic_pointer_cast<core::AppStateFlushMode>(controller->GetCurrentState());
    if (!flush || !flush->EndNow()) {
        PressPowerButton(*components);
    }
    return Response::Text(200, "Ok");
}

}  // namespace

// Routes of the flush mode.
EndpointList FlushModeEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    rows.push_back(ServiceRow("/api/flush-mode/start", "StartFlushMode", "Start flush mode",
                              TextAnswers({200, 429, 500, 503}), StartFlushMode));
    rows.push_back(ServiceRow("/api/flush-mode/stop", "StopFlushMode", "Stop flush mode", TextAnswers({200, 503}),
                              StopFlushMode));
    return rows;
}

}  // namespace korvan::web
