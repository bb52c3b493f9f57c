#include "korvan-logic/report/ReportExporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <future>
#include <limits>
#include <string_view>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SignedXMLExporter.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/util/XMLStylingInfo.h"

namespace korvan::report {

namespace {

constexpr std::size_t kEntriesPerPage = 500;
constexpr std::size_t kSamplingsPerPage = 20;
constexpr std::size_t kProgressEntries = 25000;
constexpr std::size_t kProgressSamplings = 2000;
constexpr const char* kWorkingFileName = "audit-trail.xml";
// The archive's signature is made in two streamed passes over the document and
// the archive is checked from its directory alone, so neither is held in
// memory: the export's size is bounded by the medium, not by this. The
// general limit of signed archives guards against what others send; this
// archive is the instrument's own, of every entry its store holds.
constexpr std::uint64_t kExportContentLimit = std::uint64_t{1} << 40;
// Deflating tens of megabytes of repetitive XML at zip's default level takes
// several times as long as at this one, for an archive only a few percent smaller.
constexpr int kArchiveCompressionLevel = 3;

// Writes text to path, replacing a regular file but never following a link.
bool WriteDocument(const std::string& path, std::string_view text, bool mustBeNew, bool durable = true)
{
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mustBeNew ? O_EXCL : O_TRUNC);
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file " << path << ": " << std::strerror(errno);
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LOG(ERROR) << "Unable to write file " << path << ": " << std::strerror(errno);
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = !durable || fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// A new file for a streamed document, readable back while it is written (the
// signature reads its element again).
int OpenDocument(const std::string& path, bool mustBeNew)
{
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mustBeNew ? O_EXCL : O_TRUNC);
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file " << path << ": " << std::strerror(errno);
    }
    return fd;
}

// A directory of its own for one export, inside the application's private
// temporary directory; removed with its content when the export ends.
class WorkDirectory {
public:
    // pattern: a mkdtemp pattern inside the private temporary directory.
    explicit WorkDirectory(const std::string& inside)
    {
        if (inside.empty()) {
            return;
        }
        std::string pattern = inside;
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            LOG(ERROR) << "Unable to make a directory for the export: " << std::strerror(errno);
        }
    }
    ~WorkDirectory()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

std::string GetUserRoleText(kesto::UserType type)
{
    switch (static_cast<int>(type)) {
    case 0:
        return "Undefined";
    case 1:
        return "Operator";
    case 2:
        return "User Administrator";
    case 3:
        return "System Administrator";
    case 4:
        return "Service Engineer";
    case 5:
        return "";
    default:
        return "User Type " + std::to_string(static_cast<int>(type));
    }
}

ReportExporter::ReportExporter(settings::DeviceKeys* deviceKeys, IReportStore* reportStore,
                               ISamplingArchive* samplingArchive, Settings* settings,
                               std::shared_ptr<IFileLocator> locator, bool showUserNames) :
    deviceKeys_(deviceKeys),
    reportStore_(reportStore),
    samplingArchive_(samplingArchive),
    settings_(settings),
    locator_(std::move(locator)),
    showUserNames_(showUserNames),
    // Read here, on the main loop, where the settings and the file locator
    // live: the export itself may run elsewhere.
    timeZone_(settings_->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone")),
    auditStylesheet_(util::XMLStylingInfo::GetAuditTrailStylesheet(locator_)),
    workPattern_(locator_->GetTemporaryFilePath("report-export-XXXXXX"))
{
}

kesto::Binary ReportExporter::SecretKey() const
{
    return deviceKeys_ != nullptr ? deviceKeys_->GetPrivateKey() : kesto::Binary();
}

kesto::ErrorCode ReportExporter::Export(const std::string& archivePath)
{
    const kesto::ErrorCode code = WriteArchive(archivePath);
    AuditExport(code);
    return code;
}

void ReportExporter::AuditExport(kesto::ErrorCode code) const
{
    if (code != kesto::kNoError) {
        reportStore_->WriteCode(code);
    } else {
        reportStore_->Write(IReportStore::kCategoryTechnical, "Complete audit trail exported");
    }
}

kesto::ErrorCode ReportExporter::WriteArchive(const std::string& archivePath) const
{
    // The archive is made new: an existing file or link at the path is never
    // written through.
    struct stat existing {};
    if (lstat(archivePath.c_str(), &existing) == 0 || errno != ENOENT) {
        LOG(ERROR) << "Export archive " << archivePath << " already exists or cannot be checked";
        return kErrorWrite;
    }
    const WorkDirectory work(workPattern_);
    if (work.Path().empty()) {
        return kErrorWrite;
    }
    // The document goes to its file as it is made, and is signed from there:
    // a long trail is never held in memory whole.
    const std::string document = work.Path() + "/" + kWorkingFileName;
    const int fd = OpenDocument(document, true);
    if (fd < 0) {
        return kErrorWrite;
    }
    kesto::ErrorCode code = kesto::kNoError;
    bool written = false;
    {
        kesto::SignedXMLExporter writer(fd, kesto::kSignatureContentId, SecretKey());
        code = BuildReportXml(writer, true, 0xFF);
        written = writer.Flush();
    }
    written = close(fd) == 0 && written;
    if (code != kesto::kNoError) {
        return code;
    }
    if (!written) {
        return kErrorWrite;
    }
    LOG(DEBUG) << "XML file written";
    // The archive's signature is made from the document file while "zip" packs
    // the same file.
    auto pendingSignature = std::async(std::launch::async, [this, &document] {
        return settings::SignedArchive::PrepareSignatureOfFile(kWorkingFileName, document, *deviceKeys_,
                                                               kExportContentLimit);
    });
    // Built beside its destination and put there once signed: a crash never
    // leaves an unsigned or partial archive under the archive's name.
    settings::ArchiveBuild build(archivePath);
    if (!build.IsValid()) {
        pendingSignature.wait();
        return kErrorWrite;
    }
    const settings::SignedArchive archive(build.Path(), work.Path(), kExportContentLimit);
    if (!archive.CopyFileToArchive(document, kArchiveCompressionLevel)) {
        pendingSignature.wait();
        return kErrorWrite;
    }
    const auto prepared = pendingSignature.get();
    if (!prepared || !archive.AddPreparedSignature(*prepared)) {
        // An unsigned archive must not be handed out.
        return kErrorSignature;
    }
    return build.Commit(false) ? kesto::kNoError : kErrorWrite;
}

kesto::ErrorCode ReportExporter::SaveReportXmlToFile(const std::string& path, bool readableTime,
                                                     std::uint64_t categories) const
{
    // Written beside the target and renamed over it when complete, so the path
    // holds the old document or the new one, never a part.
    std::string partial = path + ".XXXXXX";
    const int fd = mkostemp(partial.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file " << path << ": " << std::strerror(errno);
        return kErrorWrite;
    }
    kesto::ErrorCode result = kesto::kNoError;
    bool written = false;
    {
        kesto::SignedXMLExporter writer(fd, kesto::kSignatureContentId, SecretKey());
        result = BuildReportXml(writer, readableTime, categories);
        written = writer.Flush();
    }
    written = written && fsync(fd) == 0;
    written = close(fd) == 0 && written && std::rename(partial.c_str(), path.c_str()) == 0;
    if (!written) {
        LOG(ERROR) << "Unable to write file " << path;
        unlink(partial.c_str());
        return kErrorWrite;
    }
    LOG(DEBUG) << "XML file written";
    return result;
}

kesto::ErrorCode ReportExporter::BuildReportXml(kesto::SignedXMLExporter& writer, bool readableTime,
                                                std::uint64_t categories) const
{
    writer.AddTopLevelText(util::XMLStylingInfo::StylesheetHeader);
    writer.StartElement("AuditTrail");
    writer.AddStylesheet(auditStylesheet_);
    const std::string& zone = timeZone_;
    // The kind is signed with the list: the root element's name is not.
    writer.StartElement("entries", kesto::kSignatureContentId,
                        {{"Timezone", zone}, {kesto::kSignedKindAttribute, "AuditTrail"}});

    IReportStore::Filter filter;
    filter.from = std::numeric_limits<kesto::DateTime>::min();
    filter.to = std::numeric_limits<kesto::DateTime>::max();
    filter.categories = categories;
    filter.userTypes = ~std::uint64_t{0};
    filter.parameterType = 0;
    const std::size_t count = reportStore_->GetEntryCount(filter);
    const std::size_t pages = (count + kEntriesPerPage - 1) / kEntriesPerPage;
    std::vector<IReportStore::Entry> entries;
    std::int64_t lastId = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        if (endAsked_) {
            return kErrorWrite;
        }
        if (count > kProgressEntries && page % 10 == 0) {
            LOG(TRACE) << "Progress: " << page << " of " << pages;
        }
        // Pages follow the last row id read, so a late page costs no more than an early one.
        const bool read = reportStore_->GetEntriesAfter(filter, lastId, entries, kEntriesPerPage);
        for (const auto& entry : entries) {
            lastId = entry.id;
            writer.StartElement("entry");
            if (readableTime) {
                writer.AddElement("time", kesto::DateTimeToLocalString(entry.time));
                writer.AddElement("timezone", zone);
            } else {
                writer.AddElement("time", std::to_string(entry.time));
            }
            writer.AddElement("category",
                              kesto::AuditTrailCategoryToString(static_cast<kesto::AuditTrailCategory>(entry.category)));
            if (showUserNames_ && (!entry.userFirstName.empty() || !entry.userLastName.empty())) {
                const bool both = !entry.userFirstName.empty() && !entry.userLastName.empty();
                writer.AddElement("username", both ? entry.userFirstName + " " + entry.userLastName
                                                   : entry.userFirstName + entry.userLastName);
                writer.AddElement("uniquename", entry.uniqueName);
            } else {
                writer.AddElement("username", "N/A");
                writer.AddElement("uniquename", "N/A");
            }
            writer.AddElement("userrole", GetUserRoleText(static_cast<kesto::UserType>(entry.userType)));
            writer.AddElement("action", entry.message);
            if (entry.parameterType == static_cast<int>(ParameterType::kSampling)) {
                writer.AddElement("stringparameter", SamplingSummary(entry.parameter).ToString());
            } else if (entry.parameterType == static_cast<int>(ParameterType::kText)) {
                writer.AddElement("stringparameter", entry.parameter);
            }
            writer.EndElement();
        }
        if (!read || entries.empty()) {
            break;
        }
    }
    writer.EndElement();
    LOG(DEBUG) << "XML export done";
    const kesto::ErrorCode result = SignXML(writer);
    writer.EndElement();
    LOG(DEBUG) << "XML signing done";
    return result;
}

kesto::ErrorCode ReportExporter::SaveSamplingsXmlToFile(const std::string& path) const
{
    kesto::SignedXMLExporter writer;
    writer.AddTopLevelText(util::XMLStylingInfo::StylesheetHeader);
    writer.StartElement("Samplings");
    writer.AddStylesheet(util::XMLStylingInfo::GetSamplingsStylesheet(locator_));
    writer.StartElement("entries", kesto::kSignatureContentId,
                        {{"Timezone", timeZone_}, {kesto::kSignedKindAttribute, "Samplings"}});
    const std::size_t count = samplingArchive_->GetSamplingCount();
    const std::size_t pages = (count + kSamplingsPerPage - 1) / kSamplingsPerPage;
    std::vector<SamplingSummary> records;
    for (std::size_t page = 0; page < pages; ++page) {
        if (count > kProgressSamplings && page % 10 == 0) {
            LOG(TRACE) << "Progress " << page << " of " << pages;
        }
        const bool read = samplingArchive_->GetSamplings(records, true, kSamplingsPerPage, page * kSamplingsPerPage);
        for (const auto& record : records) {
            writer.StartElement("sampling");
            writer.AddElement("starttime", record.GetStartTimeText());
            writer.AddElement("endtime", record.GetEndTimeText());
            if (showUserNames_) {
                writer.AddElement("userrole", GetUserRoleText(record.userType));
                writer.AddElement("username", record.GetUserText());
            }
            writer.AddElement("volume", record.volume, 8);
            writer.EndElement();
        }
        if (!read) {
            break;
        }
    }
    writer.EndElement();
    const kesto::ErrorCode result = SignXML(writer);
    writer.EndElement();
    if (!WriteDocument(path, writer.GetDocumentView(), false)) {
        return kErrorWrite;
    }
    return result;
}

kesto::ErrorCode ReportExporter::SignXML(kesto::SignedXMLExporter& writer) const
{
    if (deviceKeys_ != nullptr &&
        writer.Sign(kesto::kSignatureContentId, deviceKeys_->GetPrivateKey(), deviceKeys_->GetPublicKeyDer())) {
        LOG(TRACE) << "XML Sampling signed";
        return kesto::kNoError;
    }
    LOG(ERROR) << "Unable to add Signature to XML";
    return kErrorSignature;
}

}  // namespace korvan::report
