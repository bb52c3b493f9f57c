#pragma once

#include <string>
#include <utility>

#include "kesto-utils/XMLExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"

namespace korvan {

class Settings;

// Exports one sampling record; the record outlives the exporter.
class SamplingExporter {
public:
    explicit SamplingExporter(const SamplingSummary& summary) : summary_(summary) {}
    virtual ~SamplingExporter() = default;
    virtual std::string ExportToString() = 0;
    // Writes the document to path with the format's extension appended: success
    // and the name of the file.
    virtual std::pair<bool, std::string> ExportToFile(const std::string& path);
    virtual std::string GetFileExtension() = 0;

protected:
    const SamplingSummary& summary_;
};

// The small unsigned XML document that the result screen's QR code and the
// backup carry. Barcodes appear only when their scan is switched on.
class SamplingExporterXML : public SamplingExporter {
public:
    SamplingExporterXML(const SamplingSummary& summary, Settings& settings);
    // Call once per exporter.
    std::string ExportToString() override;
    std::string GetFileExtension() override { return ".xml"; }

private:
    kesto::XMLExporter writer_;
    Settings& settings_;
};

std::string ExportSamplingSummaryToXmlString(const SamplingSummary& summary, Settings& settings);
std::pair<bool, std::string> ExportSamplingSummaryToXmlFile(const SamplingSummary& summary, Settings& settings,
                                                            const std::string& path);
// 0 "None", 2 "XML", anything else "INVALID".
std::string SamplingExportFormatToString(int format);

}  // namespace korvan
