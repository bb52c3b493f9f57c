#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kesto-utils/Types.h"

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"

namespace kesto {
class SignedXMLExporter;
}

namespace korvan {
class IFileLocator;
class ISamplingArchive;
class Settings;
namespace settings {
class DeviceKeys;
}

namespace report {

class IReportStore;

// Exports the whole audit trail as an XML document signed with the device key,
// with an embedded stylesheet that lets a browser show it as a report, packed
// into a signed ZIP archive; and all sampling records as a document of the same
// kind. One exporter per request; the objects pointed to outlive it.
//
// The exporter is made on the main loop, which reads the time zone, the
// audit-trail stylesheet and the place of the working directory then. The
// archive itself (WriteArchive) may be written on a thread of its own: it reads
// only the report store, which guards itself, and the device keys, which do not
// change; the audit of its end (AuditExport) belongs to the main loop again,
// and so does the samplings document.
class ReportExporter {
public:
    static constexpr auto kErrorSignature = static_cast<kesto::ErrorCode>(-35297);
    static constexpr auto kErrorWrite = static_cast<kesto::ErrorCode>(-35135);

    ReportExporter(settings::DeviceKeys* deviceKeys, IReportStore* reportStore, ISamplingArchive* samplingArchive,
                   Settings* settings, std::shared_ptr<IFileLocator> locator, bool showUserNames);

    // Writes the archive at archivePath, which must not exist yet. The working
    // document lives in a private directory made for this export and is always
    // removed. Every failure is audited and returned.
    kesto::ErrorCode Export(const std::string& archivePath);
    // Export without its audit.
    kesto::ErrorCode WriteArchive(const std::string& archivePath) const;
    // The program ends: an archive being written stops at its next page of
    // entries and fails (kErrorWrite, nothing left behind). From any thread.
    void AskToEnd() { endAsked_ = true; }
    // The audit entry of an export that gave code: the code itself, or
    // "Complete audit trail exported".
    void AuditExport(kesto::ErrorCode code) const;
    // categories: bit n admits category n.
    kesto::ErrorCode SaveReportXmlToFile(const std::string& path, bool readableTime, std::uint64_t categories) const;
    kesto::ErrorCode SaveSamplingsXmlToFile(const std::string& path) const;
    kesto::ErrorCode SignXML(kesto::SignedXMLExporter& writer) const;

private:
    kesto::Binary SecretKey() const;
    // Writes the whole audit-trail document into writer and signs it; the
    // document is complete even when signing fails (the error is returned).
    kesto::ErrorCode BuildReportXml(kesto::SignedXMLExporter& writer, bool readableTime,
                                    std::uint64_t categories) const;

    settings::DeviceKeys* deviceKeys_;
    IReportStore* reportStore_;
    ISamplingArchive* samplingArchive_;
    Settings* settings_;
    std::shared_ptr<IFileLocator> locator_;
    bool showUserNames_;
    std::string timeZone_;
    std::string auditStylesheet_;
    std::string workPattern_;  // where an export's private directory is made
    std::atomic<bool> endAsked_{false};
};

// 0 "Undefined" … 4 "Service Engineer", 5 the empty text, else "User Type <n>".
std::string GetUserRoleText(kesto::UserType type);

}  // namespace report
}  // namespace korvan
