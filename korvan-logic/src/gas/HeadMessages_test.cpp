/*
 * Tests the head messages and the record texts without a device. The message tests build a
 * request, copy its bytes, parse them again through HeadMessage::FromBytes and inspect the
 * resulting table or record, so builder, verifier and reader are checked as one chain. The record
 * tests compare ToString output with exact text, which makes labels, line order and number format
 * part of what is pinned down.
 */
#include "korvan-logic/gas/HeadMessages.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace korvan::gas {
namespace {

// Copies the finished buffer, so the result outlives a temporary builder. The explicit size
// matters because the bytes contain zeros.
std::string Bytes(const flatbuffers::FlatBufferBuilder& builder)
{
    return {reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()};
}

std::shared_ptr<HeadMessage> Parse(const flatbuffers::FlatBufferBuilder& builder)
{
    auto message = HeadMessage::FromBytes(Bytes(builder));
    // The ASSERT macros work only in functions returning void, so this helper records the failure
    // with EXPECT and still returns the pointer.
    EXPECT_NE(message, nullptr);
    return message;
}

TEST(HeadMessages, CommandWithoutDataIsARootWithNoFields)
{
    const auto bytes = Bytes(CreateCommandMessage(Head::Function::kGetRawValues));
    // The length is given because the literal contains zero bytes and would otherwise end at the
    // first one. kGetRawValues takes no space in the message, yet reads back below, because it is
    // the schema default for the function.
    const std::string expected("\x08\x00\x00\x00\x04\x00\x04\x00\x04\x00\x00\x00", 12);
    EXPECT_EQ(bytes, expected);
    const auto message = HeadMessage::FromBytes(bytes);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(ToString(*message),
              "Head::Message {\nfunction  = kGetRawValues\nresult    = kUndefined\ndata_type = NONE\n"
              "state     = kUndefined\n");
}

TEST(HeadMessages, VerifierRefusesDamagedAndOversizedBuffers)
{
    StartSamplingParam param{Head::OperationMode::kNLPM, 100, 1000, 2};
    const auto good = Bytes(CreateStartSamplingMessage(param));
    // Shows that the undamaged buffer is accepted, so the refusals below come from the damage
    // alone.
    ASSERT_NE(HeadMessage::FromBytes(good), nullptr);

    auto badRoot = good;
    badRoot[0] = '\x70';  // root offset beyond the buffer
    auto badVtable = good;
    badVtable[4] = '\x7f';  // table's vtable offset points outside
    EXPECT_EQ(HeadMessage::FromBytes(badRoot), nullptr);
    EXPECT_EQ(HeadMessage::FromBytes(badVtable), nullptr);
    // Cutting off the tail leaves offsets or fields that reach past the new end.
    EXPECT_EQ(HeadMessage::FromBytes(good.substr(0, good.size() - 6)), nullptr);
    EXPECT_EQ(HeadMessage::FromBytes(""), nullptr);
    // One byte over the limit is refused by the size check, before the verifier runs.
    EXPECT_EQ(HeadMessage::FromBytes(std::string(HeadMessage::kMaxSize + 1, '\0')), nullptr);
}

TEST(HeadMessages, StartSamplingTruncatesToTheWireWidths)
{
    // 70000 - 65536 leaves 4464 and 65541 - 65536 leaves 5, while -1 fits in the signed byte.
    const auto message = Parse(CreateStartSamplingMessage({Head::OperationMode::kRPML, 70000, 65536 + 5, -1}));
    const auto* data = message->GetRoot()->data_as_StartSamplingParam();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(message->GetRoot()->function(), Head::Function::kStartSampling);
    EXPECT_EQ(data->operation_mode(), Head::OperationMode::kRPML);
    EXPECT_EQ(data->flow_rate(), 4464);
    EXPECT_EQ(data->target_volume(), 5);
    EXPECT_EQ(data->adjustment_slot(), -1);

    // All values zero: the table is present but carries no field.
    const auto empty = Parse(CreateStartSamplingMessage({}));
    const auto* table = empty->GetRoot()->data_as_StartSamplingParam();
    ASSERT_NE(table, nullptr);
    // The generated class hides its Table base, so the cast is needed to reach CheckField. The
    // getters couldn't show the difference, since an absent field and a stored zero both read as
    // zero.
    const auto* raw = reinterpret_cast<const flatbuffers::Table*>(table);
    for (const auto field : {Head::StartSamplingParam::VT_OPERATION_MODE, Head::StartSamplingParam::VT_FLOW_RATE,
                             Head::StartSamplingParam::VT_TARGET_VOLUME, Head::StartSamplingParam::VT_ADJUSTMENT_SLOT}) {
        EXPECT_FALSE(raw->CheckField(field));
    }
}

TEST(HeadMessages, RecordsSurviveBuilderAndReader)
{
    ConfigurationData config;
    // The fields get 1.5, 2.75, 4.0 and so on. Because no two are equal, a swapped pair in the
    // builder or the reader changes the text, and these steps are exact in a float.
    float value = 1.5F;
    config.aggregation_value = 300;
    config.flow_threshold = 7;
    for (float* field = &config.max_temperature; field <= &config.max_startup_diff_pressure; ++field) {
        *field = value;
        value += 1.25F;
    }
    const auto configMessage = Parse(CreateSetConfigurationMessage(config));
    const auto back = ReadConfiguration(*configMessage->GetRoot()->data_as_ConfigurationData());
    // Comparing the texts covers each printed member with one check, and a failure shows which
    // line differs.
    EXPECT_EQ(ToString(back), ToString(config));
    EXPECT_EQ(back.max_startup_diff_pressure, config.max_startup_diff_pressure);

    AdjustmentOfFlowSensorsData flow;
    // A negative slot shows that the sign survives the narrowing to one byte and the way back.
    flow.adjustment_slot = -3;
    flow.reference_info = "ref";
    flow.rpm_adj = 12000;
    flow.motor_temperature_adj = 41.5F;
    const auto flowMessage = Parse(CreateSetAdjustmentOfFlowSensorsMessage(flow));
    EXPECT_EQ(ToString(ReadAdjustmentOfFlowSensors(*flowMessage->GetRoot()->data_as_AdjustmentOfFlowSensorsData())),
              ToString(flow));

    HeadInformationData info{"U1", "S2", "P3", 4, "1.2.3", "2024-03-01", "B7"};
    const auto infoMessage = Parse(CreateSetDeviceInformationMessage(info));
    const auto infoBack = ReadHeadInformation(*infoMessage->GetRoot()->data_as_DeviceInformationData());
    // The record's text leaves out second_id, so the text comparison below would miss an error in
    // it.
    EXPECT_EQ(infoBack.second_id, "S2");
    EXPECT_EQ(ToString(infoBack), ToString(info));
    // Empty strings still go out, so the head sees every field.
    const auto emptyInfo = Parse(CreateSetDeviceInformationMessage({}));
    // Looks at the table directly, because ReadHeadInformation would turn a missing string into an
    // empty one and hide the difference.
    EXPECT_NE(emptyInfo->GetRoot()->data_as_DeviceInformationData()->blower_id(), nullptr);
}

TEST(HeadMessages, CertificateChunks)
{
    const Certificate certificate{Head::CertificateType::kTimeAsLeft, std::string(1024, 'x')};
    // The piece ends exactly at the blob's end, 0 + 1024 >= 1024, so it already counts as the last
    // one.
    const auto whole = Parse(CreateSetCertificateMessage(certificate, 0, 1024));
    const auto* chunk = whole->GetRoot()->data_as_CertificateData();
    EXPECT_TRUE(chunk->last());
    EXPECT_EQ(chunk->data()->size(), 1024U);
    EXPECT_EQ(chunk->type(), Head::CertificateType::kTimeAsLeft);

    const auto first = Parse(CreateSetCertificateMessage(certificate, 0, 1000));
    EXPECT_FALSE(first->GetRoot()->data_as_CertificateData()->last());
    // 1025 is one past the largest offset that substr accepts for 1024 bytes; 1024 itself would
    // give an empty piece.
    EXPECT_THROW(CreateSetCertificateMessage(certificate, 1025, 1024), std::out_of_range);

    const auto request = Parse(CreateGetCertificateMessage({Head::CertificateType::kFlowAsFound}, 2048));
    const auto* asked = request->GetRoot()->data_as_CertificateData();
    EXPECT_EQ(asked->offset(), 2048);
    // A request carries an offset but no data, which has to show as an absent field and not as
    // empty text.
    EXPECT_EQ(asked->data(), nullptr);
}

TEST(HeadRecords, ExceptionTexts)
{
    Exception lid{Head::ExceptionType::kLidNotDetected, Head::DeviceState::kStopSampling, "lid open",
                  Head::Function::kStopSampling};
    EXPECT_EQ(ToString(lid),
              "Exception:\nFunction: kStopSampling\nHead State: kStopSampling\nType: kLidNotDetected\n"
              "Message: lid open\n");
    // 30 has no name in the enum, so the type is printed as empty text. Without a function the
    // whole Function line is dropped.
    const Exception bare{Head::ExceptionType(30), Head::DeviceState::kReady, "", std::nullopt};
    EXPECT_EQ(ToString(bare), "Exception:\nHead State: kReady\nType: \nMessage: \n");
    // Values below and above the named range must both give an empty name instead of reading
    // outside the name table.
    const Exception negative{Head::ExceptionType(-1), Head::DeviceState(12), "m", std::nullopt};
    EXPECT_EQ(ToString(negative), "Exception:\nHead State: \nType: \nMessage: m\n");
}

TEST(HeadRecords, NumbersAreWrittenPlainly)
{
    EXPECT_EQ(ToString(AdjustmentSlotParam{-1}), "AdjustmentSlotParam:\nAdjustment slot: -1\n");
    // Floats have six decimals and no exponent, even at 1e9, which a float holds exactly.
    EXPECT_EQ(ToString(StopSamplingData{0.0F, 12.5F, 1e9F}),
              "StopSamplingData:\nIntegration norm liter: 0.000000\nIntegration standard liter: 12.500000\n"
              "Integration liter: 1000000000.000000\n");
    EXPECT_EQ(ToString(SealBreakDateData{-5}), "SealBreakDateData:\nDate: -5\n");
    EXPECT_EQ(ToString(StartSamplingParam{Head::OperationMode::kNLPM, 100, 500, 3}),
              "StartSamplingParam:\nOperation mode: 2\nFlow rate: 100\nTarget volume: 500\nAdjustment slot: 3\n");
    // The second ID is set to a telling word so that its absence from the expected text is
    // deliberate and visible.
    EXPECT_EQ(ToString(HeadInformationData{"U", "hidden", "P", 3, "F", "D", "B"}),
              "DeviceInformationData:\nUnique ID: U\nPCB ID: P\nHW version: 3\nFw version: F\n"
              "Manufacturing date: D\nBlower ID: B\n");
}

}  // namespace
}  // namespace korvan::gas
