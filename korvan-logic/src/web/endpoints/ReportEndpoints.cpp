#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A text as its JSON string: printable ASCII without quote or backslash is
// the string as it stands; anything else goes through the JSON text writer.
class JsonString {
public:
    // A text that needs no escaping is only looked at: it must stay as it is
    // until Put.
    void Set(std::string_view text)
    {
        const bool plain = dto::PlainTextLength(text) == text.size();
        escaped_.clear();
        if (plain) {
            plain_ = text;
            size_ = text.size() + 2;
        } else {
            dto::WriteText(text, escaped_);
            plain_ = {};
            size_ = escaped_.size();
        }
    }
    std::size_t Size() const { return size_; }
    char* Put(char* at) const
    {
        if (!escaped_.empty()) {
            std::memcpy(at, escaped_.data(), escaped_.size());
            return at + escaped_.size();
        }
        *at++ = '"';
        // An empty view of a row's text may point nowhere at all.
        if (!plain_.empty()) {
            std::memcpy(at, plain_.data(), plain_.size());
            at += plain_.size();
        }
        *at++ = '"';
        return at;
    }

private:
    std::string_view plain_;
    std::string escaped_;
    std::size_t size_ = 2;
};

char* Put(char* at, std::string_view text)
{
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// The longest integer text: "-9223372036854775808".
constexpr std::size_t kIntegerRoom = 20;

char* PutInteger(char* at, std::int64_t value)
{
    return std::to_chars(at, at + kIntegerRoom, value).ptr;
}

// The page is written as JSON straight from the rows the store reads: the text
// a ReportEntries object of the same entries gives, without building one. Each
// entry is measured first and then written into its room at once: a page of
// 500 is some 14,000 small pieces. Everything it needs of the main loop is
// taken when it is made, so a long answer can be written on another thread.
class PageWriter {
public:
    PageWriter(std::string zone, Settings::DateTimeWriter dates, bool showNames, std::uint32_t limit) :
        zone_(std::move(zone)), dates_(std::move(dates)), showNames_(showNames)
    {
        fixedRoom_ = kNext.size() + kTime.size() + kLocaltime.size() + zone_.size() + kFirstName.size() +
                     kLastName.size() + kUniqueName.size() + kUserType.size() + kMessage.size() +
                     kParameterType.size() + kParameter.size() + 1 + 5 * kIntegerRoom;
        json_.reserve(PageRoom(limit));
        json_ += R"({"entries":[)";
        if (!showNames_) {
            firstName_.Set("");
            lastName_.Set("");
            uniqueName_.Set("");
        }
    }

    void Add(const report::IReportStore::EntryView& entry)
    {
        localtime_.clear();
        dates_.Append(entry.time, localtime_);
        local_.Set(localtime_);
        if (showNames_) {
            firstName_.Set(entry.userFirstName);
            lastName_.Set(entry.userLastName);
            uniqueName_.Set(entry.uniqueName);
        }
        message_.Set(entry.message);
        if (entry.category == report::IReportStore::kCategorySampling && !entry.parameter.empty()) {
            summary_ = SamplingSummary(std::string(entry.parameter)).ToString();
            parameter_.Set(summary_);
        } else {
            parameter_.Set(entry.parameter);
        }
        const std::size_t used = json_.size();
        json_.resize(used + fixedRoom_ + local_.Size() + firstName_.Size() + lastName_.Size() + uniqueName_.Size() +
                     message_.Size() + parameter_.Size());
        char* at = Put(json_.data() + used, first_ ? kFirst : kNext);
        first_ = false;
        at = PutInteger(at, entry.id);
        at = Put(at, kTime);
        at = PutInteger(at, entry.time);
        at = local_.Put(Put(at, kLocaltime));
        at = Put(at, zone_);
        at = PutInteger(at, entry.category);
        at = firstName_.Put(Put(at, kFirstName));
        at = lastName_.Put(Put(at, kLastName));
        at = uniqueName_.Put(Put(at, kUniqueName));
        at = PutInteger(Put(at, kUserType), entry.userType);
        at = message_.Put(Put(at, kMessage));
        at = PutInteger(Put(at, kParameterType), entry.parameterType);
        at = parameter_.Put(Put(at, kParameter));
        *at++ = '}';
        json_.resize(static_cast<std::size_t>(at - json_.data()));
    }

    std::string Finish()
    {
        Close();
        return std::move(json_);
    }

    // The text written so far (a part of a long answer is taken from it).
    std::string& Text() { return json_; }
    // Ends the list: nothing is added after.
    void Close() { json_ += "]}"; }

private:
    static constexpr std::string_view kFirst = R"({"id":)";
    static constexpr std::string_view kNext = R"(,{"id":)";
    static constexpr std::string_view kTime = R"(,"time":)";
    static constexpr std::string_view kLocaltime = R"(,"localtime":)";
    static constexpr std::string_view kFirstName = R"(,"userFirstName":)";
    static constexpr std::string_view kLastName = R"(,"userLastName":)";
    static constexpr std::string_view kUniqueName = R"(,"uniqueUserName":)";
    static constexpr std::string_view kUserType = R"(,"userType":)";
    static constexpr std::string_view kMessage = R"(,"message":)";
    static constexpr std::string_view kParameterType = R"(,"parameterType":)";
    static constexpr std::string_view kParameter = R"(,"stringParameter":)";

    std::string zone_;
    Settings::DateTimeWriter dates_;
    bool showNames_;
    std::size_t fixedRoom_ = 0;
    std::string json_;
    std::string localtime_;
    std::string summary_;
    JsonString local_;
    JsonString firstName_;
    JsonString lastName_;
    JsonString uniqueName_;
    JsonString message_;
    JsonString parameter_;
    bool first_ = true;
};

// Answers of more rows than this are read and written off the main loop.
constexpr std::uint32_t kMostRowsOnLoop = 2000;
// Rows read under one hold of the store's lock: the main loop's own audit
// writes wait for at most this many.
constexpr std::size_t kRowsPerRead = 1000;

// The rows of a long answer in steps, newest first as one read gives them:
// after the first step (which skips the offset) each step reads the rows below
// the last id, so rows written meanwhile do not shift the steps.
void ReadInSteps(report::IReportStore& store, const report::IReportStore::Filter& filter, std::uint32_t limit,
                 std::uint32_t offset, PageWriter& page)
{
    std::size_t left = limit == 0 ? std::numeric_limits<std::size_t>::max() : limit;
    std::vector<report::IReportStore::Entry> rows;
    std::optional<std::int64_t> lastId;
    while (left > 0) {
        const std::size_t step = std::min(left, kRowsPerRead);
        rows.clear();
        const bool read = lastId ? store.GetEntriesBefore(filter, *lastId, rows, step)
                                 : store.GetEntries(filter, rows, false, step, limit == 0 ? 0 : offset);
        if (!read) {
            return;
        }
        for (const auto& row : rows) {
            page.Add(report::IReportStore::EntryView::Of(row));
        }
        if (rows.size() < step) {
            return;
        }
        left -= rows.size();
        lastId = rows.back().id;
    }
}

// The answer of a long read, made as it is sent from a snapshot of the trail:
// a first pass over the rows measures it (its length is the answer's
// Content-Length), and a second pass over the same rows writes it a part at a
// time as the client takes the parts before. The rows are the trail as it
// stood when the snapshot was taken, whatever is written or deleted
// meanwhile.
class TrailSource : public AnswerSource {
public:
    using MakeWriter = std::function<std::unique_ptr<PageWriter>()>;
    TrailSource(std::unique_ptr<report::IReportStore::Snapshot> snapshot, report::IReportStore::Filter filter,
                std::uint32_t limit, std::uint32_t offset, MakeWriter makeWriter) :
        snapshot_(std::move(snapshot)),
        filter_(std::move(filter)),
        limit_(limit),
        offset_(offset),
        makeWriter_(std::move(makeWriter))
    {
    }

    // The first pass; false when the rows could not be read.
    bool Measure()
    {
        if (!snapshot_->Start(filter_, limit_, offset_)) {
            return false;
        }
        auto writer = makeWriter_();
        for (;;) {
            const auto count = snapshot_->Next(kRowsPerRead, [&writer](const auto& entry) { writer->Add(entry); });
            if (!count) {
                return false;
            }
            size_ += writer->Text().size();
            writer->Text().clear();
            if (*count < kRowsPerRead) {
                break;
            }
        }
        writer->Close();
        size_ += writer->Text().size();
        // The second pass starts here, so that its first part costs no more
        // than the others.
        writer_ = makeWriter_();
        return snapshot_->Start(filter_, limit_, offset_);
    }

    std::uint64_t Size() const override { return size_; }

    std::size_t Holds() const override
    {
        return (writer_ ? writer_->Text().capacity() : 0) + (snapshot_ ? snapshot_->Holds() : 0);
    }

    bool Next(std::string& part) override
    {
        if (!writer_) {
            return false;
        }
        auto& text = writer_->Text();
        bool last = false;
        while (text.size() < kPartBytes) {
            const auto count = snapshot_->Next(kRowsPerPartStep, [this](const auto& entry) { writer_->Add(entry); });
            if (!count) {
                return false;
            }
            if (*count < kRowsPerPartStep) {
                writer_->Close();
                last = true;
                break;
            }
        }
        made_ += text.size();
        part.swap(text);
        text.clear();
        if (last) {
            // The rows and what reads them go once the last part is made.
            writer_.reset();
            snapshot_.reset();
            return made_ == size_;
        }
        return made_ < size_;
    }

private:
    // A part about as large as the socket's queue takes at once; the rows of
    // a part are read a few at a time so that it does not grow much beyond.
    static constexpr std::size_t kPartBytes = 64 * 1024;
    static constexpr std::size_t kRowsPerPartStep = 32;

    std::unique_ptr<report::IReportStore::Snapshot> snapshot_;
    report::IReportStore::Filter filter_;
    std::uint32_t limit_;
    std::uint32_t offset_;
    MakeWriter makeWriter_;
    std::unique_ptr<PageWriter> writer_;
    std::uint64_t size_ = 0;
    std::uint64_t made_ = 0;
};

OutgoingResponsePtr FilterReport(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<ReportFilter>();
    const auto filter = FilterOf(body);
    if (auto refusal = CheckReader(*components, request)) {
        return refusal;
    }
    // A count is never cut to fit: -1 or 2^32 taken as 0 would read the
    // whole trail for a client that asked for something else.
    const auto inRange = [](const std::optional<std::int64_t>& value) {
        return !value || (*value >= 0 && *value <= std::numeric_limits<std::uint32_t>::max());
    };
    if (!inRange(body.limit) || !inRange(body.offset)) {
        return Response::Text(400, "ErrMsg:limit and offset must lie between 0 and 4294967295");
    }
    const auto limit = static_cast<std::uint32_t>(body.limit.value_or(0));
    const auto offset = static_cast<std::uint32_t>(body.offset.value_or(0));
    const auto settings = components->GetSettings();
    std::string zone = R"(,"timezone":)";
    dto::WriteText(settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone"), zone);
    zone += R"(,"category":)";
    const bool showNames = BaseApi::CheckAccessRights(kAdministrators, components, request.session) == nullptr;
    const auto store = components->GetReportStore();
    if (limit == 0 || limit > kMostRowsOnLoop) {
        // A whole trail takes seconds to read: the screen goes on meanwhile.
        // Its answer is made as it is sent, from a snapshot of the trail
        // taken now.
        if (auto snapshot = store->OpenSnapshot()) {
            auto source = std::make_shared<TrailSource>(
                std::move(snapshot), filter, limit, offset,
                [zone, dates = settings->GetLocalizedDateTimeWriter(), showNames] {
                    return std::make_unique<PageWriter>(zone, dates, showNames, 1);
                });
            return Response::OffLoop([source]() -> MainLoopStep {
                const bool measured = source->Measure();
                return [source, measured](core::AppComponents*) {
                    if (!measured) {
                        return Response::Text(500, "ErrMsg:Failed to fetch report");
                    }
                    return Response::Streamed(source, "application/json");
                };
            });
        }
        auto page = std::make_shared<PageWriter>(std::move(zone), settings->GetLocalizedDateTimeWriter(), showNames,
                                                 limit);
        return Response::OffLoop([store, filter, limit, offset, page]() -> MainLoopStep {
            ReadInSteps(*store, filter, limit, offset, *page);
            auto json = std::make_shared<std::string>(page->Finish());
            return [json](core::AppComponents*) { return Response::Json(200, std::move(*json)); };
        });
    }
    PageWriter page(std::move(zone), settings->GetLocalizedDateTimeWriter(), showNames, limit);
    store->VisitEntryViews(filter, false, limit, offset,
                           [&page](const report::IReportStore::EntryView& entry) { page.Add(entry); });
    return Response::Json(200, page.Finish());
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
        settings(components.GetSettings()),
        exporter(keys.get(), store.get(), samplings.get(), settings.get(), locator, administrator),
        directory(locator.get())
    {
    }

    std::shared_ptr<settings::DeviceKeys> keys;
    std::shared_ptr<report::IReportStore> store;
    std::shared_ptr<ISamplingArchive> samplings;
    // The export may outlive the teardown's wait for it: it keeps what it reads.
    std::shared_ptr<Settings> settings;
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
    // The program's end stops the export at its next page.
    auto askToEnd = [weak = std::weak_ptr(job)] {
        if (const auto asked = weak.lock()) {
            asked->exporter.AskToEnd();
        }
    };
    // A long trail takes seconds to write, sign and pack: the instrument's
    // screen and sampling go on meanwhile.
    return Response::OffLoop([job]() -> MainLoopStep {
        const std::string archive = job->directory.Path() + "/korvan-report-export.zip";
        const auto code =
            job->directory.Path().empty() ? report::ReportExporter::kErrorWrite : job->exporter.WriteArchive(archive);
        // The archive is sent from its file as the client takes it: the file
        // is opened now and its name goes here rather than when the job ends
        // on the main loop.
        std::shared_ptr<AnswerSource> bytes;
        if (code == kesto::kNoError) {
            bytes = FileSource(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        }
        std::error_code ignored;
        std::filesystem::remove(archive, ignored);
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
            return Response::Streamed(std::move(bytes), "application/zip");
        };
    }, std::move(askToEnd));
}

OutgoingResponsePtr DeleteReport(core::AppComponents* components, const Request&)
{
    if (components->GetAppController()->IsBusyForReports()) {
        return Response::Text(429, "ErrMsg:Failed to delete report. Instrument is busy");
    }
    const auto store = components->GetReportStore();
    // A trail that could not be emptied is no success. The entry telling of
    // the deletion commits with it.
    if (!store->ReplaceAllEntries(report::IReportStore::kCategoryTechnical, "Audit trail deleted")) {
        return Response::Text(500, "ErrMsg:Failed to delete report");
    }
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
    filter.doc.description = "Each request is filtered by its own body alone: without userTypes it gives entries of "
                             "every user type, whatever an earlier request asked for.";
    filter.body = JsonBody<ReportFilter>("filter");
    filter.body.beforeAuth = true;
    filter.doc.responses = {{200, "application/json", "ReportEntries"},
                            {401, "text/plain", "String"},
                            {500, "text/plain", "String", "the audit trail could not be read"},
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
