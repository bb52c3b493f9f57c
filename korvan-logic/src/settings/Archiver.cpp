#include "korvan-logic/settings/Archiver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <json/writer.h>

#include "kesto-utils/ChildProcesses.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/IFileRepository.h"
#include "korvan-logic/IJsonFileFactory.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/IUserManager.h"
#include "settings/ArchiverWork.h"
#include "settings/UnreadOldValues.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;

using archiver::kSettingsFile;
using archiver::kVersionsFile;
constexpr char kComponentsFile[] = "instrument-components.json";
constexpr char kReportDatabase[] = "korvan-report.sqlite";
using archiver::kLocalUserList;
constexpr int kCategoryTechnical = 5;
constexpr std::size_t kSamplingsPerPage = 100;
// A stick backup whose sync failed: the backup state's own failure.
constexpr kesto::ErrorCode kErrorStickSync = static_cast<kesto::ErrorCode>(-35104);

std::optional<kesto::Binary> FromHex(const std::string& text)
{
    if (text.size() != 64) {
        return std::nullopt;
    }
    kesto::Binary bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// "sampling_" + position (at least three digits) + "_" + start time in UTC, without extension.
std::string SamplingFileName(std::size_t index, kesto::DateTime start)
{
    char number[24];
    std::snprintf(number, sizeof number, "%03zu", index);
    return "sampling_" + std::string(number) + "_" + kesto::DateTimeToUtcFileNameString(start);
}

// The file a JSON file of the factory reads or writes; empty when it has none.
std::string PathOf(kesto::JsonFile& file)
{
    const std::string name = file.GetName();
    return name.empty() ? std::string() : file.GetPath() + "/" + name;
}

// The text a JSON file of the instrument holds for value.
std::string JsonText(const Json::Value& value)
{
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

// The largest instrument file a dump copies; the files are a few kilobytes.
constexpr std::size_t kMaxStoredFileSize = 16 * 1024 * 1024;

// A stored file's bytes, read through no link: a link planted among the
// configuration files would carry the file it points to into a signed archive.
std::optional<std::string> ReadStoredFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LOG(ERROR) << "Cannot read " << path << " for the archive: " << std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    struct stat status {};
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<std::size_t>(status.st_size) <= kMaxStoredFileSize;
    char buffer[16384];
    while (ok) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        ok = bytes.size() <= kMaxStoredFileSize;
    }
    close(fd);
    if (!ok) {
        LOG(ERROR) << "Refused to archive " << path << ": not a regular file of a sensible size";
        return std::nullopt;
    }
    return bytes;
}

// A new file only the owner may read, holding exactly bytes.
bool WritePrivateFile(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    return close(fd) == 0 && written == bytes.size();
}

}  // namespace

// What one archive holds, read on the main loop, and where it goes.
struct Archiver::Plan {
    std::string path;
    std::unique_ptr<WorkDirectory> work;
    // Member name and bytes, in archive order.
    std::vector<std::pair<std::string, std::string>> members;
    bool sign = true;
    std::shared_ptr<settings::DeviceKeys> keys;
    // The destination lies on a memory stick: builds a crash left there
    // unfinished are removed first, and a file already under the destination's
    // name is kept and the archive refused. Backups there are named by the local
    // time to the second, so such a file is an earlier backup (a clock set back,
    // the autumn hour): a record that cannot be taken again, while this one can
    // a second later. Elsewhere (the application's own download folder) the
    // finished archive replaces the file of the same name.
    bool onStick = false;
};

// One thread that packs and signs archives, one after the other. Completions
// come back on the main loop through a pipe the loop watches; the ones still
// waiting when the writer goes are dropped, and a job that has not begun by
// then never runs.
//
// The program's end asks the job under way to end: the program it waits for
// ("zip" on a memory stick that stopped answering) is killed, and the archive
// it built goes with its private directory, never reaching its real name. The
// writer's end waits for the thread at most the exit's bound and otherwise
// leaves it to the end of the process: the thread holds everything it uses.
class Archiver::Writer {
public:
    explicit Writer(const std::shared_ptr<kesto::IMainloop>& mainloop) : state_(std::make_shared<State>())
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            LOG(ERROR) << "Unable to create the archive writer's pipe: " << std::strerror(errno);
            return;
        }
        state_->wakeRead = fds[0];
        state_->wakeWrite = fds[1];
        wakeTask_ = mainloop->CreateFileDescriptorTask(
            [this](Glib::IOCondition) {
                char buffer[64];
                while (read(state_->wakeRead, buffer, sizeof buffer) > 0) {
                }
                RunCompletions();
                return true;
            },
            state_->wakeRead);
        thread_ = std::thread([state = state_] { Loop(*state); });
    }
    ~Writer()
    {
        wakeTask_.reset();
        // What waits goes here, on the main loop, with what it holds.
        std::deque<Job> jobs;
        std::vector<std::function<void()>> done;
        std::function<void()> current;
        {
            const std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            jobs.swap(state_->jobs);
            done.swap(state_->done);
            current = std::move(state_->currentCompletion);
        }
        state_->children->End();
        state_->wake.notify_all();
        if (!thread_.joinable()) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        // The program's exit may have waited for its job already, for as
        // long; a thread between jobs ends at once.
        const auto wait = kesto::OffLoopWorks::Program().ExitWaited() && state_->busy ? std::chrono::milliseconds(0)
                                                                                        : kesto::OffLoopWorks::kExitWait;
        if (state_->ended.wait_for(lock, wait, [this] { return state_->finished; })) {
            lock.unlock();
            thread_.join();
        } else {
            lock.unlock();
            thread_.detach();
            LOG(WARNING) << "The archive writer did not end within " << kesto::OffLoopWorks::kExitWait.count()
                         << " ms: it is left running and the exit goes on";
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool IsRunning() const { return thread_.joinable(); }

    // The completion records the work for whoever asked for it: it runs in
    // their context, since by then their login may have ended or another begun.
    void Submit(std::function<void()> job, std::function<void()> completion)
    {
        if (auto context = kesto::TaskContext::ForPostedTask()) {
            completion = [context = std::move(context), inner = std::move(completion)] {
                const kesto::TaskContext::Scope scope(context);
                inner();
            };
        }
        {
            const std::lock_guard lock(state_->mutex);
            state_->jobs.emplace_back(std::move(job), std::move(completion));
        }
        state_->wake.notify_one();
    }

private:
    using Job = std::pair<std::function<void()>, std::function<void()>>;

    // What the thread shares with the writer; the thread's own once the
    // writer has left it running.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<Job> jobs;
        std::vector<std::function<void()>> done;
        // The completion of the job under way, held here so that the writer's
        // end drops it on the main loop.
        std::function<void()> currentCompletion;
        bool stopping = false;
        // A job runs.
        bool busy = false;
        bool finished = false;
        // The programs the job under way runs; ended with the writer.
        std::shared_ptr<kesto::ChildProcesses> children = std::make_shared<kesto::ChildProcesses>();
        int wakeRead = -1;
        int wakeWrite = -1;
        ~State()
        {
            for (const int fd : {wakeRead, wakeWrite}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
    };

    static void Loop(State& state)
    {
        const kesto::ChildProcesses::Scope children(state.children);
        std::unique_lock lock(state.mutex);
        while (true) {
            state.wake.wait(lock, [&state] { return state.stopping || !state.jobs.empty(); });
            if (state.stopping) {
                break;
            }
            auto job = std::move(state.jobs.front().first);
            state.currentCompletion = std::move(state.jobs.front().second);
            state.jobs.pop_front();
            state.busy = true;
            lock.unlock();
            {
                // The exit asks the job to end: nothing more starts and its
                // program is killed.
                const auto work = kesto::OffLoopWorks::Program().Begin(
                    kesto::OffLoopKind::kArchiveWriter, [&state] {
                        {
                            const std::lock_guard asked(state.mutex);
                            state.stopping = true;
                        }
                        state.children->End();
                    });
                job();
                job = nullptr;
                // Before the registration ends: the exit's teardown then
                // finds the thread between jobs, about to end.
                const std::lock_guard ended(state.mutex);
                state.busy = false;
            }
            lock.lock();
            if (state.currentCompletion) {
                state.done.push_back(std::move(state.currentCompletion));
                state.currentCompletion = nullptr;
                const char byte = 1;
                [[maybe_unused]] const auto ignored = write(state.wakeWrite, &byte, 1);
            }
        }
        state.finished = true;
        state.ended.notify_all();
    }

    void RunCompletions()
    {
        std::vector<std::function<void()>> done;
        {
            const std::lock_guard lock(state_->mutex);
            done.swap(state_->done);
        }
        for (auto& completion : done) {
            completion();
        }
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<kesto::IFileDescriptorTask> wakeTask_;
    std::thread thread_;
};

Archiver::Archiver(std::shared_ptr<Settings> settings, std::shared_ptr<VersionInfo> versionInfo,
                   std::shared_ptr<report::IReportStore> reportStore, std::shared_ptr<settings::DeviceKeys> deviceKeys,
                   std::shared_ptr<ISamplingArchive> samplingArchive,
                   std::shared_ptr<IJsonFileFactory> jsonFileFactory, std::shared_ptr<IFileRepository> fileRepository,
                   std::shared_ptr<user::ILoginService> loginService,
                   std::shared_ptr<user::IUserManager> userManager,
                   std::shared_ptr<gas::ISimpleHeadController> headController,
                   std::shared_ptr<kesto::IMainloop> mainloop) :
    versionInfo_(std::move(versionInfo)),
    settings_(std::move(settings)),
    reportStore_(std::move(reportStore)),
    deviceKeys_(std::move(deviceKeys)),
    samplingArchive_(std::move(samplingArchive)),
    jsonFileFactory_(std::move(jsonFileFactory)),
    fileRepository_(std::move(fileRepository)),
    loginService_(std::move(loginService)),
    userManager_(std::move(userManager)),
    headController_(std::move(headController)),
    mainloop_(std::move(mainloop))
{
}

Archiver::~Archiver()
{
    // A head answer that arrives later must find no dump to continue.
    ++dumpNumber_;
    *alive_ = false;
    writer_.reset();
    // A mark whose end has not run yet would mark every later change row.
    if (unreadMarkEnd_ && unreadMarkEnd_->IsActive()) {
        settings::MarkOldValuesUnread(false);
    }
}

void Archiver::WriteInBackground()
{
    if (!mainloop_ || writer_) {
        return;
    }
    auto writer = std::make_unique<Writer>(mainloop_);
    if (writer->IsRunning()) {
        writer_ = std::move(writer);
    }
}

void Archiver::SetTrustedInstrumentKeys(const std::vector<std::string>& hexKeys)
{
    trustedKeys_.clear();
    for (const std::string& text : hexKeys) {
        if (auto key = FromHex(text)) {
            trustedKeys_.push_back(std::move(*key));
        } else {
            LOG(ERROR) << "Ignored trusted instrument key that is not 64 hex digits";
        }
    }
}

std::vector<kesto::Binary> Archiver::TrustedKeys() const
{
    std::vector<kesto::Binary> keys = trustedKeys_;
    if (deviceKeys_ && deviceKeys_->IsValid()) {
        keys.push_back(deviceKeys_->GetPublicKey());
    }
    return keys;
}

bool Archiver::CurrentUserIs(int type) const
{
    if (!loginService_ || !userManager_) {
        return false;
    }
    return userManager_->IsUserOfType(loginService_->GetSessionId(), static_cast<kesto::UserType>(type));
}

void Archiver::ReportFinished(kesto::ErrorCode code)
{
    if (finished_ && !finished_.blocked()) {
        finished_(code);
    }
}

void Archiver::StartServiceDump(const std::string& path)
{
    FilesToExport files;
    files.settings = files.versions = files.components = true;
    files.ambientSensorAdjustment = files.flowSensorAdjustments = files.headConfiguration = true;
    files.flowCertificateAsFound = files.flowCertificateAsLeft = true;
    files.timeCertificateAsFound = files.timeCertificateAsLeft = true;
    StartDump(path, files, {}, kErrorServiceDumpRunning, "Service dump failed because archiver is already running");
}

void Archiver::StartUSBDump(const std::string& path, std::function<void()> completion)
{
    FilesToExport files;
    files.settings = files.versions = files.components = true;
    files.ambientSensorAdjustment = files.flowSensorAdjustments = files.headConfiguration = true;
    StartDump(path, files, std::move(completion), kErrorUsbDumpRunning,
              "USB dump failed because archiver is already running");
}

void Archiver::StartDump(const std::string& path, const FilesToExport& files, std::function<void()> completion,
                         kesto::ErrorCode busy, const char* busyText)
{
    if (state_ == kRunning) {
        LOG(ERROR) << busyText;
        ReportFinished(busy);
        return;
    }
    state_ = kRunning;
    usbCompletion_ = std::move(completion);
    dumpPath_ = path;
    filesToExport_ = files;
    const unsigned number = ++dumpNumber_;
    std::weak_ptr<bool> alive = alive_;
    // The head answers long after the dump was asked for: what the dump
    // records then is the asker's, whoever is logged in by that time.
    auto asker = kesto::TaskContext::ForPostedTask();
    // The head power refuses a request that is already queued and then never
    // answers: the dump gives up after a while instead of waiting for ever.
    if (mainloop_) {
        headTimeout_ = mainloop_->CreateTimerTask(
            [this, alive, number, asker] {
                if (!alive.expired() && number == dumpNumber_ && state_ == kRunning) {
                    LOG(ERROR) << "The head did not switch on in time for the dump";
                    const kesto::TaskContext::Scope scope(asker);
                    OnSimpleHeadTurnedOn(SimpleHeadPowerStateId::TurnedOff);
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kHeadPowerTimeout));
    }
    headController_->TurnOnSimpleHead([this, alive, number, asker = std::move(asker)](SimpleHeadPowerStateId id) {
        if (!alive.expired() && number == dumpNumber_ && state_ == kRunning) {
            const kesto::TaskContext::Scope scope(asker);
            OnSimpleHeadTurnedOn(id);
        }
    });
}

void Archiver::OnSimpleHeadTurnedOn(SimpleHeadPowerStateId id)
{
    headTimeout_.reset();
    if (id != SimpleHeadPowerStateId::Ready) {
        ReportFinished(kErrorHeadPower);
        reportStore_->WriteCode(kErrorHeadPower);
        state_ = kFinished;
        return;
    }
    // The dump stays running until its archive is written.
    ExportPlanned(dumpPath_, filesToExport_, false, static_cast<bool>(usbCompletion_), [this](kesto::ErrorCode result) {
        if (result != kesto::kNoError) {
            LOG(ERROR) << "Failed to perform export";
            ReportFinished(result);
            reportStore_->WriteCode(result);
        } else {
            LOG(INFO) << "Export file generated";
            reportStore_->Write(kCategoryTechnical, "Service files exported");
            if (usbCompletion_) {
                usbCompletion_();
            }
        }
        state_ = kFinished;
    });
}

std::shared_ptr<Archiver::Plan> Archiver::MakePlan(const std::string& path, const FilesToExport& files,
                                                   kesto::ErrorCode* error, bool approvedSide)
{
    // Nothing under path is removed: the finished archive takes its place in
    // one rename, so a kill or a full medium leaves the old file as it was.
    auto plan = std::make_shared<Plan>();
    plan->path = path;
    plan->keys = deviceKeys_;
    plan->work = std::make_unique<WorkDirectory>(*fileRepository_);
    if (!plan->work->IsValid()) {
        LOG(ERROR) << "unable to get temporary directory for the export";
        *error = kErrorAddFile;
        return nullptr;
    }
    // Members carry bare names; a stored file under another name would not be
    // the member the reader expects.
    auto stored = [this, &plan](const char* name) {
        const auto file = jsonFileFactory_->GetJsonFile(name, false);
        const std::string where = file ? PathOf(*file) : std::string();
        auto bytes = where.empty() || fs::path(where).filename() != name ? std::nullopt : ReadStoredFile(where);
        if (!bytes) {
            reportStore_->WriteCodeWithParameter(kErrorAddFile, name);
            return false;
        }
        plan->members.emplace_back(name, std::move(*bytes));
        return true;
    };
    if (files.settings && !stored(kSettingsFile)) {
        *error = kErrorAddFile;
        return nullptr;
    }
    if (files.settings && approvedSide) {
        // A twin that was never written has nothing waiting; one that cannot
        // be read leaves the backup with the values alone.
        const auto twin = jsonFileFactory_->GetJsonFile(archiver::kSettingsValidationFile, false);
        const std::string where = twin ? PathOf(*twin) : std::string();
        struct stat status {};
        const bool absent = where.empty() || (lstat(where.c_str(), &status) != 0 && errno == ENOENT);
        const auto bytes = absent ? std::nullopt : ReadStoredFile(where);
        if (absent || bytes) {
            plan->members.back().second = archiver::WithApprovedSide(plan->members.back().second, bytes);
        }
    }
    if (files.versions) {
        plan->members.emplace_back(kVersionsFile, JsonText(versionInfo_->GetJson()));
    }
    if (files.components && !stored(kComponentsFile)) {
        *error = kErrorAddFile;
        return nullptr;
    }
    if (files.localUserList && CurrentUserIs(static_cast<int>(kesto::UserType::kUserAdmin)) &&
        !stored(kLocalUserList)) {
        *error = kErrorAddFile;
        return nullptr;
    }
    std::vector<std::pair<std::string, Json::Value>> head;
    if (const kesto::ErrorCode result = CollectHeadData(files, head); result != kesto::kNoError) {
        *error = result;
        return nullptr;
    }
    for (const auto& [name, value] : head) {
        plan->members.emplace_back(name, JsonText(value));
    }
    return plan;
}

kesto::ErrorCode Archiver::WritePlan(Plan& plan)
{
    // The staging files go however the build ends; a build that fails never
    // reached the destination's name, so what is there stays.
    struct Finish {
        Plan& plan;
        ~Finish() { plan.work.reset(); }
    } finish{plan};
    std::vector<std::string> files;
    for (const auto& [name, bytes] : plan.members) {
        const std::string file = *plan.work / name;
        if (!WritePrivateFile(file, bytes)) {
            LOG(ERROR) << "Failed to stage " << name << " for the archive";
            return kErrorAddFile;
        }
        files.push_back(file);
    }
    if (plan.onStick) {
        settings::ArchiveBuild::RemoveUnfinished(fs::path(plan.path).parent_path().string());
        // Said before the work; the rename refuses it again should one appear meanwhile.
        struct stat existing {};
        if (lstat(plan.path.c_str(), &existing) == 0) {
            LOG(ERROR) << "Kept " << plan.path << ", already on the memory stick: the new backup is refused";
            return kErrorAddFile;
        }
    }
    // Built beside its destination and renamed there once signed: a crash
    // never leaves a partial or unsigned archive under the destination's name.
    settings::ArchiveBuild build(plan.path);
    if (!build.IsValid()) {
        return kErrorAddFile;
    }
    const settings::SignedArchive archive(build.Path(), plan.work->Path(), settings::SignedArchive::kDefaultContentLimit);
    if (!files.empty() && !archive.CopyFilesToArchive(files)) {
        return kErrorAddFile;
    }
    if (plan.sign && (!plan.keys || !archive.CreateAndAddSignature(*plan.keys))) {
        return kErrorSignature;
    }
    if (!build.Commit(!plan.onStick)) {
        return kErrorAddFile;
    }
    // The stick may be pulled once the backup is told done: everything on it
    // reaches it first. Here, off the loop, where the exit can end it.
    if (plan.onStick && kesto::SystemCommandHelper::ExecArgs({"sync"}) != 0) {
        LOG(ERROR) << "Unable to sync file systems";
        return kErrorStickSync;
    }
    return kesto::kNoError;
}

void Archiver::ExportPlanned(const std::string& path, const FilesToExport& files, bool writeInline, Done done)
{
    ExportPlanned(path, files, writeInline, false, std::move(done));
}

void Archiver::ExportPlanned(const std::string& path, const FilesToExport& files, bool writeInline, bool onStick,
                             Done done, bool approvedSide)
{
    kesto::ErrorCode error = kErrorAddFile;
    const auto plan = MakePlan(path, files, &error, approvedSide);
    if (!plan) {
        done(error);
        return;
    }
    plan->onStick = onStick;
    auto report = [this, done = std::move(done)](kesto::ErrorCode result) {
        if (result == kErrorAddFile) {
            reportStore_->WriteCode(kErrorAddFile);
        } else if (result == kErrorSignature) {
            reportStore_->WriteCode(kErrorSignature);
        }
        done(result);
    };
    if (writeInline || !writer_) {
        report(WritePlan(*plan));
        return;
    }
    auto result = std::make_shared<kesto::ErrorCode>(kErrorAddFile);
    writer_->Submit([plan, result] { *result = WritePlan(*plan); },
                    [result, report = std::move(report)] { report(*result); });
}

void Archiver::RemoveUnfinishedBuilds(const std::string& directory)
{
    if (!writer_) {
        settings::ArchiveBuild::RemoveUnfinished(directory);
        return;
    }
    writer_->Submit([directory] { settings::ArchiveBuild::RemoveUnfinished(directory); }, [] {});
}

bool Archiver::AddFile(settings::SignedArchive& archive, const std::string& file, const std::string& name)
{
    // Members carry bare names; a stored file under another name would not be
    // the member the reader expects.
    if (file.empty() || fs::path(file).filename() != name || !archive.CopyFileToArchive(file)) {
        reportStore_->WriteCodeWithParameter(kErrorAddFile, name);
        return false;
    }
    return true;
}

kesto::ErrorCode Archiver::AddJson(settings::SignedArchive& archive, const WorkDirectory& work,
                                   const std::string& name, const Json::Value& value)
{
    kesto::JsonFile file(nullptr);
    file.SetWritableFile(work / name);
    file.GetJson() = value;
    if (!file.Write()) {
        LOG(INFO) << "Failed to write JSON data to " << work.Path();
        return kErrorAddFile;
    }
    return AddFile(archive, work / name, name) ? kesto::kNoError : kErrorAddFile;
}

kesto::ErrorCode Archiver::Export(const std::string& path, const FilesToExport& files, bool sign)
{
    WorkDirectory work(*fileRepository_);
    if (!work.IsValid()) {
        LOG(ERROR) << "unable to get temporary directory for the export";
        return kErrorAddFile;
    }
    // Built beside its destination and renamed over it once complete and
    // signed: until then the file under path, if any, stays as it was.
    settings::ArchiveBuild build(path);
    if (!build.IsValid()) {
        return kErrorAddFile;
    }
    settings::SignedArchive archive(build.Path(), work.Path(), settings::SignedArchive::kDefaultContentLimit);

    auto storedFile = [this](const char* name) {
        const auto file = jsonFileFactory_->GetJsonFile(name, false);
        return file ? PathOf(*file) : std::string();
    };

    if (!CurrentUserIs(static_cast<int>(kesto::UserType::kServiceEngineer))) {
        if (files.reportDatabase && !AddFile(archive, fileRepository_->GetFilePath(kReportDatabase), kReportDatabase)) {
            return kErrorAddFile;
        }
        if (files.samplings && !AddAllSamplings(archive, work)) {
            reportStore_->WriteCode(kErrorSampleLogs);
            return kErrorSampleLogs;
        }
    }
    if (files.settings && !AddFile(archive, storedFile(kSettingsFile), kSettingsFile)) {
        return kErrorAddFile;
    }
    if (files.versions) {
        if (const kesto::ErrorCode result = AddJson(archive, work, kVersionsFile, versionInfo_->GetJson());
            result != kesto::kNoError) {
            LOG(ERROR) << "(" << kVersionsFile << ") Failed to export file";
            return result;
        }
    }
    if (files.components && !AddFile(archive, storedFile(kComponentsFile), kComponentsFile)) {
        return kErrorAddFile;
    }
    if (files.localUserList && CurrentUserIs(static_cast<int>(kesto::UserType::kUserAdmin)) &&
        !AddFile(archive, storedFile(kLocalUserList), kLocalUserList)) {
        return kErrorAddFile;
    }
    if (const kesto::ErrorCode result = AddHeadData(archive, work, files); result != kesto::kNoError) {
        return result;
    }
    if (sign && !archive.CreateAndAddSignature(*deviceKeys_)) {
        reportStore_->WriteCode(kErrorSignature);
        return kErrorSignature;
    }
    if (!build.Commit()) {
        return kErrorAddFile;
    }
    return kesto::kNoError;
}

// One file per stored run, numbered by its position among the runs (entry ids
// are row ids with gaps). The runs are read a page at a time and each page's
// files are added with one run of "zip", which rewrites the archive each time.
bool Archiver::AddAllSamplings(settings::SignedArchive& archive, const WorkDirectory& work)
{
    const std::size_t count = samplingArchive_ ? samplingArchive_->GetSamplingCount() : 0;
    // Room for the instrument's own files and the signature beside the runs.
    constexpr std::size_t kOtherMembers = 32;
    if (count > settings::SignedArchive::kMaxMembers - kOtherMembers) {
        LOG(ERROR) << count << " sampling runs are more than one archive can hold";
        return false;
    }
    if (count == 0) {
        return true;
    }
    const std::string folder = work / "samplings";
    if (mkdir(folder.c_str(), 0700) != 0) {
        LOG(ERROR) << "unable to get temporary directory to cache the samplings!";
        return false;
    }
    bool result = true;
    for (std::size_t offset = 0; offset < count; offset += kSamplingsPerPage) {
        std::vector<SamplingSummary> page;
        if (!samplingArchive_->GetSamplings(page, true, kSamplingsPerPage, offset)) {
            LOG(ERROR) << "Failed to read the sampling runs from " << offset;
            result = false;
            break;
        }
        std::vector<std::string> written;
        for (std::size_t i = 0; i < page.size() && offset + i < count; ++i) {
            try {
                const std::string base = folder + "/" + SamplingFileName(offset + i, page[i].startTime);
                const auto [exported, file] = ExportSamplingSummaryToXmlFile(page[i], *settings_, base);
                if (exported) {
                    LOG(TRACE) << "Export sampling summary: " << file;
                    written.push_back(file);
                } else {
                    result = false;
                }
            } catch (const std::exception& error) {
                LOG(ERROR) << "Failed to export sampling summary: " << error.what();
                result = false;
            }
        }
        result = archive.CopyFilesToArchive(written) && result;
        for (const auto& file : written) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        if (page.size() < kSamplingsPerPage) {
            break;
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return result;
}

kesto::ErrorCode Archiver::AddHeadData(settings::SignedArchive& archive, const WorkDirectory& work,
                                       const FilesToExport& files)
{
    std::vector<std::pair<std::string, Json::Value>> head;
    if (const kesto::ErrorCode result = CollectHeadData(files, head); result != kesto::kNoError) {
        return result;
    }
    for (const auto& [name, value] : head) {
        if (const kesto::ErrorCode result = AddJson(archive, work, name, value); result != kesto::kNoError) {
            return result;
        }
    }
    return kesto::kNoError;
}

}  // namespace korvan
