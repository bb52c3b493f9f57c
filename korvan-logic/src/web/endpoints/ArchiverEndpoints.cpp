#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kesto-utils/Log.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/RefusalLog.h"
#include "kesto-utils/SignedXMLVerifier.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/util/XMLStylingInfo.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"

namespace korvan::web {
namespace {

const std::set<kesto::UserType> kServiceUsers = {kesto::UserType::kServiceEngineer, kesto::UserType::kSysAdmin};
const std::set<kesto::UserType> kUserAdmin = {kesto::UserType::kUserAdmin};
// Backups and user lists are a few kilobytes; the cap leaves room for large sites.
constexpr std::size_t kArchiveUploadLimit = 4 * 1024 * 1024;
// Exported reports carry the whole audit trail.
constexpr std::size_t kSignedFileUploadLimit = 32 * 1024 * 1024;
// Callers whose announced file kind is remembered at once; the oldest goes first.
constexpr std::size_t kMaxAnnouncedKinds = 64;
constexpr char kServiceDumpName[] = "service-dump.zip";

bool IsBusy(core::AppComponents* components)
{
    const auto controller = components->GetAppController();
    return controller && controller->IsBusy();
}

void ReportError(core::AppComponents* components, kesto::ErrorCode code)
{
    if (const auto controller = components->GetAppController()) {
        controller->OnError(code);
    }
}

// A directory of one download, only the owner may enter; removed with what is in it.
class DownloadDirectory {
public:
    explicit DownloadDirectory(IFileLocator* locator)
    {
        const auto base = locator ? locator->GetTemporaryPath("web-downloads") : std::nullopt;
        if (base) {
            std::string pattern = *base + "download-XXXXXX";
            if (mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
            }
        }
    }
    ~DownloadDirectory()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    DownloadDirectory(const DownloadDirectory&) = delete;
    DownloadDirectory& operator=(const DownloadDirectory&) = delete;

    bool IsValid() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The file kind a caller announced for its next signature check: the text
// after the last ".", lower-cased; empty without one.
std::string FileKind(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return {};
    }
    std::string kind = name.substr(dot + 1);
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kind;
}

// What the two signature-check routes share: the kind each caller announced,
// kept per caller address and used by that caller's next check only. Read and
// written by works only, so on the main loop.
struct AnnouncedKinds {
    std::map<std::string, std::pair<unsigned long, std::string>> byCaller;
    unsigned long next = 0;

    void Set(const std::string& caller, std::string kind)
    {
        if (byCaller.size() >= kMaxAnnouncedKinds && !byCaller.count(caller)) {
            const auto oldest = std::min_element(byCaller.begin(), byCaller.end(), [](const auto& a, const auto& b) {
                return a.second.first < b.second.first;
            });
            byCaller.erase(oldest);
        }
        byCaller[caller] = {next++, std::move(kind)};
    }
    std::string Take(const std::string& caller)
    {
        const auto found = byCaller.find(caller);
        if (found == byCaller.end()) {
            return "zip";
        }
        std::string kind = std::move(found->second.second);
        byCaller.erase(found);
        return kind;
    }
};

std::vector<kesto::Binary> TrustedKeys(core::AppComponents* components)
{
    if (const auto archiver = components->GetArchiver()) {
        return archiver->GetTrustedKeys();
    }
    std::vector<kesto::Binary> keys;
    if (const auto own = components->GetDeviceKeys(); own && own->IsValid()) {
        keys.push_back(own->GetPublicKey());
    }
    return keys;
}

OutgoingResponsePtr NoArchiver()
{
    return Response::Text(503, "ErrMsg:Archiver not available");
}

// An archive's bytes, sent from its file as the client takes them: the file is
// opened now, and stays readable when its directory goes.
std::shared_ptr<AnswerSource> ArchiveSource(const std::string& path)
{
    return FileSource(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

OutgoingResponsePtr ReadAnswer(const std::string& path, const char* failure)
{
    auto bytes = ArchiveSource(path);
    if (!bytes) {
        return Response::Text(500, failure);
    }
    return Response::Streamed(std::move(bytes), "application/zip");
}

OutgoingResponsePtr StartServiceDump(IFileLocator* locator, core::AppComponents* components, const Request&)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to dump service. Instrument is busy");
    }
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    const auto folder = locator ? locator->GetTemporaryPath("web-downloads") : std::nullopt;
    if (!folder) {
        return Response::Text(500, "ErrMsg:Failed to generate ZIP file");
    }
    // A running dump goes on; the archiver refuses the second one itself.
    // Otherwise the last dump's download goes first: a new dump that fails
    // keeps what is under its name, and the download must not hand that out
    // as the new one.
    if (archiver->GetState() != Archiver::kRunning) {
        std::error_code ignored;
        std::filesystem::remove(*folder + kServiceDumpName, ignored);
    }
    archiver->StartServiceDump(*folder + kServiceDumpName);
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetServiceDumpProgress(core::AppComponents* components, const Request&)
{
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    ServiceDumpProgress answer;
    answer.status = archiver->GetState();
    return JsonAnswer(answer);
}

OutgoingResponsePtr DownloadServiceDump(IFileLocator* locator, core::AppComponents* components, const Request&)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to dump service. Instrument is busy");
    }
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    if (archiver->GetState() != Archiver::kFinished) {
        return Response::Text(500, "ErrMsg:Service dump was not finished");
    }
    const auto folder = locator ? locator->GetTemporaryPath("web-downloads") : std::nullopt;
    // A dump that failed left no archive: that is said, not handed out empty.
    auto answer = ReadAnswer(folder ? *folder + kServiceDumpName : std::string(), "ErrMsg:Service dump failed");
    archiver->ResetState();
    return answer;
}

// The archiver's answer to one export as the request's work waits for it: the
// writer's completion, or the program's end, whichever comes first. The
// completion comes through the main loop, which has stopped by the time the
// exit asks the work to end; an archiver that goes without answering answers
// a failure.
class ExportOutcome {
public:
    void Set(kesto::ErrorCode code)
    {
        {
            const std::lock_guard lock(mutex_);
            if (code_) {
                return;
            }
            code_ = code;
        }
        changed_.notify_all();
    }
    kesto::ErrorCode Wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return code_.has_value(); });
        return *code_;
    }
    // The archiver's completion: the code it is called with, a failure when
    // it is dropped uncalled.
    static Archiver::Done Completion(const std::shared_ptr<ExportOutcome>& outcome)
    {
        class Unanswered {
        public:
            explicit Unanswered(std::shared_ptr<ExportOutcome> outcome) : outcome_(std::move(outcome)) {}
            ~Unanswered() { outcome_->Set(Archiver::kErrorAddFile); }
            Unanswered(const Unanswered&) = delete;
            Unanswered& operator=(const Unanswered&) = delete;
            void Answer(kesto::ErrorCode code) { outcome_->Set(code); }

        private:
            std::shared_ptr<ExportOutcome> outcome_;
        };
        return [unanswered = std::make_shared<Unanswered>(outcome)](kesto::ErrorCode code) {
            unanswered->Answer(code);
        };
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<kesto::ErrorCode> code_;
};

// The archiver reads what the archive holds now and packs and signs it on its
// writer thread; the request waits for that off the main loop and answers with
// the archive's bytes, or the refusal, back on the loop. Nothing of it stays
// behind. The program's end ends the wait at once (the writer is asked to end
// too): the completion would come through the main loop, which has stopped.
OutgoingResponsePtr ExportAnswer(IFileLocator* locator, core::AppComponents* components, const char* name,
                                 void (Archiver::*exporter)(const std::string&, Archiver::Done),
                                 std::function<OutgoingResponsePtr(kesto::ErrorCode)> refusal)
{
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    auto directory = std::make_shared<DownloadDirectory>(locator);
    if (!directory->IsValid()) {
        ReportError(components, Archiver::kErrorAddFile);
        return refusal(Archiver::kErrorAddFile);
    }
    const std::string path = directory->File(name);
    auto outcome = std::make_shared<ExportOutcome>();
    ((*archiver).*exporter)(path, ExportOutcome::Completion(outcome));
    auto askToEnd = [outcome] { outcome->Set(Archiver::kErrorAddFile); };
    return Response::OffLoop([outcome, directory, path, refusal = std::move(refusal)]() -> MainLoopStep {
        const kesto::ErrorCode code = outcome->Wait();
        std::shared_ptr<AnswerSource> bytes;
        if (code == kesto::kNoError) {
            bytes = ArchiveSource(path);
        }
        return [directory, code, bytes = std::move(bytes), refusal](core::AppComponents* loopComponents) mutable {
            if (code != kesto::kNoError) {
                ReportError(loopComponents, code);
                return refusal(code);
            }
            if (!bytes) {
                return Response::Text(500, "ErrMsg:Failed to generate ZIP file");
            }
            return Response::Streamed(std::move(bytes), "application/zip");
        };
    }, std::move(askToEnd));
}

OutgoingResponsePtr GetBackup(IFileLocator* locator, core::AppComponents* components, const Request&)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to backup archive. Instrument is busy");
    }
    return ExportAnswer(locator, components, "settings-backup.zip", &Archiver::ExportSettings,
                        [](kesto::ErrorCode) { return Response::Text(500, "ErrMsg:Failed to generate ZIP file"); });
}

OutgoingResponsePtr PrepareRestore(core::AppComponents* components, const Request& request)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to prepare restore. Instrument is busy");
    }
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    const auto [code, state] = archiver->PrepareRestore(request.bodyFile);
    if (code != kesto::kNoError) {
        ReportError(components, code);
        return CodeAnswer(500, code);
    }
    RestoreCheckResult answer;
    answer.result = static_cast<std::int32_t>(state);
    return JsonAnswer(answer);
}

OutgoingResponsePtr Restore(core::AppComponents* components, const Request& request)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to restore archive. Instrument is busy");
    }
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    const auto users = components->GetUserManager();
    const auto name = users && request.session.id ? users->GetUniqueName(*request.session.id) : std::nullopt;
    if (const kesto::ErrorCode code = archiver->Restore(name.value_or("")); code != kesto::kNoError) {
        ReportError(components, code);
        return CodeAnswer(500, code);
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetLocalUserList(IFileLocator* locator, core::AppComponents* components, const Request&)
{
    return ExportAnswer(locator, components, "local-user-list.zip", &Archiver::ExportLocalUserList,
                        [](kesto::ErrorCode code) { return CodeAnswer(400, code); });
}

OutgoingResponsePtr SetLocalUserList(core::AppComponents* components, const Request& request)
{
    const auto archiver = components->GetArchiver();
    if (!archiver) {
        return NoArchiver();
    }
    if (const kesto::ErrorCode code = archiver->ImportLocalUserList(request.bodyFile); code != kesto::kNoError) {
        // The codes' own texts speak of a settings archive, or of nothing:
        // the caller sent a user list.
        if (code == Archiver::kErrorInvalidSignature) {
            return Response::Text(500, "Invalid signature for user list archive");
        }
        if (code == Archiver::kErrorMissingMember) {
            return Response::Text(500, "Failed to restore local user list and blacklist");
        }
        return CodeAnswer(500, code);
    }
    // The answer says what the restore did: in a site, records changed since
    // the export stay as they are, and an unchanged answer would hide that.
    const auto users = components->GetUserManager();
    const std::string done = users ? users->GetLastRestoreText() : std::string();
    return Response::Text(200, done.empty() ? "OK" : "OK: " + done);
}

OutgoingResponsePtr PrepareCheckSignature(AnnouncedKinds& kinds, const Request& request)
{
    const auto& body = *request.BodyObject<PrepareCheckSignatureDto>();
    if (!body.fileName) {
        return MissingMember("fileName");
    }
    std::string kind = FileKind(*body.fileName);
    if (kind != "zip" && kind != "xml") {
        kinds.Set(request.remoteAddress, "zip");
        return Response::Text(415, "ErrMsg:Fileformat not supported");
    }
    kinds.Set(request.remoteAddress, std::move(kind));
    return Response::Text(200, "OK");
}

// Checking a large signed document takes a while: it runs aside, where it
// holds up neither the main loop nor the web works behind it (it reads only
// the uploaded file and what the loop settled first: the kind and the keys).
// Checking a signed file of 32 MiB takes a core for a while, and anybody may
// ask: one check runs at a time, and a further one is refused meanwhile
// rather than slowing every other request of the instrument.
constexpr int kSignatureChecksAtOnce = 1;

OutgoingResponsePtr CheckSignature(const std::shared_ptr<IFileLocator>& locator, AnnouncedKinds& kinds,
                                   const std::shared_ptr<std::atomic<int>>& checking, kesto::RefusalLog& refusals,
                                   core::AppComponents* components, const Request& request)
{
    const bool xml = kinds.Take(request.remoteAddress) == "xml";
    if (checking->fetch_add(1) >= kSignatureChecksAtOnce) {
        --*checking;
        if (const auto line = refusals.Note("Refused a signature check: another one runs", request.remoteAddress)) {
            LOG(WARNING) << *line;
        }
        return Response::Text(503, "ErrMsg:Another signature check is running. Try again later");
    }
    // The place is given back when the check's step is done with, whichever way.
    const std::shared_ptr<void> place(nullptr, [checking](void*) { --*checking; });
    // The stylesheets the instrument's own exports carry may stand beside the signed part.
    const auto view = xml && locator ? util::XMLStylingInfo::GetExportView(locator) : kesto::SignedDocumentView{};
    return Response::Aside([xml, view, trusted = TrustedKeys(components), file = request.bodyFile,
                            place]() -> OutgoingResponsePtr {
        SignatureCheckResult answer;
        answer.result = xml ? kesto::SignedXMLVerifier(file, trusted, kSignedFileUploadLimit, view).IsSignatureValid()
                            : settings::SignedArchive(file).IsSignatureValid(trusted);
        return JsonAnswer(answer);
    });
}

Endpoint Row(Method method, std::string path, std::string name, std::string summary,
             const std::set<kesto::UserType>& types, Check check, std::vector<DocResponse> responses)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.check = check;
    row.userTypes = types;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    return row;
}

// An archive upload: the session is checked before a byte of it is read, and
// the bytes go to a file of the request's own, removed after its work.
Body Upload(std::size_t limit)
{
    return {"body", BodyKind::kUpload, "binary", limit};
}

}  // namespace

// Routes of the archiver, in their declared order.
EndpointList ArchiverEndpoints(const RouteContext& context)
{
    EndpointList rows;
    const std::shared_ptr<IFileLocator> locator = context.locator;
    const auto kinds = std::make_shared<AnnouncedKinds>();
    const auto checking = std::make_shared<std::atomic<int>>(0);
    const auto refusals = std::make_shared<kesto::RefusalLog>();
    const auto with = [](DocResponse first, std::initializer_list<int> statuses) {
        auto responses = TextAnswers(statuses);
        responses.insert(responses.begin(), std::move(first));
        return responses;
    };
    const DocResponse zip{200, "application/zip", "binary"};

    auto start = Row(Method::kGet, "/api/archiver/servicedump/start", "StartServiceDump", "Start the service dump.",
                     kServiceUsers, Check::kDeviceAndUserType, TextAnswers({200, 401, 429, 500, 503}));
    start.work = [locator](core::AppComponents* components, const Request& request) {
        return StartServiceDump(locator.get(), components, request);
    };
    rows.push_back(std::move(start));

    auto progress = Row(Method::kGet, "/api/archiver/servicedump/progress", "GetServiceDumpProgress",
                        "Get the progress of the service dump generation", kServiceUsers, Check::kDeviceAndUserType,
                        with({200, "application/json", "ServiceDumpProgress"}, {401, 500, 503}));
    progress.work = &GetServiceDumpProgress;
    rows.push_back(std::move(progress));

    auto download = Row(Method::kGet, "/api/archiver/servicedump/download", "DownloadServiceDump",
                        "Return the service dump file", kServiceUsers, Check::kDeviceAndUserType,
                        with(zip, {401, 429, 500, 503}));
    download.work = [locator](core::AppComponents* components, const Request& request) {
        return DownloadServiceDump(locator.get(), components, request);
    };
    rows.push_back(std::move(download));

    auto backup = Row(Method::kGet, "/api/archiver/backup", "GetBackup", "Get a device settings backup.",
                      kServiceUsers, Check::kDeviceAndUserType, with(zip, {401, 429, 500, 503}));
    backup.work = [locator](core::AppComponents* components, const Request& request) {
        return GetBackup(locator.get(), components, request);
    };
    rows.push_back(std::move(backup));

    auto prepare = Row(Method::kPost, "/api/archiver/prepare-restore", "PrepareRestore",
                       "Restore the device settings from a backed up.", kServiceUsers, Check::kAccessRights,
                       with({200, "application/json", "RestoreCheckResult"}, {401, 429, 500, 503}));
    prepare.body = Upload(kArchiveUploadLimit);
    prepare.doc.consumes = "application/zip";
    prepare.work = &PrepareRestore;
    rows.push_back(std::move(prepare));

    auto restore = Row(Method::kPost, "/api/archiver/restore", "Restore", "Restore the device settings from a back up.",
                       kServiceUsers, Check::kAccessRights, TextAnswers({200, 401, 429, 500, 503}));
    restore.work = &Restore;
    rows.push_back(std::move(restore));

    auto getList = Row(Method::kGet, "/api/archiver/local-user-list", "GetLocalUserList", "Get local user list.",
                       kUserAdmin, Check::kDeviceAndUserType, with(zip, {400, 401, 503}));
    getList.work = [locator](core::AppComponents* components, const Request& request) {
        return GetLocalUserList(locator.get(), components, request);
    };
    rows.push_back(std::move(getList));

    auto setList = Row(Method::kPost, "/api/archiver/local-user-list", "SetLocalUserList", "Set local user list.",
                       kUserAdmin, Check::kAccessRights, TextAnswers({200, 401, 500, 503}));
    setList.body = Upload(kArchiveUploadLimit);
    setList.doc.consumes = "application/zip";
    setList.work = &SetLocalUserList;
    rows.push_back(std::move(setList));

    auto announce = Row(Method::kPost, "/api/archiver/prepare-check-signature", "PrepareCheckSignature",
                        "Send file name of the file that needs to be checked", {}, Check::kDeviceOn,
                        TextAnswers({200, 415, 503}));
    announce.auth = Auth::kOpen;
    announce.body = JsonBody<PrepareCheckSignatureDto>("file_metadata");
    announce.work = [kinds](core::AppComponents*, const Request& request) {
        return PrepareCheckSignature(*kinds, request);
    };
    rows.push_back(std::move(announce));

    auto check = Row(Method::kPost, "/api/archiver/check-signature", "CheckSignature",
                     "Send the file content to be checked", {}, Check::kDeviceOn,
                     {{200, "application/json", "SignatureCheckResult"}, {503, "text/plain", "String"}});
    check.auth = Auth::kOpen;
    check.body = Upload(kSignedFileUploadLimit);
    check.doc.consumes = "application/octet-stream";
    check.work = [locator, kinds, checking, refusals](core::AppComponents* components, const Request& request) {
        return CheckSignature(locator, *kinds, checking, *refusals, components, request);
    };
    rows.push_back(std::move(check));
    return rows;
}

}  // namespace korvan::web
