#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/report/ReportExporter.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

const std::set<kesto::UserType> kReaders = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
const std::set<kesto::UserType> kAdministrators = {kesto::UserType::kSysAdmin};

// The low 32 bits taken as a signed number, widened with their sign; 0 means all.
std::uint64_t Mask(const dto::Int64& value)
{
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.value_or(0)));
    return low == 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(static_cast<std::int64_t>(low));
}

// Every request brings its own filter: nothing of one client's request stays
// for the next (a request without user types sees all of them).
report::IReportStore::Filter FilterOf(const ReportFilter& body)
{
    report::IReportStore::Filter filter;
    filter.from = body.fromTime.value_or(std::numeric_limits<std::int64_t>::min());
    filter.to = body.toTime.value_or(std::numeric_limits<std::int64_t>::max());
    filter.firstName = body.firstName.value_or("");
    filter.lastName = body.lastName.value_or("");
    filter.uniqueName = body.uniqueUserName.value_or("");
    filter.categories = Mask(body.categories);
    filter.userTypes = Mask(body.userTypes);
    return filter;
}

bool HideWithoutLogin(core::AppComponents& components)
{
    return components.GetSettings()->GetSettingsRepository()->GetSettings().GetValue<bool>(
        "HideAuditTrailWithoutLogin");
}

// The device check, and the readers' check while the trail is hidden without login.
OutgoingResponsePtr CheckReader(core::AppComponents& components, const Request& request)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components.GetDevicePowerState().get())) {
        return refusal;
    }
    if (HideWithoutLogin(components)) {
        return BaseApi::CheckAccessRights(kReaders, &components, request.session);
    }
    return nullptr;
}

// Room for a page of limit entries: an entry with a text parameter takes about
// 250 bytes, so the answer is seldom copied while it grows.
std::size_t PageRoom(std::uint32_t limit)
{
    constexpr std::size_t kEntryBytes = 320;
    constexpr std::size_t kMostReserved = 1000;
    return limit == 0 ? 64 * 1024 : std::min<std::size_t>(limit, kMostReserved) * kEntryBytes;
}

// The page is written as JSON straight from the rows the store reads: the text
// a ReportEntries object of the same entries gives, without building one.
OutgoingResponsePtr FilterReport(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<ReportFilter>();
    const auto filter = FilterOf(body);
    const auto limit = static_cast<std::uint32_t>(body.limit.value_or(0));
    const auto offset = static_cast<std::uint32_t>(body.offset.value_or(0));
    if (auto refusal = CheckReader(*components, request)) {
        return refusal;
    }
    const auto settings = components->GetSettings();
    std::string zone;
    dto::WriteText(settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone"), zone);
    const auto dates = settings->GetLocalizedDateTimeWriter();
    const bool showNames = BaseApi::CheckAccessRights(kAdministrators, components, request.session) == nullptr;
    std::string json;
    json.reserve(PageRoom(limit));
    json += R"({"entries":[)";
    std::string localtime;
    bool first = true;
    const auto writeName = [&json, showNames](const std::string& name) {
        if (showNames) {
            dto::WriteText(name, json);
        } else {
            json += R"("")";
        }
    };
    const auto writeEntry = [&](const report::IReportStore::Entry& entry) {
        json += first ? R"({"id":)" : R"(,{"id":)";
        first = false;
        dto::WriteInteger(entry.id, json);
        json += R"(,"time":)";
        dto::WriteInteger(entry.time, json);
        json += R"(,"localtime":)";
        localtime.clear();
        dates.Append(entry.time, localtime);
        dto::WriteText(localtime, json);
        json += R"(,"timezone":)";
        json += zone;
        json += R"(,"category":)";
        dto::WriteInteger(entry.category, json);
        json += R"(,"userFirstName":)";
        writeName(entry.userFirstName);
        json += R"(,"userLastName":)";
        writeName(entry.userLastName);
        json += R"(,"uniqueUserName":)";
        writeName(entry.uniqueName);
        json += R"(,"userType":)";
        dto::WriteInteger(entry.userType, json);
        json += R"(,"message":)";
        dto::WriteText(entry.message, json);
        json += R"(,"parameterType":)";
        dto::WriteInteger(entry.parameterType, json);
        json += R"(,"stringParameter":)";
        if (entry.category == report::IReportStore::kCategorySampling && !entry.parameter.empty()) {
            dto::WriteText(SamplingSummary(entry.parameter).ToString(), json);
        } else {
            dto::WriteText(entry.parameter, json);
        }
        json += '}';
    };
    components->GetReportStore()->VisitEntries(filter, false, limit, offset, writeEntry);
    json += "]}";
    return Response::Json(200, std::move(json));
}

// A private directory for one export's archive, removed with everything in it.
class ExportDirectory {
public:
    explicit ExportDirectory(IFileLocator* locator)
    {
        std::string pattern = locator ? locator->GetTemporaryFilePath("web-export-XXXXXX") : std::string();
        if (!pattern.empty() && mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ExportDirectory()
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

// One export as it travels to its own thread and back: what it reads is taken
// on the main loop when the request's turn comes, and the objects it points to
// are kept alive with it.
struct ExportJob {
    ExportJob(const std::shared_ptr<IFileLocator>& locator, core::AppComponents& components, bool administrator) :
        keys(components.GetDeviceKeys()),
        store(components.GetReportStore()),
        samplings(components.GetSamplingArchive()),
        exporter(keys.get(), store.get(), samplings.get(), components.GetSettings().get(), locator, administrator),
        directory(locator.get())
    {
    }

    std::shared_ptr<settings::DeviceKeys> keys;
    std::shared_ptr<report::IReportStore> store;
    std::shared_ptr<ISamplingArchive> samplings;
    report::ReportExporter exporter;
    // Each export writes its own archive: two clients never read each other's.
    ExportDirectory directory;
};

OutgoingResponsePtr ExportReport(const std::shared_ptr<IFileLocator>& locator, core::AppComponents* components,
                                 const Request& request)
{
    if (auto refusal = CheckReader(*components, request)) {
        return refusal;
    }
    if (components->GetAppController()->IsBusyForReports()) {
        return Response::Text(429, "ErrMsg:Failed to fetch report. Instrument is busy");
    }
    LOG(INFO) << "Starting XML export...";
    const auto users = components->GetUserManager();
    const bool administrator = request.session.id && users->IsUserOfType(*request.session.id, kesto::UserType::kSysAdmin);
    auto job = std::make_shared<ExportJob>(locator, *components, administrator);
    // A long trail takes seconds to write, sign and pack: the instrument's
    // screen and sampling go on meanwhile.
    return Response::OffLoop([job]() -> MainLoopStep {
        const std::string archive = job->directory.Path() + "/korvan-report-export.zip";
        const auto code =
            job->directory.Path().empty() ? report::ReportExporter::kErrorWrite : job->exporter.WriteArchive(archive);
        std::optional<std::string> bytes;
        if (code == kesto::kNoError) {
            bytes = kesto::ReadFileToString(archive);
        }
        return [job, code, bytes = std::move(bytes)](core::AppComponents* loopComponents) mutable {
            job->exporter.AuditExport(code);
            if (code != kesto::kNoError) {
                LOG(ERROR) << "Failed to export XML: " << kesto::GetErrorCodeLabel(code);
                loopComponents->GetAppController()->OnError(code);
                return Response::Text(500, kesto::GetWebErrorMessage(code));
            }
            LOG(INFO) << "Load XML data from file";
            if (!bytes) {
                return Response::Text(500, kesto::GetWebErrorMessage(report::ReportExporter::kErrorWrite));
            }
            return Response::File(std::move(*bytes));
        };
    });
}

OutgoingResponsePtr DeleteReport(core::AppComponents* components, const Request&)
{
    if (components->GetAppController()->IsBusyForReports()) {
        return Response::Text(429, "ErrMsg:Failed to delete report. Instrument is busy");
    }
    const auto store = components->GetReportStore();
    // A trail that could not be emptied is no success.
    if (!store->DeleteAllEntries()) {
        return Response::Text(500, "ErrMsg:Failed to delete report");
    }
    store->Write(report::IReportStore::kCategoryTechnical, "Audit trail deleted");
    return Response::Text(200, "OK");
}

Endpoint Row(std::string path, std::string name, std::string summary, Work work)
{
    Endpoint row;
    row.method = Method::kPost;
    row.path = std::move(path);
    row.name = std::move(name);
    row.doc.summary = std::move(summary);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the reports: the audit trail in pages, as a signed archive, and its deletion.
EndpointList ReportEndpoints(const RouteContext& context)
{
    EndpointList rows;
    Endpoint filter = Row("/api/report/filter", "FilterReport",
                          "Get report entries (audit trail and log) from the report store according to the filter "
                          "settings.",
                          FilterReport);
    filter.body = JsonBody<ReportFilter>("filter");
    filter.body.beforeAuth = true;
    filter.doc.responses = {{200, "application/json", "ReportEntries"}, {401, "text/plain", "String"},
                            {503, "text/plain", "String"}};
    rows.push_back(std::move(filter));

    Endpoint exportRow = Row("/api/report/export", "ExportReport",
                             "Export the full report (audit trail and log) to an xml file with a signature, packed "
                             "into a zip file",
                             [locator = context.locator](core::AppComponents* components, const Request& request) {
                                 return ExportReport(locator, components, request);
                             });
    exportRow.body = JsonBody<ReportExportFilter>("filter");
    exportRow.body.beforeAuth = true;
    // A long trail takes its time; the instrument does not fall asleep meanwhile.
    exportRow.handOff.suspendsInactivity = true;
    exportRow.handOff.timeout = std::nullopt;
    exportRow.doc.responses = {{200, "application/zip", "binary"},
                               {401, "text/plain", "String"},
                               {429, "text/plain", "String"},
                               {500, "text/plain", "String"},
                               {503, "text/plain", "String"}};
    rows.push_back(std::move(exportRow));

    Endpoint remove = Row("/api/report/delete", "DeleteReport",
                          "Delete all report store (audit trail and log) entries.The web UI should assure that this "
                          "can only be done directly after uploading the whole unfiltered report store",
                          DeleteReport);
    remove.check = Check::kAccessRights;
    remove.userTypes = kAdministrators;
    remove.doc.responses = TextAnswers({200, 401, 429, 500, 503});
    rows.push_back(std::move(remove));
    return rows;
}

}  // namespace korvan::web
