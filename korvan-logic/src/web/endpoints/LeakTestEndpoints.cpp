#include <cstdio>
#include <string>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStatePrepareLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateRunLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateShowLeakTestResult.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/web/BaseApi.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

// Only the exact text "true", or no value at all, asks for the test with the
// lid question; anything else ("false", "0", "True", "") runs it without user input.
bool IsInteractiveFromQueryParam(const Request& request)
{
    const auto value = request.QueryValue("interactive");
    return !value || *value == "true";
}

OutgoingResponsePtr StartLeakTest(core::AppComponents* components, const Request& request)
{
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "Err:Failed to start leak test. Instrument is busy");
    }
    // A running leak test counts as busy, so this answer cannot come today; it
    // stays for the day busy and a running test part ways.
    if (controller->IsInDomainLeakTest()) {
        return Response::Text(500, "ErrMsg:Failed to start sampling. Leak test is already running");
    }
    const char* domain = IsInteractiveFromQueryParam(request) ? core::StateDomainLeakTest::kName
                                                              : core::StateDomainLeakTestNonInteractive::kName;
    if (const auto refusal = controller->RequestDomain(domain, request.session.id)) {
        return Response::Text(500, *refusal);
    }
    return Response::Text(200, "Ok");
}

OutgoingResponsePtr GetLeakTestProgress(core::AppComponents* components, const Request&)
{
    const auto head = components->GetSimpleHeadController();
    const auto record = head ? head->GetLeakTestResult() : std::nullopt;
    if (!record) {
        return Response::Text(400, "ErrMsg: Wrong state");
    }
    return Response::Json(200, "{\"state\":" + std::to_string(static_cast<int>(record->status)) + "}");
}

OutgoingResponsePtr AcknowledgeLeakTestResult(core::AppComponents* components, const Request&)
{
    if (!components->GetAppController()->IsInState(core::AppStateShowLeakTestResult::kName)) {
        return Response::Text(500, "Err:Device in wrong state");
    }
    PressPowerButton(*components);
    return Response::Text(200, "Ok");
}

// What the two result queries share: the device must be on, no test may be
// running, and a record must exist.
OutgoingResponsePtr CheckLeakTestResult(core::AppComponents* components, std::optional<gas::LeakTestResult>& record)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    if (controller->IsInState(core::AppStatePrepareLeakTest::kName) ||
        controller->IsInState(core::AppStateRunLeakTest::kName)) {
        return Response::Text(429, "ErrMsg: Failed to get result while leak test is in progress.");
    }
    const auto head = components->GetSimpleHeadController();
    record = head ? head->GetLeakTestResult() : std::nullopt;
    if (!record) {
        return Response::Text(404, "ErrMsg: No leak test data available. No leak test has been run yet.");
    }
    return nullptr;
}

OutgoingResponsePtr GetLeakTestPressure(core::AppComponents* components, const Request&)
{
    std::optional<gas::LeakTestResult> record;
    if (auto refusal = CheckLeakTestResult(components, record)) {
        return refusal;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(record->meanPressure));
    return Response::Text(200, text);
}

OutgoingResponsePtr GetLeakTestSuccess(core::AppComponents* components, const Request&)
{
    std::optional<gas::LeakTestResult> record;
    if (auto refusal = CheckLeakTestResult(components, record)) {
        return refusal;
    }
    return Response::Text(200, record->status == gas::LeakTestStatus::Passed ? "Leak test passed."
                                                                             : "Leak test failed.");
}

}  // namespace

// Routes of the leak test. Open, as the browser pages call them without a
// session; a cross-site browser request is refused all the same.
EndpointList LeakTestEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    Endpoint start = ServiceRow("/api/leak-test/start", "StartLeakTest", "Start leak test", TextAnswers({200, 429, 500, 503}), StartLeakTest);
    // Declared as text: any value other than "true" must reach the work (and run the test
    // without questions) rather than be refused as no Boolean.
    start.params.push_back({"interactive", ParamKind::kQuery, ParamType::kString, false, std::nullopt,
                            "If false, runs without further user inputs"});
    rows.push_back(std::move(start));
    rows.push_back(ServiceRow("/api/leak-test/progress", "GetLeakTestProgress", "Get the leak test status",
                       {{200, "application/json", "LeakTestProgress"},
                        {400, "text/plain", "String", "\"ErrMsg: Wrong state\": no leak test has run"},
                        {503, "text/plain", "String"}}, GetLeakTestProgress));
    rows.push_back(ServiceRow("/api/leak-test/status/acknowledge", "AcknowledgeLeakTestResult",
                       "Acknowledge the leak test status", TextAnswers({200, 429, 500, 503}), AcknowledgeLeakTestResult));
    rows.push_back(ServiceRow("api/leak-test/result/pressure", "GetLeakTestPressure",
                       "Get the mean pressure of the last leak test", TextAnswers({200, 404, 429}), GetLeakTestPressure));
    rows.push_back(ServiceRow("api/leak-test/result/success", "GetLeakTestSuccess",
                       "Get the pass/fail result of the last leak test", TextAnswers({200, 404, 429}), GetLeakTestSuccess));
    return rows;
}

}  // namespace korvan::web
