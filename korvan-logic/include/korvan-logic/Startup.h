#pragma once

#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesto::mesh {
class IMeshService;
}

namespace korvan {

class FileLocator;
class IFileLocator;

// Directories given on the command line, in the order they were given.
struct ProgramOptions {
    std::vector<std::string> searchPaths;    // -d
    std::vector<std::string> localePaths;    // -dl; the last one that exists wins
    std::vector<std::string> resourcePaths;  // -dr
    bool help = false;                       // -h or --help anywhere
    bool version = false;                    // --version anywhere
    // --desktop anywhere: this is a development machine, whatever the files say
    // (commands that need root are recorded, never run).
    bool desktop = false;
    // Arguments that are neither an option, an option's value nor a request,
    // and an option given last without its value: the program refuses to start.
    std::vector<std::string> unknown;
};

// What "--help" prints: the options, the keys that stand for the instrument's
// buttons, and the files a run keeps. Needs no display.
std::string UsageText(const std::string& programName);

// Reads the options from every argument, the program's own name included.
// At each position "-d", "-dl" and "-dr" are tried in this order; an option
// followed by another argument takes it as its value, and that value is then
// tried against the options after it (so "-d -dl /loc" adds the search path
// "-dl" and sets the locale path "/loc"). "-h", "--help" and "--version" that are
// not taken as a value ask the program to print and end. Anything else, and an
// option given last without a value, is listed as unknown.
ProgramOptions ScanProgramOptions(const std::vector<std::string>& arguments);
ProgramOptions ScanProgramOptions(int argc, const char* const* argv);

// The directories the instrument's files are found in, apart from the command line.
struct StandardDirectories {
    // The instrument's own configuration and state: searched first, the only
    // writable search path.
    std::string configuration = "/mnt/config/korvan-app";
    // Factory copies, read only.
    std::vector<std::string> searchPaths = {"/etc"};
    // Packaged read-only files (web pages, pictures); never a log or scratch directory.
    std::vector<std::string> resourcePaths = {"/www/pages", "/usr/share", "/usr/share/korvan-pics/"};
    std::string locale = "/usr/share/locale";
    // Base of the private (0700) scratch directory.
    std::string temporaryBase = "/tmp";
};

// The writable configuration directory: the instrument's own when it exists.
// On a development machine without it the first -d directory that exists takes
// its place, so that a desktop run keeps all its files there. Empty when neither
// exists (nothing can then be written).
std::string ChooseConfigurationDirectory(const ProgramOptions& options, const StandardDirectories& directories);

// The same choice without a word in the log: for the moments before the log
// is set up. A directory named through a symbolic link is taken as the real
// directory the link leads to.
std::string FindConfigurationDirectory(const ProgramOptions& options, const StandardDirectories& directories);

// The real directory when path is a symbolic link that leads to one; path
// itself otherwise.
std::string ResolveDirectoryLink(const std::string& path);

// One application per configuration directory: takes an advisory lock on
// "korvan-app.lock" in directory and keeps it for the life of the process (the
// kernel drops it when the process dies, however it dies). Its holder's process
// id is written into the file. Returns the message for a second start when
// another process holds the lock, or when the lock file is a link or not a
// regular file; none when the lock is taken, or when there is no directory or
// no lock file can be made there (nothing can be written then either).
std::optional<std::string> LockConfigurationDirectory(const std::string& directory);

// The working directory for scratch and work files (exports, uploads, archives
// under construction) of the application that runs on configuration: inside
// temporaryBase, under a name that follows from the configuration directory, so
// the next start on the same directory finds what a crashed run left there.
std::string WorkingDirectoryFor(const std::string& configuration, const std::string& temporaryBase);

// Builds the locator: the configuration directory (see above), then the -d
// directories and the standard read-only ones, the standard resource directories
// followed by the -dr ones, and the locale directory replaced by each -dl that
// exists. Directories that do not exist are left out with a log line.
std::shared_ptr<FileLocator> CreateFileLocator(const ProgramOptions& options,
                                               const StandardDirectories& directories = {});

// Asks every work beside the main loop to end and waits for them, at most
// kesto::OffLoopWorks::kExitWait; logs what ran and what was left. Called once
// the main loop has returned, before anything the works use is destroyed.
// With the mesh, its changes no member holds yet are offered first, and the
// wait includes the offer's (within the same bound).
void EndOffLoopWorks(kesto::mesh::IMeshService* mesh = nullptr);

// The end of the process once the run is torn down: returns status, or, where
// a thread beside the main loop still runs (a work left after the exit's wait,
// a service its owner never stopped), ends the process at once with it, the
// log flushed, so that no such thread meets the program's static objects (the
// logger) destroyed.
int EndProcess(int status);

// Makes the locator's private scratch directory (0700) and removes it with all
// it holds when the guard ends, also while components that hold the locator
// are still alive then.
class TemporaryDirectoryGuard {
public:
    explicit TemporaryDirectoryGuard(IFileLocator& locator);
    ~TemporaryDirectoryGuard();
    TemporaryDirectoryGuard(const TemporaryDirectoryGuard&) = delete;
    TemporaryDirectoryGuard& operator=(const TemporaryDirectoryGuard&) = delete;

    // Ends in "/"; empty when it could not be made.
    const std::string& GetPath() const { return path_; }

private:
    std::string path_;
};

// The time-zone link the system clock changes: "localtime" in the writable
// configuration directory (the one there, or where it will be made), never a
// read-only copy such as the system's own "/etc/localtime". Logs it and hands it
// to kesto::SystemTime; returns it (empty when there is no writable directory).
std::string SetUpTimeZoneLink(IFileLocator& locator);

// The process-wide settings the program starts with, before any thread or
// large block exists: how the allocator hands out and returns memory. The
// program and every benchmark call it, so that what is measured is what ships.
void ApplyProcessSettings();

// Log roll-over: the full log file is moved to its name with ".1" appended,
// replacing an older one; failures are ignored (the logging library then starts
// a new empty file under the first name). Called for a failed write (size -1),
// nothing rolls over: ".1" stays, and the log is kept as its name with ".full"
// appended unless a longer one is kept there already.
void RollOverLogFile(const char* fileName, std::size_t size);

// Installs RollOverLogFile as the logging library's roll-over callback and makes
// the library check the size limit at every entry.
void InstallLogRollOver();

// Whether the machine was declared a desktop on the command line. Only the
// command line can declare it and nothing undoes it: a configuration file that
// is damaged, or says otherwise, must never make a desktop act as the board.
void DeclareDesktopRun();
bool IsDesktopRun();

// Why the application configuration cannot be used: it exists but does not
// parse (the text names the file and the parser's line and column); nothing
// when it parses or does not exist. Its defaults would mean the instrument's
// real hardware, so a damaged file stops the start instead of falling back.
std::optional<std::string> CheckApplicationConfiguration(IFileLocator& locator);

// Runs this program again in place of this process, with the same arguments:
// the whole start reads every file anew. Called once the run is torn down; no
// descriptor is handed on (the configuration directory's lock included).
// A termination signal that came meanwhile (TerminationSignals) ends the
// program instead: it is looked for just before the program is run again.
// Returns only when the program is not run again, with the status to end with.
// exec runs the program (tests give their own; by default execv of the
// running program's file).
int StartProgramAgain(char** argv, const std::function<int(char** argv)>& exec = {});

// Whether the program starts again after its run: asked for, and no
// termination signal came. From here on the calling thread holds the
// termination signals back, so that one that comes before the program is run
// again is found there (StartProgramAgain).
bool StartAgainAfterRun(bool requested);

}  // namespace korvan
