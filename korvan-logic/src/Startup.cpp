#include "korvan-logic/Startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#include "kesto-utils/Allocator.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/TerminationSignals.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan {
namespace {

std::atomic<bool> gDesktopRun{false};

}  // namespace

ProgramOptions ScanProgramOptions(const std::vector<std::string>& arguments)
{
    ProgramOptions options;
    const std::size_t count = arguments.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Each test looks at the argument current at that moment: a value taken by
        // one option is itself tried against the options after it.
        const std::size_t first = i;
        if (arguments[i] == "-d" && i + 1 < count) {
            options.searchPaths.push_back(arguments[++i]);
        }
        if (arguments[i] == "-dl" && i + 1 < count) {
            options.localePaths.push_back(arguments[++i]);
        }
        if (arguments[i] == "-dr" && i + 1 < count) {
            options.resourcePaths.push_back(arguments[++i]);
        }
        // The program's name and option values are never requests.
        if (first > 0 && i == first) {
            const std::string& argument = arguments[i];
            if (argument == "-h" || argument == "--help") {
                options.help = true;
            } else if (argument == "--version") {
                options.version = true;
            } else if (argument == "--desktop") {
                options.desktop = true;
            } else {
                // Unknown, or an option given last without its value.
                options.unknown.push_back(argument);
            }
        }
    }
    return options;
}

std::string UsageText(const std::string& programName)
{
    return "Usage: " + programName + " [-d DIR]... [-dr DIR]... [-dl DIR] [--desktop] [--help] [--version]\n"
           "\n"
           "The instrument application: one window of 320x240 pixels.\n"
           "\n"
           "  -d DIR      search DIR for configuration and state files; where the\n"
           "              instrument's own /mnt/config/korvan-app does not exist, the\n"
           "              first -d directory takes its place and is the only one written\n"
           "  -dr DIR     search DIR for screens, icons and web pages\n"
           "  -dl DIR     take the message catalogues from DIR\n"
           "  --desktop   a development machine: commands that need root (Wi-Fi,\n"
           "              packet filter, clock, power) are recorded in system-commands.log\n"
           "              of the configuration directory and never run\n"
           "  -h, --help  print this text and end\n"
           "  --version   print the version and end\n"
           "\n"
           "Keys that stand for the instrument's hardware:\n"
           "  F5          power button (press and release)\n"
           "  F12         memory stick plugged in or pulled out (each press toggles)\n"
           "  typing      a barcode scanner's text; Return ends it\n"
           "  mouse       the touch screen\n";
}

ProgramOptions ScanProgramOptions(int argc, const char* const* argv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return ScanProgramOptions(arguments);
}

std::string ResolveDirectoryLink(const std::string& path)
{
    struct stat info {};
    if (path.empty() || lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return path;
    }
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return !error && FileLocator::IsPlainDirectory(real.string()) ? real.string() : path;
}

std::string FindConfigurationDirectory(const ProgramOptions& options, const StandardDirectories& directories)
{
    // Every name is resolved the same way for the lock, the locator and the
    // working directory, so they all land in the one real directory.
    if (const std::string standard = ResolveDirectoryLink(directories.configuration);
        FileLocator::IsPlainDirectory(standard)) {
        return standard;
    }
    for (const auto& path : options.searchPaths) {
        if (const std::string directory = ResolveDirectoryLink(path); FileLocator::IsPlainDirectory(directory)) {
            return directory;
        }
    }
    return {};
}

std::string ChooseConfigurationDirectory(const ProgramOptions& options, const StandardDirectories& directories)
{
    std::string chosen = FindConfigurationDirectory(options, directories);
    if (!chosen.empty() && chosen != ResolveDirectoryLink(directories.configuration)) {
        LOG(INFO) << "Development run: " << chosen << " takes the place of the configuration directory "
                  << directories.configuration;
    }
    return chosen;
}

std::optional<std::string> LockConfigurationDirectory(const std::string& directory)
{
    if (directory.empty()) {
        return std::nullopt;
    }
    const std::string path = directory + (directory.back() == '/' ? "" : "/") + "korvan-app.lock";
    // Close-on-exec: a child that outlived the program must not hold the lock.
    // Never through a link: a dangling one would make every open fail, and a
    // lock that is never taken lets a second application run beside this one.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // A read-only directory: a lock on an existing file still counts.
        fd = open(path.c_str(), O_RDONLY | kFlags);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == EACCES || error == EROFS) {
            // Nothing can be written there either.
            return std::nullopt;
        }
        return "korvan-app: the lock file " + path + " cannot be used (" +
               (error == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(error))) +
               "); remove it if no application runs on " + directory;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return "korvan-app: the lock file " + path + " is not a regular file; remove it if no application runs on " +
               directory;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        std::string holder;
        if (errno == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = pread(fd, text, sizeof text - 1, 0);
            for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
                holder += text[i];
            }
        }
        close(fd);
        return "korvan-app: the configuration directory " + directory + " is in use by " +
               (holder.empty() ? std::string("another process") : "process " + holder) +
               "; only one application may run on it";
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; a second start then names no process.
    }
    // The descriptor stays open, and with it the lock, until the process ends.
    return std::nullopt;
}

std::string WorkingDirectoryFor(const std::string& configuration, const std::string& temporaryBase)
{
    if (configuration.empty() || temporaryBase.empty()) {
        return {};
    }
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(configuration, error);
    const std::string key = error ? configuration : canonical.string();
    // FNV-1a: the same directory gives the same name in every build.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char name[40];
    std::snprintf(name, sizeof name, "korvan-app.%u.%016llx", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(hash));
    return temporaryBase + (temporaryBase.back() == '/' ? "" : "/") + name;
}

std::shared_ptr<FileLocator> CreateFileLocator(const ProgramOptions& options, const StandardDirectories& directories)
{
    const std::string configuration = ChooseConfigurationDirectory(options, directories);
    if (configuration.empty()) {
        LOG(ERROR) << "No configuration directory: " << directories.configuration
                   << " does not exist and no -d directory was given; nothing can be written";
    }
    auto locator = std::make_shared<FileLocator>(
        FileLocator::Paths{configuration, directories.temporaryBase, directories.locale});
    for (const auto& path : directories.searchPaths) {
        locator->AddSearchPath(path);
    }
    bool configurationSkipped = false;
    for (const auto& given : options.searchPaths) {
        const std::string path = ResolveDirectoryLink(given);
        if (!configurationSkipped && path == configuration) {
            configurationSkipped = true;  // already the writable search path
            continue;
        }
        locator->AddSearchPath(path);
    }
    for (const auto& path : directories.resourcePaths) {
        locator->AddResourcePath(path);
    }
    for (const auto& path : options.resourcePaths) {
        locator->AddResourcePath(path);
    }
    locator->SetLocalePath(directories.locale);
    for (const auto& path : options.localePaths) {
        locator->SetLocalePath(path);
    }
    return locator;
}

TemporaryDirectoryGuard::TemporaryDirectoryGuard(IFileLocator& locator) :
    path_(locator.GetTemporaryPath("").value_or(""))
{
}

TemporaryDirectoryGuard::~TemporaryDirectoryGuard()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string SetUpTimeZoneLink(IFileLocator& locator)
{
    const std::string path = locator.GetWritableFilePath("localtime");
    LOG(INFO) << "Filepath to change the timezone: " << path;
    kesto::SystemTime::SetLocaltimeLinkPath(path);
    return path;
}

void RollOverLogFile(const char* fileName, std::size_t size)
{
    // Runs inside the logging library: nothing here may log.
    if (fileName == nullptr || *fileName == '\0') {
        return;
    }
    const std::string backup = std::string(fileName) + ".1";
    // The library also calls this when the medium refused a write: its failed
    // stream then reports a size of -1, and it calls again at every entry that
    // follows, emptying the log each time after this returns. That is no
    // roll-over: the backup stays as it is, and the lines that led up to the
    // failure are kept under a name of their own (replaced only by a longer
    // log at a later failure, never by the near-empty file the refused
    // entries leave).
    if (size == static_cast<std::size_t>(-1)) {
        const std::string kept = std::string(fileName) + ".full";
        struct stat current {};
        struct stat earlier {};
        if (stat(fileName, &current) != 0 || current.st_size == 0 ||
            (stat(kept.c_str(), &earlier) == 0 && current.st_size <= earlier.st_size)) {
            return;
        }
        std::rename(fileName, kept.c_str());
        return;
    }
    std::remove(backup.c_str());
    std::rename(fileName, backup.c_str());
}

void ApplyProcessSettings()
{
    kesto::ConfigureAllocator();
}

void InstallLogRollOver()
{
    el::Helpers::installPreRollOutCallback(RollOverLogFile);
    // Without it the library never compares the file with its size limit.
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
}

void DeclareDesktopRun()
{
    gDesktopRun = true;
}

bool IsDesktopRun()
{
    return gDesktopRun;
}

std::optional<std::string> CheckApplicationConfiguration(IFileLocator& locator)
{
    const std::string name = FileRepository::kApplicationConfigurationFile;
    std::string path = locator.GetFilePath(name);
    if (const std::string directory = locator.GetWritableSearchPath(); !directory.empty()) {
        // The search skips a link; one in the configuration directory is still
        // no missing file, and must not mean the defaults.
        const std::string own = directory + (directory.ends_with("/") ? "" : "/") + name;
        struct stat status {};
        if (path != own && lstat(own.c_str(), &status) == 0) {
            path = own;
        }
    }
    if (path.empty()) {
        return std::nullopt;
    }
    const std::string stop = name + " cannot be used: " + path + ": ";
    const std::string remedy =
        ". The program stops rather than run with defaults meant for the instrument's hardware: mend the file, "
        "or remove it to run on the defaults.";
    // Never waits on a FIFO or device in the file's place.
    const kesto::RegularFileText read = kesto::ReadRegularFile(path, kesto::JsonFile::kMaxFileSize);
    if (!read.text) {
        return stop + read.error + remedy;
    }
    Json::Value document;
    std::string errors;
    if (kesto::ParseJsonText(*read.text, document, &errors, kesto::JsonFile::kMaxFileSize)) {
        if (const auto faults = settings::Configurations::FindTypeFaults(document); !faults.empty()) {
            std::string list;
            for (const auto& fault : faults) {
                list += (list.empty() ? "" : "; ") + fault;
            }
            return stop + "a value of the wrong type: " + list + remedy;
        }
        return std::nullopt;
    }
    // The parser's report reads "* Line 3, Column 7\n  Missing ..." once an
    // error: one line of the first error is enough to find the fault.
    std::istringstream lines(errors);
    std::string where;
    std::string what;
    std::getline(lines, where);
    std::getline(lines, what);
    const auto trim = [](std::string value) {
        value.erase(0, value.find_first_not_of("* \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        return value;
    };
    where = trim(where);
    what = trim(what);
    if (where.rfind("Line ", 0) == 0) {
        where[0] = 'l';
    }
    if (const auto column = where.find(", Column "); column != std::string::npos) {
        where[column + 2] = 'c';
    }
    return stop + "not valid JSON at " + where + (what.empty() ? "" : ": " + what) + remedy;
}

int StartProgramAgain(char** argv, const std::function<int(char** argv)>& exec)
{
    LOG(INFO) << "The program starts again: every file is read anew";
    el::Loggers::flushAll();
    // Whatever the run left open stays behind: the new start opens its own.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A signal that comes after this look stays pending through the exec, held
    // back, and ends the new run as soon as it watches for it.
    if (TerminationSignals::Pending()) {
        LOG(INFO) << "A termination signal came: the program ends instead of starting again";
        return 0;
    }
    if (exec) {
        exec(argv);
    } else {
        execv("/proc/self/exe", argv);
    }
    const int error = errno;
    LOG(ERROR) << "The program cannot be started again: " << std::strerror(error);
    return 1;
}

void EndOffLoopWorks(kesto::mesh::IMeshService* mesh)
{
    auto& works = kesto::OffLoopWorks::Program();
    // A change answered a moment ago may be on no other instrument yet.
    if (mesh != nullptr) {
        mesh->OfferUntakenChanges(kesto::mesh::MeshService::kOfferWait);
    }
    // Every kind, so that the log of an exit says what did not run as well.
    LOG(INFO) << "Running beside the main loop at the exit: " << works.RunningText(true);
    const auto left = works.EndWorks(kesto::OffLoopWorks::kExitWait);
    if (!left.empty()) {
        std::string names;
        for (const auto kind : left) {
            names += (names.empty() ? "" : ", ") + std::string(kesto::OffLoopKindName(kind));
        }
        LOG(WARNING) << "Works beside the main loop did not end within " << kesto::OffLoopWorks::kExitWait.count()
                     << " ms (" << names << "): they are left running and the exit goes on";
    }
}

int EndProcess(int status)
{
    const auto running = kesto::OffLoopWorks::Program().RunningText();
    if (running.empty()) {
        return status;
    }
    LOG(WARNING) << "Still running beside the main loop at the end: " << running
                 << "; the process ends without destroying what they may use";
    el::Loggers::flushAll();
    std::fflush(nullptr);
    std::_Exit(status);
}

bool StartAgainAfterRun(bool requested)
{
    TerminationSignals::Hold();
    return requested && !TerminationSignals::Pending();
}

}  // namespace korvan
