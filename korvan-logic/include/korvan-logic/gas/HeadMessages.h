#pragma once

#include <memory>
#include <string>

#include "head_generated.h"
#include "korvan-logic/gas/HeadRecords.h"

namespace korvan::gas {

// A message received from (or sent to) the head: the bytes, owned, and the root
// table read in place. Only FromBytes makes one, and it refuses any buffer the
// FlatBuffers verifier does not accept, so no accessor reads outside the bytes.
class HeadMessage {
public:
    // Largest message the transport carries.
    static constexpr std::size_t kMaxSize = 64000;

    // Null when the bytes are empty, too long or not a well-formed message.
    static std::shared_ptr<HeadMessage> FromBytes(std::string bytes);

    virtual ~HeadMessage() = default;
    const Head::Message* GetRoot() const { return Head::GetMessage(bytes_.data()); }
    const std::string& GetBytes() const { return bytes_; }

protected:
    explicit HeadMessage(std::string bytes) : bytes_(std::move(bytes)) {}

private:
    std::string bytes_;
};

// A message and its data table of type T, or null data when the message carries
// another member of the union.
template <class T>
class SpecificHeadMessage : public HeadMessage {
public:
    static std::shared_ptr<SpecificHeadMessage<T>> From(const HeadMessage& message)
    {
        return std::shared_ptr<SpecificHeadMessage<T>>(new SpecificHeadMessage<T>(message.GetBytes()));
    }
    const T* GetData() const { return GetRoot()->template data_as<T>(); }

private:
    explicit SpecificHeadMessage(std::string bytes) : HeadMessage(std::move(bytes)) {}
};

// "Head::Message {\n" and the function, result, data type and state lines.
std::string ToString(const HeadMessage& message);
std::string ToString(const Head::Message& message);

// Request builders; each returns a finished buffer owned by the caller.
flatbuffers::FlatBufferBuilder CreateCommandMessage(Head::Function function);
flatbuffers::FlatBufferBuilder CreateStartSamplingMessage(const StartSamplingParam& param);
flatbuffers::FlatBufferBuilder CreateSetDeviceInformationMessage(const HeadInformationData& data);
flatbuffers::FlatBufferBuilder CreateSetConfigurationMessage(const ConfigurationData& data);
flatbuffers::FlatBufferBuilder CreateSetAdjustmentOfAmbientSensorMessage(const AdjustmentOfAmbientSensorData& data);
flatbuffers::FlatBufferBuilder CreateSetAdjustmentOfFlowSensorsMessage(const AdjustmentOfFlowSensorsData& data);
flatbuffers::FlatBufferBuilder CreateGetCertificateMessage(const CertificateParam& param, unsigned offset);
// The chunk of at most length characters from offset; throws std::out_of_range
// when offset lies beyond the text.
flatbuffers::FlatBufferBuilder CreateSetCertificateMessage(const Certificate& certificate, unsigned offset,
                                                           unsigned length);
flatbuffers::FlatBufferBuilder CreateSetAdjustmentSlotMessage(const AdjustmentSlotParam& param);
flatbuffers::FlatBufferBuilder CreateSetSealBreakDateMessage(const SealBreakDateData& data);
flatbuffers::FlatBufferBuilder CreateStartBlowerMessage(const StartBlowerParam& param);
flatbuffers::FlatBufferBuilder CreateUpdateBlowerSpeedMessage(const UpdateBlowerSpeedParam& param);

// Readers of an answer's data table.
RawValuesData ReadRawValues(const Head::GetRawValuesReturn& table);
HeadInformationData ReadHeadInformation(const Head::DeviceInformationData& table);
ConfigurationData ReadConfiguration(const Head::ConfigurationData& table);
AdjustmentOfAmbientSensorData ReadAdjustmentOfAmbientSensor(const Head::AdjustmentOfAmbientSensorData& table);
CurrentMeasurementValues ReadCurrentMeasurementValues(const Head::GetCurrentMeasurementValuesReturn& table);
AdjustmentOfFlowSensorsData ReadAdjustmentOfFlowSensors(const Head::AdjustmentOfFlowSensorsData& table);
StopSamplingData ReadStopSampling(const Head::StopSamplingReturn& table);
Exception ReadException(const Head::Exception& table, Head::DeviceState state, std::optional<Head::Function> function);

}  // namespace korvan::gas
