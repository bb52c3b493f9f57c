/*
 * Writes the summary of a sampling as an XML document, either as a string or into a file. The base
 * class handles the file: it asks ExportToString for the text, which the XML class builds by
 * passing the summary's fields to its writer. Settings decide whether scanned barcodes appear. The
 * two free functions create an exporter for one call each.
 */
#include "korvan-logic/sampling/SamplingExporter.h"

#include <fstream>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan {

std::pair<bool, std::string> SamplingExporter::ExportToFile(const std::string& path)
{
    // The caller gives the path without extension. The full name is returned on failure too, so
    // the caller can name the file.
    const std::string name = path + GetFileExtension();
    try {
        // The text is built before the file is opened: opening truncates, so an exception while
        // building leaves an existing file as it was.
        const std::string text = ExportToString();
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so the check below also sees write errors that surface that
        // late.
        out.close();
        if (out) {
            return {true, name};
        }
    } catch (const std::exception&) {
    }
    LOG(WARNING) << "Unable to write to output file: " << name;
    return {false, name};
}

SamplingExporterXML::SamplingExporterXML(const SamplingSummary& summary, Settings& settings) :
    SamplingExporter(summary), settings_(settings)
{
}

std::string SamplingExporterXML::ExportToString()
{
    const auto& s = summary_;
    auto& values = settings_.GetSettingsRepository()->GetSettings();
    writer_.StartElement("sampling");
    writer_.AddElement("start_time", s.GetStartTimeText());
    writer_.AddElement("end_time", s.GetEndTimeText());
    writer_.AddElement("timezone", s.timeZone);
    writer_.AddElement("username", s.GetUserText());
    writer_.AddElement("userrole", kesto::UserTypeToString(s.userType));
    writer_.AddElement("volume", s.GetVolumeText());
    writer_.AddElement("cycles", s.cycles);
    writer_.AddElement("inter_delay", SamplingSummary::GetDelayText(s.interCycleDelay));
    writer_.AddElement("flowrate", s.GetFlowRateText());
    writer_.AddElement("initial_delay", SamplingSummary::GetDelayText(s.initialDelay));
    writer_.AddElement("sn", s.serialNumber);
    writer_.AddElement("lid_type", s.GetCalibrationLidType());
    writer_.AddElement("status", GetExportStatusText(s));
    // A label that is present but empty still gives an element, unlike the barcodes and the note
    // below.
    if (s.label) {
        writer_.AddElement("label", *s.label);
    }
    // A code is written when it is present, not empty and its scan is switched on. The setting is
    // read at export, not at the time of the run.
    const auto scanned = [&values](const std::optional<std::string>& code, const char* setting) {
        return code && !code->empty() && values.GetValue<bool>(setting);
    };
    if (scanned(s.plateBarcode, "BarcodeScanNutrientPlate")) {
        writer_.AddElement("plate_sn", *s.plateBarcode);
    }
    if (scanned(s.lidBarcode, "BarcodeScanLid")) {
        writer_.AddElement("lid_sn", *s.lidBarcode);
    }
    if (scanned(s.locationBarcode, "BarcodeScanSamplingLocation")) {
        writer_.AddElement("location", *s.locationBarcode);
    }
    if (s.samplingNote && !s.samplingNote->empty()) {
        writer_.AddElement("samplingnote", *s.samplingNote);
    }
    // Closes the "sampling" element opened at the top; the document is taken after that.
    writer_.EndElement();
    return writer_.GetDocument();
}

std::string ExportSamplingSummaryToXmlString(const SamplingSummary& summary, Settings& settings)
{
    return SamplingExporterXML(summary, settings).ExportToString();
}

std::pair<bool, std::string> ExportSamplingSummaryToXmlFile(const SamplingSummary& summary, Settings& settings,
                                                            const std::string& path)
{
    return SamplingExporterXML(summary, settings).ExportToFile(path);
}

std::string SamplingExportFormatToString(int format)
{
    switch (format) {
    case 0:
        return "None";
    case 2:
        return "XML";
    // Any other number lands here, including 1, which lies between the two known formats.
    default:
        return "INVALID";
    }
}

}  // namespace korvan
