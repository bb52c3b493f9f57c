/*
 * Answers anemometer requests without a port, from fixed JSON texts and generated readings.
 * SendMessage() compares the request with the texts commands_ builds and passes the matching reply
 * to received_, which holds the callback. SetValues() stores readings with noise added, and later
 * measurement replies carry them unchanged until it is called again.
 */
#include "korvan-logic/device/anemometer/AnemometerSimulator.h"

#include <cstdio>

#include "kesto-utils/Log.h"

namespace korvan {

namespace {

const char* const kLinkReply = "{\"COMMAND\":\"SELI\",\"SETTER\":false,\"LINK\":true}\r\n";
const char* const kDeviceInfoReplyStart =
    "{\"COMMAND\":\"DINF\",\"SETTER\":false,\"HWVERSION\":1,\"FWVERSION\":1,\"PCBVERSION\":1,\"REGSERIAL\":1,"
    "\"PCBSERIAL\":\"5022\",\"CALIBINTERVAL\":365,\"MANIFACDATE\":\"2011-07-14T19:43:37 +01:00\","
    "\"REGDATETIME\":\"2011-07-14T19:43:37 +01:00\",\"CALIBDATETIME\":\"";
const char* const kDeviceInfoReplyEnd = "\",\"RUNTIME\":50,\"IMPDAMP_LIMIT\":0.0025}\r\n";
const char* const kEventsListReply = "{\"COMMAND\":\"DLOG\",\"SETTER\":false,\"EventsList\":[]}\r\n";

std::string Number(float value)
{
    char text[64];
    // The largest float has 39 digits before the point; with sign, point and six decimals that
    // makes 47 characters, so 64 are enough.
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

}  // namespace

AnemometerSimulator::AnemometerSimulator(std::shared_ptr<kesto::IMainloop> mainloop,
                                         std::shared_ptr<IAnemometerCommands> commands) :
    commands_(std::move(commands)), received_(std::move(mainloop))
{
    LOG(TRACE) << "Construct...";
}

bool AnemometerSimulator::SendMessage(const std::string& message)
{
    std::string reply;
    if (message == commands_->GetLinkRequest()) {
        reply = kLinkReply;
    } else if (message == commands_->GetDeviceInfoRequest()) {
        reply = kDeviceInfoReplyStart + calibrationDate_ + kDeviceInfoReplyEnd;
    } else if (message == commands_->GetCurrentMeasurementRequest()) {
        reply = CurrentMeasurementReply();
    } else if (message == commands_->GetEventsListRequest() || message == commands_->GetResetEventsListRequest()) {
        reply = kEventsListReply;
    } else {
        // An unknown request emits nothing, so the callback is not called for it.
        return false;
    }
    received_.Emit(reply);
    return true;
}

void AnemometerSimulator::SetMessageReceivedCallback(sigc::slot<void(std::string)> callback)
{
    received_.Connect(callback);
}

std::string AnemometerSimulator::CurrentMeasurementReply() const
{
    return "{\"COMMAND\":\"CUME\",\"SETTER\":false,\"ROTTIME\":0.0,\"ROTTIMEAVERAGED\":0.0,\"STDDEVLMIN\":0.0,"
           "\"PRESSURE\":" + Number(pressure_) + ",\"TEMPERATURE\":[" + Number(temperature_) + "," +
           Number(temperature_) + "],\"FLOWLPM\":" + Number(flow_) + "}\r\n";
}

float AnemometerSimulator::Noisy(float value, double factor)
{
    const double n = noise_(generator_);
    // The noise is relative to the value: with noiseScale_ at 0.01, a flow of 100 and a factor of
    // 0.01 spread by 100 * 0.01 * 0.01 = 0.01.
    return static_cast<float>(static_cast<double>(value) + static_cast<double>(value) * factor * noiseScale_ * n);
}

void AnemometerSimulator::SetAccurate()
{
    // A normal distribution may keep a spare value from its last draw, so it is replaced along
    // with the reseeding; otherwise the sequence might not restart identically.
    noise_ = std::normal_distribution<float>(0.0F, 1.0F);
    generator_.seed(std::mt19937::default_seed);
    noiseScale_ = 0.01;
}

// A flow of exactly zero takes no draw, so temperature then gets the first one.
void AnemometerSimulator::SetValues(float temperature, float pressure, float humidity, float flow)
{
    // The draw order is part of the reproducible sequence: flow, temperature, pressure, humidity.
    flow_ = flow == 0.0F ? 0.0F : Noisy(flow, 0.01);
    temperature_ = Noisy(temperature, 0.005);
    pressure_ = Noisy(pressure, 0.03);
    humidity_ = Noisy(humidity, 0.05);
}

}  // namespace korvan
