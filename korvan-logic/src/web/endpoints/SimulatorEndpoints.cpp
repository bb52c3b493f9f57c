/*
 * Builds the route table through which a page reads and steers a simulated instrument, together
 * with the functions that answer each route. SimulatorEndpoints fills the rows through Row, and
 * each row carries a function that gets the application components and the request. Apart from the
 * mode query, these functions first ask ActiveSimulator and answer 500 when it returns null.
 * Writes then go to the simulator manager, while measured values come from the head controller,
 * which is powered on when it has nothing to give. The values route alone keeps state between
 * requests, in a PollCache shared through its closure.
 */
#include <cmath>
#include <memory>
#include <optional>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {
namespace {

// Shared by the routes that need a running simulation, so a client can match one text for all of
// them.
constexpr const char* kNotActive = "ErrMsg:Simulator not active";
// Stands for "no exception" in both directions: GetException reports it when none is set, and
// SetException takes it as the order to clear one.
constexpr int kNoException = -1;
// Highest exception number SetException accepts; the valid range is 0 to 29, both ends included.
constexpr int kLastExceptionType = 29;

// The head is asked for its values at most once per poll period, however
// often a page polls; between two reads the last values are answered again.
struct PollCache {
    // False until the first poll has fetched the period. The configured period is read that one
    // time, so a later change of the setting does not reach an existing cache.
    bool built = false;
    kesto::Duration period{};
    // Monotonic time of the last attempt to read, whether or not it yielded values.
    kesto::Duration readAt{};
    // Empty when the last attempt gave nothing; that empty result is kept for a full period like
    // any other.
    std::optional<gas::CurrentMeasurementValues> values;
};

// Folds two cases into null: no simulator manager, and a manager whose simulation is off. The
// returned shared pointer keeps the manager alive while the caller uses it.
std::shared_ptr<SimulatorManager> ActiveSimulator(core::AppComponents* components)
{
    const auto simulator = components->GetSimulatorManager();
    return simulator && simulator->IsSimulationActive() ? simulator : nullptr;
}

// Callback for the power-on requests below. The outcome goes to the log only; the HTTP answer does
// not depend on it.
void OnHeadTurnedOn(SimpleHeadPowerStateId state)
{
    if (state != SimpleHeadPowerStateId::Ready) {
        LOG(ERROR) << "Failed to turn head power on";
    }
}

OutgoingResponsePtr IsSimulated(core::AppComponents* components, const Request&)
{
    InstrumentMode mode;
    mode.simulation = ActiveSimulator(components) != nullptr;
    return JsonAnswer(mode);
}

AmbientConditions Conditions(float pressure, float temperature, float humidity)
{
    AmbientConditions conditions;
    conditions.pressure = pressure;
    conditions.temperature = temperature;
    conditions.relativeHumidity = humidity;
    return conditions;
}

// A read never hands the head's exception on: the head controller reports its
// own errors, and a page's poll must not put the instrument into error handling.
OutgoingResponsePtr GetAmbientConditions(core::AppComponents* components, const Request&)
{
    if (!ActiveSimulator(components)) {
        return Response::Text(500, kNotActive);
    }
    const auto head = components->GetSimpleHeadController();
    // Empty both without a head controller and when the controller has no state to report, so the
    // branch below must test the head again before using it.
    const auto state = head ? head->GetSimpleHeadState() : std::nullopt;
    if (!state) {
        if (head) {
            head->TurnOnSimpleHead([](SimpleHeadPowerStateId state) { OnHeadTurnedOn(state); });
        }
        // Zeros are answered here instead of an error while power-on is requested; a later poll
        // returns measured values once the state is Idle.
        return JsonAnswer(Conditions(0.0F, 0.0F, 0.0F));
    }
    if (*state == gas::SimpleHeadState::Idle) {
        float pressure = 0.0F;
        float temperature = 0.0F;
        float humidity = 0.0F;
        const bool read = head->GetAmbientConditionsIfHeadReady(pressure, temperature, humidity);
        // Reported before the result is checked, so a failed read counts as activity too.
        head->NotifySimpleHeadActivity();
        if (!read) {
            return Response::Text(500, "ErrMsg:Failed to access simple head");
        }
        return JsonAnswer(Conditions(pressure, temperature, humidity));
    }
    // The error state only adds a log line; like every other state but Idle, it ends in the 500
    // below.
    if (*state == gas::SimpleHeadState::Error) {
        LOG(WARNING) << "Ambient conditions asked while the head is in its error state";
    }
    return Response::Text(500, "ErrMsg:Unexpected head state");
}

OutgoingResponsePtr SetAmbientConditions(core::AppComponents* components, const Request& request)
{
    const auto simulator = ActiveSimulator(components);
    if (!simulator) {
        return Response::Text(500, kNotActive);
    }
    const auto* body = request.BodyObject<AmbientConditions>();
    // Presence is tested before std::isfinite because the values are dereferenced there, and the
    // short circuit keeps an empty optional from being read. NaN and infinities are refused, so
    // the simulator gets all three values as finite numbers or none.
    if (!body->pressure || !body->temperature || !body->relativeHumidity || !std::isfinite(*body->pressure) ||
        !std::isfinite(*body->temperature) || !std::isfinite(*body->relativeHumidity)) {
        return Response::Text(400, "ErrMsg:Invalid ambient conditions");
    }
    simulator->SetAmbientConditions(*body->pressure, *body->temperature, *body->relativeHumidity);
    return Response::Text(200, "OK");
}

// Answers from the cache and refreshes it first when the period is over. With a period of 2 s and
// a read at 10 s, a poll at 11.5 s gets the stored values and one at 12 s triggers a new read.
OutgoingResponsePtr GetSimpleHeadValues(const std::shared_ptr<PollCache>& cache, core::AppComponents* components,
                                        const Request&)
{
    if (!ActiveSimulator(components)) {
        return Response::Text(500, kNotActive);
    }
    const auto head = components->GetSimpleHeadController();
    const auto loop = components->GetMainloop();
    const auto now = loop ? loop->GetMonotonicTime() : kesto::Duration{};
    // Stamps the time even when no values came back, so a head that is not ready is also asked
    // only once per period.
    const auto read = [&] {
        cache->values = head ? head->GetCurrentMeasurementValuesIfHeadReady() : std::nullopt;
        cache->readAt = now;
    };
    if (!cache->built) {
        const auto configurations = components->GetConfigurations();
        // Falls back to 2 seconds when there are no configurations.
        const unsigned seconds = configurations
                                     ? configurations->GetSimpleHeadController()
                                           .GetHeadCommunication()
                                           .GetMeasurementPollDurationInSeconds()
                                     : 2U;
        cache->period = std::chrono::seconds(seconds);
        cache->built = true;
        // The first poll reads without comparing times, since readAt holds no real reading yet.
        read();
    } else if (now - cache->readAt >= cache->period) {
        read();
    }

    SimulatorValues values;
    // Set up front so that these three groups exist in the answer even when the head has given no
    // values.
    values.ambient_conditions = AmbientConditions{};
    values.flow1 = FlowValues{};
    values.flow2 = FlowValues{};
    if (const auto& head_values = cache->values) {
        const auto& v = *head_values;
        values.ambient_conditions = Conditions(v.ambient_pressure, v.ambient_temperature, v.ambient_humidity);
        FlowValues flow1;
        flow1.pressure = v.flow_sensor1_diff_pressure;
        flow1.temperature = v.flow_sensor1_temperature;
        flow1.massFlow = v.mass_flow1;
        values.flow1 = flow1;
        FlowValues flow2;
        flow2.pressure = v.flow_sensor2_diff_pressure;
        flow2.temperature = v.flow_sensor2_temperature;
        flow2.massFlow = v.mass_flow2;
        values.flow2 = flow2;
        values.meanMassFlow = v.mass_flow_mean;
        values.standardVolumeFlow = v.standard_volume_flow;
        values.volumeFlow = v.volume_flow;
        values.motorVoltage = v.motor_voltage;
        values.motorCurrent = v.motor_current;
        values.rpm = v.rpm;
        values.pwm = v.pwm;
    } else if (head) {
        // Runs on each poll that finds the cache empty, not just on those that tried a read.
        head->TurnOnSimpleHead([](SimpleHeadPowerStateId state) { OnHeadTurnedOn(state); });
    }
    const auto anemometer = components->GetAnemometerController();
    // Asked anew on every poll, outside the cache. Without a controller or a measurement the
    // anemometer group stays unset.
    if (const auto measured = anemometer ? anemometer->GetCurrentMeasurement() : std::nullopt) {
        AnemometerValues reference;
        AmbientConditions conditions;
        conditions.pressure = measured->pressure;
        conditions.temperature = measured->temperature[0];
        // The humidity shown beside the anemometer's values is the head's, taken from the cache;
        // it stays unset when the cache is empty.
        if (cache->values) {
            conditions.relativeHumidity = cache->values->ambient_humidity;
        }
        reference.ambient_conditions = conditions;
        reference.volumeFlow = measured->flowLpm;
        values.anemometer = reference;
    }
    return JsonAnswer(values);
}

OutgoingResponsePtr SetAnemometer(core::AppComponents* components, const Request& request)
{
    const auto simulator = ActiveSimulator(components);
    if (!simulator) {
        return Response::Text(500, kNotActive);
    }
    // A body without the enable field counts as false and switches the anemometer simulator off.
    if (request.BodyObject<AnemometerSettings>()->enable.value_or(false)) {
        simulator->EnableAnemometerSimulator();
    } else {
        simulator->DisableAnemometerSimulator();
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetException(core::AppComponents* components, const Request&)
{
    const auto simulator = ActiveSimulator(components);
    if (!simulator) {
        return Response::Text(500, kNotActive);
    }
    HeadException answer;
    if (const auto exception = simulator->GetHeadException()) {
        answer.exception_type = static_cast<std::int32_t>(exception->type);
        answer.message = exception->message;
    } else {
        // The message stays unset in this case, so clients should go by the type.
        answer.exception_type = kNoException;
    }
    return JsonAnswer(answer);
}

OutgoingResponsePtr SetException(core::AppComponents* components, const Request& request)
{
    const auto simulator = ActiveSimulator(components);
    if (!simulator) {
        return Response::Text(500, kNotActive);
    }
    const auto* body = request.BodyObject<HeadException>();
    if (!body->exception_type) {
        return Response::Text(400, "ErrMsg:Invalid head exception");
    }
    const int type = *body->exception_type;
    // Must come before the range check, which would refuse -1 as negative.
    if (type == kNoException) {
        simulator->SetHeadException(std::nullopt);
        return Response::Text(200, "OK");
    }
    // Guards the cast to the enum below: 0 and 29 pass, -2 and 30 are refused.
    if (type < 0 || type > kLastExceptionType) {
        return Response::Text(400, "ErrMsg:Invalid head exception");
    }
    // Only the type and message come from the client; a missing message becomes an empty string,
    // and the device state is always 0.
    simulator->SetHeadException(gas::Exception{static_cast<Head::ExceptionType>(type),
                                               static_cast<Head::DeviceState>(0), body->message.value_or(""),
                                               std::nullopt});
    return Response::Text(200, "OK");
}

// Fills the parts all routes here have in common. The body is not among them: a POST route sets it
// on the returned row, with the same type its function asks of BodyObject.
Endpoint Row(Method method, const char* path, const char* name, const char* summary,
             std::vector<DocResponse> responses, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = path;
    row.name = name;
    // Reads power the head on and writes steer it (a planted head exception
    // stops a run): a logged-in session, of any user who may have one on
    // the web, is needed for both.
    row.check = Check::kAccessRights;
    row.userTypes = {kesto::UserType::kUserAdmin, kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer,
                     kesto::UserType::kUserlessMode};
    row.doc.summary = summary;
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the simulated instrument: ambient conditions, exceptions and the
// anemometer simulator of the simulated head, and the current values. On an
// instrument with a real head every route except the mode query answers
// "ErrMsg:Simulator not active" and does nothing.
EndpointList SimulatorEndpoints(const RouteContext& /*context*/)
{
    // One cache per built table, shared by all clients of the values route. The closure below
    // holds it, so it lives as long as that row does.
    const auto cache = std::make_shared<PollCache>();
    const DocResponse text500{500, "text/plain", "String", "\"ErrMsg:Simulator not active\": a real head"};
    const DocResponse text503{503, "text/plain", "String"};
    EndpointList rows;
    Endpoint setAmbient = Row(Method::kPost, "/api/simulator/ambient-conditions", "SetAmbientConditions",
                              "Set ambient conditions for simulator.",
                              {{200, "text/plain", "String"}, {400, "text/plain", "String"}, text500, text503},
                              SetAmbientConditions);
    setAmbient.body = JsonBody<AmbientConditions>("ambient_condtitions");
    rows.push_back(std::move(setAmbient));
    rows.push_back(Row(Method::kGet, "/api/simulator/ambient-conditions", "GetAmbientConditions",
                       "Get ambient conditions from simulator.",
                       {{200, "application/json", "AmbientConditions"}, text500, text503}, GetAmbientConditions));
    // The closure binds the cache, because GetSimpleHeadValues takes one argument more than the
    // other functions.
    rows.push_back(Row(Method::kGet, "/api/simulator/values", "GetSimpleHeadValues", "Get current simple head values",
                       {{200, "application/json", "SimulatorValues"}, text500, text503},
                       [cache](core::AppComponents* components, const Request& request) {
                           return GetSimpleHeadValues(cache, components, request);
                       }));
    Endpoint setAnemometer = Row(Method::kPost, "/api/simulator/anemometer-settings", "SetAnemometer",
                                 "Enable/disable anemometer simulator.",
                                 {{200, "text/plain", "String"}, text500, text503}, SetAnemometer);
    setAnemometer.body = JsonBody<AnemometerSettings>("settings");
    rows.push_back(std::move(setAnemometer));
    rows.push_back(Row(Method::kGet, "/api/simulator/exception", "GetException", "Get head exception from simulator.",
                       {{200, "application/json", "HeadException"}, text500, text503}, GetException));
    Endpoint setException = Row(Method::kPost, "/api/simulator/exception", "SetException",
                                "Set head exception for simulator",
                                {{200, "text/plain", "String"}, {400, "text/plain", "String"}, text500},
                                SetException);
    setException.body = JsonBody<HeadException>("head_exception");
    rows.push_back(std::move(setException));
    // Lists no 500 answer, since IsSimulated reports an inactive simulator as a plain false.
    rows.push_back(Row(Method::kGet, "/api/simulator", "IsSimulated", "Get if the instrument is in simulator mode.",
                       {{200, "application/json", "InstrumentMode"}, text503}, IsSimulated));
    return rows;
}

}  // namespace korvan::web
