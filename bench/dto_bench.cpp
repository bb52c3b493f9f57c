// The data objects' reader and writer on the largest object, a flow certificate
// of twelve points, next to the JSON library parsing and writing the same text
// alone, in the same run.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "korvan-logic/web/Dtos.h"

namespace {

using korvan::web::CertificateData;
namespace dto = korvan::web::dto;

// Fills the object with fixed values, so that each benchmark below starts from the same text and
// their times can be compared.
CertificateData Certificate()
{
    // A constant, so the two lambdas below can use it without capturing it. It sets the length of
    // each list.
    constexpr int kPoints = 12;
    CertificateData c;
    c.certificateType = "As-Left";
    c.examinee = "Air sampler";
    c.instrumentType = "Sampler 50";
    c.instrumentLabel = "Cleanroom B / lock 2";
    c.customerAddress = korvan::web::Address{"Quality control", "Industriestrasse 12", "4000 Basel"};
    c.headUniqueId = "0x4A11B2C3D4E5";
    c.headFwVersion = "3.12.0";
    c.baseSerialNumber = "SN-2024-001873";
    c.baseHwVersion = "04";
    c.baseFwVersion = "2.0.5";
    // The number and the string below name the same day: 1735689600 seconds after the epoch is
    // midnight UTC on 2025-01-01. The calibration date pair further down matches in the same way,
    // 365 days later.
    c.lastAdjustmentDate = 1735689600;
    c.lastAdjustmentDateString = "2025-01-01";
    c.lastAdjustmentReferenceDeviceSerialNumber = "AN-778812";
    c.calibrationDate = 1767225600;
    c.calibrationDateString = "2026-01-01";
    c.calibrationUserName = "Service Engineer";
    c.calibrationCompany = "Calibration Lab Ltd.";
    c.calibrationCertificateId = "CERT-2026-000417";
    c.measurementsOperationMode = "SLPM";
    // Appends the index to the text: "hw " gives "hw 0" to "hw 11", and an empty text gives just
    // "0" to "11".
    auto texts = [](const char* text) {
        dto::List<std::string> list;
        for (int i = 0; i < kPoints; ++i) {
            list.emplace_back(std::string(text) + std::to_string(i));
        }
        return list;
    };
    // Steps up by 0.137 for each point, so a start of 100.0 ends at about 101.507. The entries
    // differ and most need several decimals, which gives the number conversion real work.
    auto numbers = [](float start) {
        dto::List<float> list;
        for (int i = 0; i < kPoints; ++i) {
            list.emplace_back(start + 0.137f * static_cast<float>(i));
        }
        return list;
    };
    c.calibrationResult = texts("passed ");
    c.referenceDeviceType = texts("Anemometer ");
    c.referenceDeviceSerialNumber = texts("AN-7788");
    c.referenceDeviceHwVersion = texts("hw ");
    c.referenceDeviceFwVersion = texts("fw 1.");
    c.referenceDeviceCalibrationDate = texts("2025-06-");
    c.relativeDeviations = numbers(-0.42f);
    c.referenceMeasurementsFlow = numbers(99.1f);
    c.referenceMeasurementsPressure = numbers(1013.2f);
    c.referenceMeasurementsTemperature = numbers(21.3f);
    c.referenceMeasurementsHumidity = numbers(41.7f);
    c.measurementsLidType = texts("Lid ");
    c.measurementsSlot = texts("");
    c.measurementsTargetFlow = numbers(100.0f);
    c.measurementsFlow = numbers(99.8f);
    c.measurementsPressure = numbers(1012.9f);
    c.measurementsTemperature = numbers(22.0f);
    c.measurementsHumidity = numbers(40.9f);
    return c;
}

std::unique_ptr<Json::CharReader> JsonReader()
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Has to follow strictMode, which turns this setting on; in the other order the reader would
    // reject repeated keys.
    builder["rejectDupKeys"] = false;
    // newCharReader hands over a raw pointer that the caller must delete, hence the unique_ptr.
    // The reader does not need the builder afterwards.
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

void BM_CertificateReadAndWrite(benchmark::State& state)
{
    // Made once before the loop, so building the certificate and its first text are not measured.
    const std::string text = dto::ToJson(Certificate());
    for (auto _ : state) {
        // A new object for each pass, so nothing from the previous read is left in it. Its
        // construction and destruction count towards the time.
        CertificateData read;
        const auto result = dto::ReadBody(text, read);
        std::string written = dto::ToJson(read);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(written);
    }
    // Counts the input text once per iteration, although it is both read and written: a text of
    // 3,000 bytes over 1,000 iterations counts as 3,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CertificateReadAndWrite);

void BM_CertificateJsonLibraryParseAndWrite(benchmark::State& state)
{
    const std::string text = dto::ToJson(Certificate());
    // The reader is built once and reused, so the loop measures parsing and not the set-up of the
    // library.
    const auto reader = JsonReader();
    Json::StreamWriterBuilder writerBuilder;
    // An empty indentation makes the library write without line breaks or indenting; otherwise it
    // would spend time on extra white space.
    writerBuilder["indentation"] = "";
    for (auto _ : state) {
        Json::Value value;
        // The parser takes the start and the end of the text, not a terminated string. The null
        // argument means that no error messages are collected.
        const bool ok = reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
        std::string written = Json::writeString(writerBuilder, value);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CertificateJsonLibraryParseAndWrite);

// The reading half alone. Creating and destroying the object stays inside the loop, as it does for
// the library's value in the next benchmark.
void BM_CertificateRead(benchmark::State& state)
{
    const std::string text = dto::ToJson(Certificate());
    for (auto _ : state) {
        CertificateData read;
        benchmark::DoNotOptimize(dto::ReadBody(text, read));
    }
}
BENCHMARK(BM_CertificateRead);

void BM_CertificateJsonLibraryParse(benchmark::State& state)
{
    const std::string text = dto::ToJson(Certificate());
    const auto reader = JsonReader();
    for (auto _ : state) {
        Json::Value value;
        benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &value, nullptr));
    }
}
BENCHMARK(BM_CertificateJsonLibraryParse);

void BM_CertificateWrite(benchmark::State& state)
{
    // Built before the loop and const, so each iteration writes the same content and only the
    // writing is measured.
    const CertificateData certificate = Certificate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dto::ToJson(certificate));
    }
}
BENCHMARK(BM_CertificateWrite);

void BM_CertificateJsonLibraryWrite(benchmark::State& state)
{
    const std::string text = dto::ToJson(Certificate());
    Json::Value value;
    // The temporary reader is gone after this statement; the parsed value holds its own copies of
    // the strings, so the loop can go on using it. Parsing is thus left out of the measured time.
    JsonReader()->parse(text.data(), text.data() + text.size(), &value, nullptr);
    Json::StreamWriterBuilder writerBuilder;
    writerBuilder["indentation"] = "";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Json::writeString(writerBuilder, value));
    }
}
BENCHMARK(BM_CertificateJsonLibraryWrite);

}  // namespace
