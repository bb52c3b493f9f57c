/*
 * Turns device events into signals and sets the system's clock and time zone. Udev events arrive
 * on the main loop through OnUdevEvent and HandleEvent, which picks out the anemometer, disks and
 * Type-C ports. The window's memory signal joins that path at OnMemoryStickEvent, by way of
 * OnSimulatedStick when a simulated stick is configured. OnSimulatedStick writes the mount point
 * file that GetMountPoint reads back, so the two must agree on its owner, mode and format.
 */
#include "korvan-logic/device/DeviceManager.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan {

namespace {

constexpr auto kClockNotSet = static_cast<kesto::ErrorCode>(28409);
constexpr auto kHardwareClockNotSet = static_cast<kesto::ErrorCode>(28885);
constexpr auto kTimeZoneNotSet = static_cast<kesto::ErrorCode>(28195);
constexpr auto kClockChange = report::IReportStore::Procedure::kClockChange;
constexpr const char* kDefaultAnemometerPath = "/dev/ttyUSB0";
// The automounter writes one line; anything longer is not a mount point.
constexpr std::size_t kMaxMountPointFileSize = 4096;

std::string ClockStep(kesto::DateTime step)
{
    if (step > 0) {
        return "+" + std::to_string(step) + "s";
    }
    return std::to_string(step) + "s";
}

// libudev returns null for a property the device lacks, and a std::string must not be built from
// null.
std::string Text(const char* value)
{
    return value != nullptr ? value : "";
}

// Owned by root or by this process's own user and writable by no one else:
// nobody but root or this program can have planted it.
bool IsTrusted(const struct stat& info)
{
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Owns both libudev handles, either of which may still be null when setup stops halfway. The
// monitor is released before the context it was made from.
struct DeviceManager::Udev {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;

    ~Udev()
    {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            udev_unref(context);
        }
    }
};

// The configurations pointer is copied into configurations_ but moved into the display manager.
// Members are initialised in the order the class declares them, so configurations_ has to be
// declared before displayManager_ or it would copy an emptied pointer.
DeviceManager::DeviceManager(std::shared_ptr<IDisplayPower> displayController,
                             std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<Settings> settings,
                             std::shared_ptr<settings::Configurations> configurations,
                             std::shared_ptr<local_ui::MainWindow> mainWindow,
                             std::shared_ptr<kesto::IMainloop> mainloop) :
    AnemometerConnectionChanged(mainloop),
    MemoryStickConnectionChanged(mainloop),
    TypeCChanged(mainloop),
    mainloop_(mainloop),
    writer_(std::move(writer)),
    configurations_(configurations),
    displayManager_(std::make_shared<DisplayManager>(std::move(displayController), std::move(settings),
                                                     std::move(configurations), mainloop)),
    utcClock_(&kesto::SystemTime::GetRealtimeUtcClock)
{
    LOG(TRACE) << "Construct...";
    if (configurations_) {
        simulatedStick_ = configurations_->GetDeviceManager().GetSimulatedStick();
    }
    // With a simulated stick the host's own disks are none of the program's business.
    if (mainloop && simulatedStick_.empty()) {
        StartHotPlugMonitor();
    }
    if (mainWindow) {
        // The simulated stick takes exactly the path of a real one.
        mainWindow->MemoryPluggedChanged.Connect(sigc::track_obj(
            [this](bool plugged) {
                // Without a simulated stick the signal is treated like a udev event and no mount
                // point file is touched.
                if (simulatedStick_.empty()) {
                    OnMemoryStickEvent(plugged ? "add" : "remove");
                } else {
                    OnSimulatedStick(plugged);
                }
            },
            *this));
    }
}

// Starts no udev monitor and takes no writer or configurations; the null checks on both let the
// other methods work with default paths and without audit rows.
DeviceManager::DeviceManager(std::shared_ptr<kesto::IMainloop> mainloop) :
    AnemometerConnectionChanged(mainloop),
    MemoryStickConnectionChanged(mainloop),
    TypeCChanged(mainloop),
    mainloop_(mainloop),
    utcClock_(&kesto::SystemTime::GetRealtimeUtcClock)
{
}

DeviceManager::~DeviceManager()
{
    // The watch goes first: its callback uses udev_, and its descriptor belongs to the monitor,
    // which closes it on release.
    udevWatch_.reset();
    udev_.reset();
}

void DeviceManager::StartHotPlugMonitor()
{
    // Held locally until setup has succeeded, so an early return releases whatever was created and
    // leaves udev_ unset.
    auto udev = std::make_unique<Udev>();
    udev->context = udev_new();
    if (udev->context == nullptr) {
        LOG(ERROR) << "Could not create udev context: devices plugged in are not noticed";
        return;
    }
    // No filter: the anemometer's tty, disks and Type-C ports are all of interest.
    udev->monitor = udev_monitor_new_from_netlink(udev->context, "udev");
    if (udev->monitor == nullptr || udev_monitor_enable_receiving(udev->monitor) < 0) {
        LOG(ERROR) << "Could not monitor udev events: devices plugged in are not noticed";
        return;
    }
    const int fd = udev_monitor_get_fd(udev->monitor);
    // Stored before the watch exists, because OnUdevEvent dereferences udev_.
    udev_ = std::move(udev);
    udevWatch_ = mainloop_->CreateFileDescriptorTask(
        [this](Glib::IOCondition condition) { return OnUdevEvent(condition); }, fd);
}

bool DeviceManager::OnUdevEvent(Glib::IOCondition /*condition*/)
{
    udev_device* device = udev_monitor_receive_device(udev_->monitor);
    if (device == nullptr) {
        return true;
    }
    // The strings belong to the device, so they are copied and handled before the unref.
    HandleEvent(Text(udev_device_get_action(device)), Text(udev_device_get_devnode(device)),
                Text(udev_device_get_subsystem(device)), Text(udev_device_get_devtype(device)));
    udev_device_unref(device);
    return true;
}

void DeviceManager::HandleEvent(const std::string& action, const std::string& devnode, const std::string& subsystem,
                                const std::string& devtype)
{
    // Read at every event: a changed configuration takes effect without a restart.
    const std::string anemometerPath =
        configurations_ ? configurations_->GetSimpleHeadController().GetFlowCalibration().GetAnemometerDevicePath()
                        : kDefaultAnemometerPath;
    if (devnode == anemometerPath) {
        if (action == "add") {
            AnemometerConnectionChanged.Emit(true);
        } else if (action == "remove") {
            AnemometerConnectionChanged.Emit(false);
        }
    }
    // Partitions carry another devtype, so a stick with several of them still counts once.
    if (subsystem == "block" && devtype == "disk") {
        OnMemoryStickEvent(action);
    }
    if (subsystem == "typec") {
        TypeCChanged.Emit();
    }
}

// Udev events and the window's signal both end up here. Actions other than add and remove, such as
// change, are ignored, and the audit row is written before listeners hear of the stick.
void DeviceManager::OnMemoryStickEvent(const std::string& action)
{
    if (action == "add") {
        if (writer_) {
            writer_->Write(report::IAudittrailWriter::kCategoryTechnical, "Memory stick plugged in");
        }
        MemoryStickConnectionChanged.Emit(true);
    } else if (action == "remove") {
        if (writer_) {
            writer_->Write(report::IAudittrailWriter::kCategoryTechnical, "Memory stick unplugged");
        }
        MemoryStickConnectionChanged.Emit(false);
    }
}

void DeviceManager::OnSimulatedStick(bool plugged)
{
    const std::filesystem::path mountPointFile =
        configurations_ ? configurations_->GetDeviceManager().GetMountPointFile() : "/run/korvan-app/mpoint";
    std::error_code error;
    if (!plugged) {
        std::filesystem::remove(mountPointFile, error);
        OnMemoryStickEvent("remove");
        return;
    }
    std::filesystem::create_directories(simulatedStick_, error);
    if (error) {
        LOG(WARNING) << "The simulated memory stick " << simulatedStick_ << " cannot be made: " << error.message();
    }
    // Written aside and renamed, as the automounter would: never half a line.
    const std::filesystem::path written = mountPointFile.string() + ".new";
    // GetMountPoint refuses a file that others may write or that belongs to another ordinary user,
    // and a word with no whitespace after it, hence mode 0600 here and the line end below.
    // O_NOFOLLOW makes the open fail if the name is a symbolic link.
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = simulatedStick_ + "\n";
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) {
        ::close(fd);
    }
    // A short write skips the rename, so the previous mount point file stays as it was.
    if (!ok || ::rename(written.c_str(), mountPointFile.c_str()) != 0) {
        LOG(WARNING) << "The simulated memory stick's mount point cannot be written to " << mountPointFile;
        std::filesystem::remove(written, error);
    }
    LOG(INFO) << "Simulated memory stick plugged in at " << simulatedStick_;
    OnMemoryStickEvent("add");
}

bool DeviceManager::SetClock(kesto::DateTime t)
{
    // Read before the change, since the row records the step and not the new time: going from 1000
    // to 1060 gives "+60s".
    const kesto::DateTime before = utcClock_();
    // A moved clock cannot be taken back, and every later row carries its
    // time: its row stands on the medium first, and a clock that then does
    // not move gets the row that says so. The row saying so is kept beside
    // the trail before the row of the change, until the clock is set: a
    // program stopped in between has it written at the next start.
    const auto store = std::dynamic_pointer_cast<report::IReportStore>(writer_);
    // With no writer, or one that is not also a report store, nothing is kept and the change goes
    // ahead without it.
    if (store && !store->KeepProcedureEnd(kClockChangeNotConfirmed, kClockChange,
                                          report::IAudittrailWriter::kCategoryWarning)) {
        LOG(ERROR) << "The clock is not set: its change cannot be kept on the medium";
        return false;
    }
    // The outcome's row written, what was kept goes once that row is stored.
    const auto settle = [&store](bool set) {
        // Each return below goes through here. A plain return would leave the kept row in place,
        // to be written at the next start as an unconfirmed change.
        if (store) {
            store->EndProcedure(kClockChange);
        }
        return set;
    };
    if (writer_) {
        writer_->WriteWithParameter(report::IAudittrailWriter::kCategorySettings, "Instrument time changed",
                                    ClockStep(t - before));
        if (!writer_->StoreWrittenNow()) {
            LOG(ERROR) << "The clock is not set: its row was refused";
            return settle(false);
        }
    }
    if (!kesto::SystemTime::SetClock(t)) {
        if (writer_) {
            writer_->WriteCode(kClockNotSet);
        }
        return settle(false);
    }
    // The system clock has moved by now, so this failure gets its own code; false here does not
    // mean that the old time still runs.
    if (!kesto::SystemTime::SyncHardwareClock()) {
        if (writer_) {
            writer_->WriteCode(kHardwareClockNotSet);
        }
        return settle(false);
    }
    LOG(INFO) << "System time set to " << t;
    return settle(true);
}

bool DeviceManager::SetTimeZone(const std::string& zone)
{
    const bool changed = kesto::SystemTime::SetTimeZone(zone);
    if (!changed && writer_) {
        writer_->WriteCodeWithParameter(kTimeZoneNotSet, zone);
    }
    return changed;
}

bool DeviceManager::GetTimeZones(std::vector<std::pair<std::string, std::string>>* zones)
{
    return kesto::SystemTime::GetTimeZones(zones);
}

std::optional<std::string> DeviceManager::GetMountPoint() const
{
    const std::filesystem::path path =
        configurations_ ? configurations_->GetDeviceManager().GetMountPointFile() : "/run/korvan-app/mpoint";
    struct stat directory {};
    // Whoever can write the directory can replace the file, so the directory is held to the same
    // owner and mode rule. A bare file name has an empty parent path, which stands for the current
    // directory.
    if (::stat(path.parent_path().empty() ? "." : path.parent_path().c_str(), &directory) != 0 ||
        !S_ISDIR(directory.st_mode) || !IsTrusted(directory)) {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO. The checks then run on the
    // open descriptor, so they apply to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::string content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && IsTrusted(info)) {
        std::array<char, 512> buffer{};
        // The size is tested before each read of up to 512 bytes, so the content can reach 4608
        // bytes at most; passing 4096 is what marks it as too long below.
        while (content.size() <= kMaxMountPointFileSize) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            content.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (content.size() > kMaxMountPointFileSize) {
        return std::nullopt;
    }
    // One word after optional blanks, followed by whitespace (normally the line end).
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t start = 0;
    while (start < content.size() && isSpace(content[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < content.size() && !isSpace(content[end])) {
        ++end;
    }
    // "/media/a\n" gives "/media/a". Blanks alone give nothing, and neither does "/media/a"
    // without a line end, which could be a line cut short.
    if (end == start || end == content.size()) {
        return std::nullopt;
    }
    return content.substr(start, end - start);
}

}  // namespace korvan
