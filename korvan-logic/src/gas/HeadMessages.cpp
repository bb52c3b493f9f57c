/*
 * Converts between plain records and the FlatBuffers messages exchanged with the head. On the way
 * out, a Create function narrows the record's numbers to their wire widths, writes the payload
 * table and passes the builder to Finish, which wraps the payload in the root message. On the way
 * in, FromBytes checks the size and structure of the bytes before a HeadMessage exists, and the
 * Read functions then copy the fields of a payload table into a record that no longer depends on
 * the buffer. Builders and records are handed over by value, so no state is shared between calls.
 */
#include "korvan-logic/gas/HeadMessages.h"

#include <cstdint>

namespace korvan::gas {
namespace {

// Every request starts small; the library grows the buffer when a request needs more.
constexpr std::size_t kInitialBufferSize = 64;

// Wraps a finished payload table in the root message. The builder is taken by value and returned,
// so the caller gives it up with std::move and gets the completed buffer back. The payload offset
// stays valid across that move because FlatBuffers counts offsets from the end of the buffer and
// not as addresses.
template <class Data>
flatbuffers::FlatBufferBuilder Finish(flatbuffers::FlatBufferBuilder builder, Head::Function function,
                                      Head::Data dataType, flatbuffers::Offset<Data> data)
{
    // FlatBuffers can't nest tables under construction, so the payload has to be complete before
    // the root table is started here.
    Head::MessageBuilder message(builder);
    message.add_function(function);
    // Union() drops the payload's type, so this tag is all a reader has to choose the right table.
    // A tag that doesn't match the payload would still compile.
    message.add_data_type(dataType);
    message.add_data(data.Union());
    // The inner Finish closes the root table and the outer one records it as the buffer's root.
    // Bytes may be taken from the builder only after both.
    builder.Finish(message.Finish());
    return builder;
}

}  // namespace

// Returns null when the bytes are empty, longer than kMaxSize or structurally damaged, so callers
// must test the result. A buffer of exactly kMaxSize bytes still goes on to the verifier.
std::shared_ptr<HeadMessage> HeadMessage::FromBytes(std::string bytes)
{
    if (bytes.empty() || bytes.size() > kMaxSize) {
        return nullptr;
    }
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The generated accessors follow offsets without bounds checks, so verification has to come
    // before anything reads the message.
    if (!Head::VerifyMessageBuffer(verifier)) {
        return nullptr;
    }
    // The verifier points into bytes, so the string is moved into the message only after checking
    // has ended.
    return std::shared_ptr<HeadMessage>(new HeadMessage(std::move(bytes)));
}

// Describes the root fields only; the payload shows up just as its type name. A field missing from
// the table reads as its schema default, so a plain command prints kUndefined as its result and
// NONE as its data type.
std::string ToString(const Head::Message& message)
{
    std::string text = "Head::Message {\n";
    text += "function  = ";
    text += Head::EnumNameFunction(message.function());
    text += "\nresult    = ";
    text += Head::EnumNameResult(message.result());
    text += "\ndata_type = ";
    text += Head::EnumNameData(message.data_type());
    text += "\nstate     = ";
    text += Head::EnumNameDeviceState(message.state());
    text += '\n';
    return text;
}

std::string ToString(const HeadMessage& message)
{
    return ToString(*message.GetRoot());
}

// Builds a request that has no payload. The data type and data fields are left unset, so the
// receiver reads the type as NONE.
flatbuffers::FlatBufferBuilder CreateCommandMessage(Head::Function function)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    Head::MessageBuilder message(builder);
    message.add_function(function);
    builder.Finish(message.Finish());
    return builder;
}

// The casts keep the low bits of values too large for the wire: a flow rate of 70000 is sent as
// 70000 - 65536 = 4464. The slot is signed, so -1 arrives as -1. Fields equal to their schema
// default are left out of the table and read back as that default.
flatbuffers::FlatBufferBuilder CreateStartSamplingMessage(const StartSamplingParam& param)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateStartSamplingParam(
        builder, param.operation_mode, static_cast<std::uint16_t>(param.flow_rate),
        static_cast<std::uint16_t>(param.target_volume), static_cast<std::int8_t>(param.adjustment_slot));
    return Finish(std::move(builder), Head::Function::kStartSampling, Head::Data::StartSamplingParam, data);
}

// The strings are passed as non-null pointers, so an empty one is still written as a present,
// zero-length field. The hardware version is cut to 8 bits, which turns 260 into 4.
flatbuffers::FlatBufferBuilder CreateSetDeviceInformationMessage(const HeadInformationData& d)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateDeviceInformationDataDirect(
        builder, d.unique_id.c_str(), d.second_id.c_str(), d.pcb_id.c_str(), static_cast<std::uint8_t>(d.hw_version),
        d.fw_version.c_str(), d.manufacturing_date.c_str(), d.blower_id.c_str());
    return Finish(std::move(builder), Head::Function::kSetDeviceInformation, Head::Data::DeviceInformationData, data);
}

flatbuffers::FlatBufferBuilder CreateSetConfigurationMessage(const ConfigurationData& d)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    // The arguments are matched by position and neighbouring floats share a type, so a swapped
    // pair would compile and send wrong limits. The five trailing zeros are constants, not values
    // from the record, and ReadConfiguration doesn't read them back.
    const auto data = Head::CreateConfigurationData(
        builder, static_cast<std::uint16_t>(d.aggregation_value), static_cast<std::uint8_t>(d.flow_threshold),
        d.max_temperature, d.min_temperature, d.max_temperature_deviation, d.max_absolute_pressure,
        d.min_absolute_pressure, d.max_rhumidity, d.min_rhumidity, d.min_specified_flow_deviation,
        d.max_specified_rhumidity, d.max_specified_pressure_drop, d.max_specified_temperature,
        d.min_specified_temperature, d.max_specified_absolute_pressure, d.min_specified_absolute_pressure,
        d.max_rhumidity_deviation, d.max_pressure_deviation, d.max_volflow_rpm_ratio, d.min_volflow_rpm_ratio,
        d.max_startup_diff_pressure, 0.0F, 0, 0, 0, 0);
    return Finish(std::move(builder), Head::Function::kSetConfiguration, Head::Data::ConfigurationData, data);
}

flatbuffers::FlatBufferBuilder CreateSetAdjustmentOfAmbientSensorMessage(const AdjustmentOfAmbientSensorData& d)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    // After the reference text come offset and gain pairs, each offset first.
    // ReadAdjustmentOfAmbientSensor relies on the same order.
    const auto data = Head::CreateAdjustmentOfAmbientSensorDataDirect(
        builder, d.reference_info.c_str(), d.p_offset, d.p_gain, d.rh_offset, d.rh_gain, d.t_offset, d.t_gain,
        d.t1_offset, d.t1_gain, d.t2_offset, d.t2_gain, d.t_motor_offset, d.t_motor_gain);
    return Finish(std::move(builder), Head::Function::kSetAdjustmentOfAmbientSensor,
                  Head::Data::AdjustmentOfAmbientSensorData, data);
}

flatbuffers::FlatBufferBuilder CreateSetAdjustmentOfFlowSensorsMessage(const AdjustmentOfFlowSensorsData& d)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    // Only the slot and the RPM are narrowed, to signed 8 and unsigned 16 bits; the other numbers
    // are passed on unchanged.
    const auto data = Head::CreateAdjustmentOfFlowSensorsDataDirect(
        builder, static_cast<std::int8_t>(d.adjustment_slot), d.reference_info.c_str(), d.lid_adj.c_str(),
        d.reference_mass_flow_adj, d.reference_volume_flow_adj, d.pressure_before_adj, d.temperature_before_adj,
        d.humidity_before_adj, d.pressure_adj, d.temperature_adj, d.humidity_adj, d.flow_sensor1_diff_pressure_adj,
        d.flow_sensor2_diff_pressure_adj, static_cast<std::uint16_t>(d.rpm_adj), d.pwm_adj, d.motor_current_adj,
        d.motor_voltage_adj, d.motor_temperature_adj);
    return Finish(std::move(builder), Head::Function::kSetAdjustmentOfFlowSensors,
                  Head::Data::AdjustmentOfFlowSensorsData, data);
}

// Asks for certificate data from a given offset. The null data argument leaves that field out, so
// the request and the upload can share one table type, and the last flag stays false.
flatbuffers::FlatBufferBuilder CreateGetCertificateMessage(const CertificateParam& param, unsigned offset)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateCertificateData(builder, param.type, 0, static_cast<std::uint16_t>(offset), false);
    return Finish(std::move(builder), Head::Function::kGetCertificate, Head::Data::CertificateData, data);
}

// Packs one piece of a certificate for upload. With a blob of 1024 bytes and a length of 1000,
// offset 0 gives 1000 bytes and last = false, then offset 1000 gives the remaining 24 bytes and
// last = true.
flatbuffers::FlatBufferBuilder CreateSetCertificateMessage(const Certificate& certificate, unsigned offset,
                                                           unsigned length)
{
    // substr shortens the piece at the end of the blob and throws std::out_of_range when offset is
    // past the end. An offset equal to the size is allowed and gives an empty piece. The local
    // string also keeps the characters alive until the builder has copied them.
    const std::string chunk = certificate.blob.substr(offset, length);
    // The sum is done in size_t, so where that type is wider than unsigned, a large offset plus
    // length can't wrap round and look small.
    const bool last = static_cast<std::size_t>(offset) + length >= certificate.blob.size();
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateCertificateDataDirect(builder, certificate.type, chunk.c_str(),
                                                        static_cast<std::uint16_t>(offset), last);
    return Finish(std::move(builder), Head::Function::kSetCertificate, Head::Data::CertificateData, data);
}

flatbuffers::FlatBufferBuilder CreateSetAdjustmentSlotMessage(const AdjustmentSlotParam& param)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    // The slot is sent as a signed byte, so negative slots keep their value down to -128.
    const auto data = Head::CreateSetAdjustmentSlotParam(builder, static_cast<std::int8_t>(param.adjustment_slot));
    return Finish(std::move(builder), Head::Function::kSetAdjustmentSlot, Head::Data::SetAdjustmentSlotParam, data);
}

flatbuffers::FlatBufferBuilder CreateSetSealBreakDateMessage(const SealBreakDateData& d)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateSealBreakDateData(builder, d.date);
    return Finish(std::move(builder), Head::Function::kSetSealBreakDate, Head::Data::SealBreakDateData, data);
}

// Sends the speed as 16 bits, so 65535 is the largest value that arrives unchanged.
flatbuffers::FlatBufferBuilder CreateStartBlowerMessage(const StartBlowerParam& param)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateStartBlowerParam(builder, static_cast<std::uint16_t>(param.rpm));
    return Finish(std::move(builder), Head::Function::kStartBlower, Head::Data::StartBlowerParam, data);
}

// Carries the same kind of value as CreateStartBlowerMessage, but under its own function code and
// payload type, so the two requests aren't interchangeable.
flatbuffers::FlatBufferBuilder CreateUpdateBlowerSpeedMessage(const UpdateBlowerSpeedParam& param)
{
    flatbuffers::FlatBufferBuilder builder(kInitialBufferSize);
    const auto data = Head::CreateUpdateBlowerSpeedParam(builder, static_cast<std::uint16_t>(param.rpm));
    return Finish(std::move(builder), Head::Function::kUpdateBlowerSpeed, Head::Data::UpdateBlowerSpeedParam, data);
}

namespace {
// FlatBuffers gives a null pointer for a string field that is absent. Mapping it to empty text
// spares the readers a null check, but a record can't tell a missing string from an empty one.
std::string Copy(const flatbuffers::String* text)
{
    return text != nullptr ? text->str() : std::string();
}
}  // namespace

// The values are matched to the record by position, so this list and the record's member order
// must change together. Brace initialisation rejects narrowing, so a wire type too wide for its
// member fails to compile.
RawValuesData ReadRawValues(const Head::GetRawValuesReturn& t)
{
    return {t.time_since_startup(),
            t.ambient_pressure_raw(),
            t.ambient_humidity_raw(),
            t.ambient_temperature_raw(),
            t.flow_sensor1_temperature_raw(),
            t.flow_sensor2_temperature_raw(),
            t.flow_sensor1_diff_pressure_raw(),
            t.flow_sensor2_diff_pressure_raw(),
            t.rpm_raw(),
            t.pwm_raw(),
            t.motor_current_raw(),
            t.motor_voltage_raw(),
            t.motor_temperature_raw()};
}

// A string field the head leaves out reads as empty text.
HeadInformationData ReadHeadInformation(const Head::DeviceInformationData& t)
{
    return {Copy(t.unique_id()), Copy(t.second_id()), Copy(t.pcb_id()),
            t.hw_version(),      Copy(t.fw_version()), Copy(t.manufacturing_date()),
            Copy(t.blower_id())};
}

// Reverses CreateSetConfigurationMessage field by field and stops at max_startup_diff_pressure,
// the last value taken from the record there.
ConfigurationData ReadConfiguration(const Head::ConfigurationData& t)
{
    return {t.aggregation_value(),
            t.flow_threshold(),
            t.max_temperature(),
            t.min_temperature(),
            t.max_temperature_deviation(),
            t.max_absolute_pressure(),
            t.min_absolute_pressure(),
            t.max_rhumidity(),
            t.min_rhumidity(),
            t.min_specified_flow_deviation(),
            t.max_specified_rhumidity(),
            t.max_specified_pressure_drop(),
            t.max_specified_temperature(),
            t.min_specified_temperature(),
            t.max_specified_absolute_pressure(),
            t.min_specified_absolute_pressure(),
            t.max_rhumidity_deviation(),
            t.max_pressure_deviation(),
            t.max_volflow_rpm_ratio(),
            t.min_volflow_rpm_ratio(),
            t.max_startup_diff_pressure()};
}

AdjustmentOfAmbientSensorData ReadAdjustmentOfAmbientSensor(const Head::AdjustmentOfAmbientSensorData& t)
{
    return {Copy(t.reference_info()), t.p_offset(),  t.p_gain(),  t.rh_offset(),      t.rh_gain(),
            t.t_offset(),             t.t_gain(),    t.t1_offset(), t.t1_gain(),      t.t2_offset(),
            t.t2_gain(),              t.t_motor_offset(), t.t_motor_gain()};
}

// Most neighbours here are plain numbers of the same kind, so a misplaced line would swap two
// readings without a compile error.
CurrentMeasurementValues ReadCurrentMeasurementValues(const Head::GetCurrentMeasurementValuesReturn& t)
{
    return {t.adjustment_slot(),
            t.time_since_startup(),
            t.ambient_pressure(),
            t.pressure_deviation(),
            t.ambient_humidity(),
            t.humidity_deviation(),
            t.ambient_temperature(),
            t.flow_sensor1_temperature(),
            t.flow_sensor2_temperature(),
            t.flow_sensor1_diff_pressure(),
            t.flow_sensor2_diff_pressure(),
            t.air_density(),
            t.mass_flow1(),
            t.mass_flow2(),
            t.mass_flow_mean(),
            t.mass_flow_stddev(),
            t.standard_volume_flow(),
            t.volume_flow(),
            t.rpm_volume_flow(),
            t.integration_norm_liter(),
            t.integration_standard_liter(),
            t.integration_liter(),
            t.rpm(),
            t.pwm(),
            t.motor_current(),
            t.motor_voltage(),
            t.motor_temperature()};
}

AdjustmentOfFlowSensorsData ReadAdjustmentOfFlowSensors(const Head::AdjustmentOfFlowSensorsData& t)
{
    return {t.adjustment_slot(),
            Copy(t.reference_info()),
            Copy(t.lid_adj()),
            t.reference_mass_flow_adj(),
            t.reference_volume_flow_adj(),
            t.pressure_before_adj(),
            t.temperature_before_adj(),
            t.humidity_before_adj(),
            t.pressure_adj(),
            t.temperature_adj(),
            t.humidity_adj(),
            t.flow_sensor1_diff_pressure_adj(),
            t.flow_sensor2_diff_pressure_adj(),
            t.rpm_adj(),
            t.pwm_adj(),
            t.motor_current_adj(),
            t.motor_voltage_adj(),
            t.motor_temperature_adj()};
}

StopSamplingData ReadStopSampling(const Head::StopSamplingReturn& t)
{
    return {t.integration_norm_liter(), t.integration_standard_liter(), t.integration_liter()};
}

// The table supplies just the type and the text. The device state and the function come from the
// caller, and an empty function means that no request is tied to the exception, in which case its
// text has no Function line.
Exception ReadException(const Head::Exception& table, Head::DeviceState state, std::optional<Head::Function> function)
{
    return {table.type(), state, Copy(table.message()), function};
}

}  // namespace korvan::gas
