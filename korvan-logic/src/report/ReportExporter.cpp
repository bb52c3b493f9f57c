#include "korvan-logic/report/ReportExporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

// A directory of its own for one export, inside the application's private
// temporary directory; removed with its content when the export ends.
class WorkDirectory {
public:
    explicit WorkDirectory(IFileLocator& locator)
    {
        const std::string inside = locator.GetTemporaryFilePath("report-export-XXXXXX");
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
    showUserNames_(showUserNames)
{
}

std::string ReportExporter::TimeZone() const
{
    return settings_->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone");
}

kesto::ErrorCode ReportExporter::Export(const std::string& archivePath)
{
    const auto fail = [this](kesto::ErrorCode code) {
        reportStore_->WriteCode(code);
        return code;
    };
    // The archive is made new: an existing file or link at the path is never
    // written through.
    struct stat existing {};
    if (lstat(archivePath.c_str(), &existing) == 0 || errno != ENOENT) {
        LOG(ERROR) << "Export archive " << archivePath << " already exists or cannot be checked";
        return fail(kErrorWrite);
    }
    const WorkDirectory work(*locator_);
    if (work.Path().empty()) {
        return fail(kErrorWrite);
    }
    kesto::SignedXMLExporter writer;
    const kesto::ErrorCode code = BuildReportXml(writer, true, 0xFF);
    if (code != kesto::kNoError) {
        return fail(code);
    }
    const std::string_view text = writer.GetDocumentView();
    // The archive's signature is made from the document in hand while the
    // document is written and packed, instead of unpacking the archive again.
    auto pendingSignature = std::async(std::launch::async, [this, text] {
        return settings::SignedArchive::PrepareSignature(kWorkingFileName, text, *deviceKeys_,
                                                         settings::SignedArchive::kDefaultContentLimit);
    });
    const std::string document = work.Path() + "/" + kWorkingFileName;
    if (!WriteDocument(document, text, false, false)) {
        pendingSignature.wait();
        return fail(kErrorWrite);
    }
    LOG(DEBUG) << "XML file written";
    const settings::SignedArchive archive(archivePath, work.Path(), settings::SignedArchive::kDefaultContentLimit);
    if (!archive.CopyFileToArchive(document, kArchiveCompressionLevel)) {
        pendingSignature.wait();
        std::error_code ignored;
        std::filesystem::remove(archivePath, ignored);
        return fail(kErrorWrite);
    }
    const auto prepared = pendingSignature.get();
    if (!prepared || !archive.AddPreparedSignature(*prepared)) {
        // An unsigned archive must not be handed out.
        std::error_code ignored;
        std::filesystem::remove(archivePath, ignored);
        return fail(kErrorSignature);
    }
    reportStore_->Write(IReportStore::kCategoryTechnical, "Complete audit trail exported");
    return kesto::kNoError;
}

kesto::ErrorCode ReportExporter::SaveReportXmlToFile(const std::string& path, bool readableTime,
                                                     std::uint64_t categories) const
{
    kesto::SignedXMLExporter writer;
    const kesto::ErrorCode result = BuildReportXml(writer, readableTime, categories);
    if (!WriteDocument(path, writer.GetDocumentView(), false)) {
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
    writer.AddStylesheet(util::XMLStylingInfo::GetAuditTrailStylesheet(locator_));
    const std::string zone = TimeZone();
    writer.StartElement("entries", kesto::kSignatureContentId, {{"Timezone", zone}});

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
    writer.StartElement("entries", kesto::kSignatureContentId, {{"Timezone", TimeZone()}});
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
