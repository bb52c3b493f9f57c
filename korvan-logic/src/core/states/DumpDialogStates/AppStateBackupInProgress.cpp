/*
 * Writes a backup archive to the mounted stick while a progress screen is shown. OnEnter() draws
 * the screen and queues ExecuteBackup(), which checks the mount point, builds the file name from
 * serial number and time, and hands the path to the archiver. The archiver's completion leads
 * through OnCompletion() to the result state after a short delay; a missing stick or archiver goes
 * to OnError() instead. As the archiver can outlast the state, its callback holds a shared flag
 * that the destructor clears.
 */
#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <easylogging++.h>
#include <glibmm/main.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {

namespace {

// GLib serves lower numbers first, so sources with a smaller value run before the backup.
constexpr int kIdlePriority = 200;
constexpr std::chrono::milliseconds kResultDelay{100};

// One clock for all instances, empty until SetClock() is called; ExecuteBackup() then takes the
// system's real time.
AppStateBackupInProgress::Clock& ClockInUse()
{
    static AppStateBackupInProgress::Clock clock;
    return clock;
}

// Plain ASCII ranges keep the answer independent of the locale, and the bytes of a multi-byte
// character are refused.
bool IsFileNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The mount point comes from a file another program writes: only an absolute
// path that is already canonical, names an existing directory and lies below
// the media root is taken, so no link or ".." leads an archive elsewhere.
bool IsStickDirectory(const std::string& mountPoint, const std::string& mediaRoot)
{
    namespace fs = std::filesystem;
    const fs::path mount(mountPoint);
    if (!mount.is_absolute()) {
        return false;
    }
    std::error_code error;
    const fs::path canonical = fs::canonical(mount, error);
    // The text itself must equal the canonical path: "/media/usb0/" is refused for its trailing
    // slash, and a link for resolving to something else.
    if (error || canonical != mount.lexically_normal() || canonical.string() != mountPoint ||
        !fs::is_directory(canonical, error)) {
        return false;
    }
    // The root is resolved as well, so a media root that is itself a link still compares with the
    // canonical mount point.
    const fs::path root = fs::canonical(fs::path(mediaRoot), error);
    if (error) {
        return false;
    }
    // With the root "/media", "/media/usb0" gives "usb0" and is taken; "/media" itself gives "."
    // and "/mnt/usb0" gives "../mnt/usb0", both refused.
    const fs::path relative = canonical.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

std::string StickFile(const std::string& mountPoint, const std::string& serial, kesto::DateTime now)
{
    // A slash in the serial number would add a directory to the path, so "12/34" becomes "12_34".
    // An empty serial number leaves a name that starts with "_Backup_".
    std::string name;
    for (const char c : serial) {
        name += IsFileNameCharacter(c) ? c : '_';
    }
    return mountPoint + "/" + name + "_Backup_" + kesto::DateTimeToLocalFileNameString(now) + ".zip";
}

}  // namespace

AppStateBackupInProgress::AppStateBackupInProgress(std::shared_ptr<AppComponents> components,
                                                   StateDomainDumpDialog* domain) :
    AppState(std::move(components), domain, kName),
    dumpDomain_(domain)
{
}

// Both the queued ExecuteBackup() and the archiver's completion capture this, so the flag is
// cleared and the idle callback disconnected before the members go.
AppStateBackupInProgress::~AppStateBackupInProgress()
{
    *alive_ = false;
    idleConnection_.disconnect();
}

void AppStateBackupInProgress::SetClock(Clock clock)
{
    // An empty clock brings back the real time.
    ClockInUse() = std::move(clock);
}

std::optional<std::string> AppStateBackupInProgress::BackupPath(const std::string& mountPoint,
                                                               const std::string& mediaRoot,
                                                               const std::string& serial, kesto::DateTime now)
{
    if (!IsStickDirectory(mountPoint, mediaRoot)) {
        return std::nullopt;
    }
    return StickFile(mountPoint, serial, now);
}

std::optional<std::string> AppStateBackupInProgress::StickDirectory(const AppComponents& components,
                                                                   const settings::Configurations* configurations)
{
    const auto deviceManager = components.GetDeviceManager();
    const std::optional<std::string> mountPoint =
        deviceManager ? deviceManager->GetMountPoint() : std::optional<std::string>();
    // Without configurations "/media" is the root that the mount point must lie below.
    const std::string mediaRoot = configurations ? configurations->GetDeviceManager().GetMediaRoot() : "/media";
    if (!mountPoint || !IsStickDirectory(*mountPoint, mediaRoot)) {
        return std::nullopt;
    }
    return *mountPoint;
}

void AppStateBackupInProgress::OnEnter()
{
    if (screen_) {
        screen_->ShowBackupInProgressScreen();
    }
    // From the idle queue, so the progress screen is drawn before the work.
    idleConnection_ = Glib::signal_idle().connect(
        [this]() {
            ExecuteBackup();
            // False removes the idle source, so the backup runs once per entry.
            return false;
        },
        kIdlePriority);
}

void AppStateBackupInProgress::ExecuteBackup()
{
    // Asked anew here, because the stick may have gone since the dialog was answered.
    const std::optional<std::string> stick = StickDirectory(*components_, configurations_.get());
    if (!stick) {
        LOG(ERROR) << "USB Device has not been mounted (or its mount point was refused)";
        OnError(kBackupFailed);
        return;
    }
    const auto info = components_->GetComponentsInfo();
    const kesto::DateTime now = ClockInUse() ? ClockInUse()() : kesto::SystemTime::GetRealtimeUtcClock();
    const std::string path = StickFile(*stick, info ? info->GetHwSerialNumber() : std::string(), now);
    const auto archiver = components_->GetArchiver();
    if (!archiver) {
        OnError(kBackupFailed);
        return;
    }
    // The archiver may finish after this state has ended (power button, error);
    // such a late completion is dropped.
    std::weak_ptr<bool> alive = alive_;
    archiver->StartUSBDump(path, [this, alive]() {
        const auto flag = alive.lock();
        // The lock fails once the state's memory is gone; the value covers a flag that is still
        // held elsewhere after the destructor has cleared it.
        if (!flag || !*flag) {
            LOG(INFO) << "Backup finished after its dialog ended";
            return;
        }
        OnCompletion();
    });
}

void AppStateBackupInProgress::OnCompletion()
{
    // The archiver has synced the stick off the loop before it called back.
    const auto mainloop = components_->GetMainloop();
    if (!mainloop) {
        // The completion carries no error code, so reaching this point counts as success.
        dumpDomain_->ChangeToStateDumpResult(true);
        return;
    }
    resultTask_ = mainloop->CreateTimerTask(
        [this]() {
            dumpDomain_->ChangeToStateDumpResult(true);
            return false;
        },
        kResultDelay);
}

}  // namespace korvan::core
