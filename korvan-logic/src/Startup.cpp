#include "korvan-logic/Startup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/FileLocator.h"

namespace korvan {
namespace {

// As the locator sees it: a link to a directory does not count.
bool IsDirectory(const std::string& path)
{
    struct stat info {};
    return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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
    return "Usage: " + programName + " [-d DIR]... [-dr DIR]... [-dl DIR] [--help] [--version]\n"
           "\n"
           "The instrument application: one window of 320x240 pixels.\n"
           "\n"
           "  -d DIR      search DIR for configuration and state files; where the\n"
           "              instrument's own /mnt/config/korvan-app does not exist, the\n"
           "              first -d directory takes its place and is the only one written\n"
           "  -dr DIR     search DIR for screens, icons and web pages\n"
           "  -dl DIR     take the message catalogues from DIR\n"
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

std::string ChooseConfigurationDirectory(const ProgramOptions& options, const StandardDirectories& directories)
{
    if (IsDirectory(directories.configuration)) {
        return directories.configuration;
    }
    const auto first = std::find_if(options.searchPaths.begin(), options.searchPaths.end(), IsDirectory);
    if (first != options.searchPaths.end()) {
        LOG(INFO) << "Development run: " << *first << " takes the place of the configuration directory "
                  << directories.configuration;
        return *first;
    }
    return {};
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
    for (const auto& path : options.searchPaths) {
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

void RollOverLogFile(const char* fileName, std::size_t /*size*/)
{
    // Runs inside the logging library: nothing here may log.
    if (fileName == nullptr || *fileName == '\0') {
        return;
    }
    const std::string backup = std::string(fileName) + ".1";
    std::remove(backup.c_str());
    std::rename(fileName, backup.c_str());
}

void ApplyProcessSettings()
{
    // Blocks from 1 MiB up (whole audit trails, export archives, large request
    // bodies) get pages of their own that go back to the system when freed. The
    // threshold sits above the answers the instrument writes most: a page of the
    // audit trail is some 160 kB, and with the allocator's default 128 KiB every
    // such answer was a fresh mapping that the kernel had to fault in page by
    // page and unmap again, many times the cost of reading its rows. Heap blocks
    // of that size are reused from one answer to the next; the heap's top is kept
    // up to 2 MiB rather than shrunk and grown again for each, and the pages a
    // screen freed still go back after it is drawn (malloc_trim). A fixed
    // threshold also stops the allocator from moving it up after each large
    // block. Two arenas serve the few threads.
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
}

void InstallLogRollOver()
{
    el::Helpers::installPreRollOutCallback(RollOverLogFile);
    // Without it the library never compares the file with its size limit.
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
}

}  // namespace korvan
