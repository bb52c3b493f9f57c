#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace kesto {
class JsonFile;
}

namespace korvan {

class IFileRepository;
class IJsonFileFactory;
class ISamplingArchive;
class Settings;
class VersionInfo;
namespace gas {
class ISimpleHeadController;
}
namespace report {
class IReportStore;
}
namespace settings {
class DeviceKeys;
class SignedArchive;
}
namespace user {
class ILoginService;
class IUserManager;
}  // namespace user

// Service dumps, settings backups and user-list exports as signed archives,
// and the way back: a settings restore in two steps, a user-list import and a
// site join, each from an archive that is checked before anything of it is
// unpacked.
//
// Members are added by path (no shell, no change of the working directory);
// files made for an archive live in a private directory of the one operation
// that is removed afterwards. An archive is taken back only when it is signed
// by this instrument or by one of the trusted instrument keys, and holds
// exactly the members the operation needs. Main loop only.
//
// The dumps, the settings backup and the user-list export read what they hold
// on the main loop (small files and the head's records) and then pack and sign
// it: with WriteInBackground on a writer thread of the archiver's own, so the
// loop never waits for "zip" or the signature; their completions come back on
// the main loop. The forms that return their result write inline.
class Archiver : public sigc::trackable {
public:
    struct FilesToExport {
        bool settings = false;
        bool versions = false;
        bool components = false;
        bool reportDatabase = false;
        bool samplings = false;
        bool localUserList = false;
        bool ambientSensorAdjustment = false;
        bool flowSensorAdjustments = false;
        bool flowCertificateAsFound = false;
        bool flowCertificateAsLeft = false;
        bool timeCertificateAsFound = false;
        bool timeCertificateAsLeft = false;
        bool headConfiguration = false;
    };

    enum RestorePreparationResult { kNothingPrepared = 0, kPrepared = 2, kPreparationFailed = 4 };

    enum State { kIdle = 0, kRunning = 1, kFinished = 2 };

    // How long a dump waits for the head to be switched on.
    static constexpr std::chrono::seconds kHeadPowerTimeout{60};
    // The most an uploaded archive may unpack to.
    static constexpr std::uint64_t kMaxUnpackedSize = 16ull * 1024 * 1024;

    // mainloop: times the wait for the head; without one a dump waits as long
    // as the head takes.
    Archiver(std::shared_ptr<Settings> settings, std::shared_ptr<VersionInfo> versionInfo,
             std::shared_ptr<report::IReportStore> reportStore, std::shared_ptr<settings::DeviceKeys> deviceKeys,
             std::shared_ptr<ISamplingArchive> samplingArchive, std::shared_ptr<IJsonFileFactory> jsonFileFactory,
             std::shared_ptr<IFileRepository> fileRepository, std::shared_ptr<user::ILoginService> loginService,
             std::shared_ptr<user::IUserManager> userManager,
             std::shared_ptr<gas::ISimpleHeadController> headController,
             std::shared_ptr<kesto::IMainloop> mainloop = nullptr);
    virtual ~Archiver();
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    using Done = std::function<void(kesto::ErrorCode)>;

    // From now on archives are packed and signed on the writer thread; the
    // application's form. Needs the main loop given to the constructor.
    void WriteInBackground();

    void SetFinishedCallback(sigc::slot<void(kesto::ErrorCode)> slot) { finished_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetFinishedCallback() const { return finished_; }

    // Ed25519 public keys (raw 32 bytes) of other instruments of the site whose
    // archives are taken back, beside this instrument's own key.
    void SetTrustedInstrumentKeys(std::vector<kesto::Binary> keys) { trustedKeys_ = std::move(keys); }
    // The same from hex texts; texts that are not 64 hex digits are logged and left out.
    void SetTrustedInstrumentKeys(const std::vector<std::string>& hexKeys);
    // The keys whose signatures are taken: the trusted instrument keys and this
    // instrument's own.
    std::vector<kesto::Binary> GetTrustedKeys() const { return TrustedKeys(); }

    void StartServiceDump(const std::string& path);
    void StartUSBDump(const std::string& path, std::function<void()> completion);
    int GetState() const { return state_; }
    void ResetState() { state_ = kIdle; }
    void OnSimpleHeadTurnedOn(SimpleHeadPowerStateId state);

    kesto::ErrorCode ExportSettings(const std::string& path);
    // Only a user administrator may export the list: anyone else gets 10427
    // and nothing is written.
    kesto::ErrorCode ExportLocalUserList(const std::string& path);
    // The same, written like the dumps; done runs on the main loop, at once
    // when nothing is written in the background or the export fails early.
    void ExportSettings(const std::string& path, Done done);
    void ExportLocalUserList(const std::string& path, Done done);
    kesto::ErrorCode Export(const std::string& path, const FilesToExport& files, bool sign);

    // Removes what builds a crash left unfinished in directory (a memory stick
    // just seen), on the writer thread when there is one; nothing else there is
    // touched.
    void RemoveUnfinishedBuilds(const std::string& directory);

    std::pair<kesto::ErrorCode, RestorePreparationResult> PrepareRestore(const std::string& path);
    // restoredBy: who asked, named in the restore's row.
    kesto::ErrorCode Restore(const std::string& restoredBy = {});
    kesto::ErrorCode ImportLocalUserList(const std::string& path);
    kesto::ErrorCode JoinSiteWithLocalUserList(const std::string& path);

    static bool IsFileExistant(const std::string& folder, const std::string& name);

    static constexpr kesto::ErrorCode kErrorServiceDumpRunning = static_cast<kesto::ErrorCode>(-35462);
    static constexpr kesto::ErrorCode kErrorUsbDumpRunning = static_cast<kesto::ErrorCode>(35271);
    static constexpr kesto::ErrorCode kErrorHeadPower = static_cast<kesto::ErrorCode>(-82001);
    static constexpr kesto::ErrorCode kErrorAddFile = static_cast<kesto::ErrorCode>(-35135);
    static constexpr kesto::ErrorCode kErrorSampleLogs = static_cast<kesto::ErrorCode>(-35562);
    static constexpr kesto::ErrorCode kErrorSignature = static_cast<kesto::ErrorCode>(-35297);
    static constexpr kesto::ErrorCode kErrorExportSettings = static_cast<kesto::ErrorCode>(-35926);
    static constexpr kesto::ErrorCode kErrorInvalidSignature = static_cast<kesto::ErrorCode>(-35958);
    static constexpr kesto::ErrorCode kErrorRestore = static_cast<kesto::ErrorCode>(-35563);
    static constexpr kesto::ErrorCode kErrorPathNotFound = static_cast<kesto::ErrorCode>(-35564);
    static constexpr kesto::ErrorCode kErrorInvalidFile = static_cast<kesto::ErrorCode>(-35565);
    static constexpr kesto::ErrorCode kErrorMissingMember = static_cast<kesto::ErrorCode>(-35105);
    static constexpr kesto::ErrorCode kErrorNotAllowed = static_cast<kesto::ErrorCode>(10427);

private:
    class WorkDirectory;
    class Writer;
    struct Plan;
    enum class UserListOperation { kImport, kJoin };

    void StartDump(const std::string& path, const FilesToExport& files, std::function<void()> completion,
                   kesto::ErrorCode busy, const char* busyText);
    void ReportFinished(kesto::ErrorCode code);
    bool AddFile(settings::SignedArchive& archive, const std::string& file, const std::string& name);
    kesto::ErrorCode AddJson(settings::SignedArchive& archive, const WorkDirectory& work, const std::string& name,
                             const Json::Value& value);
    bool AddAllSamplings(settings::SignedArchive& archive, const WorkDirectory& work);
    kesto::ErrorCode AddHeadData(settings::SignedArchive& archive, const WorkDirectory& work,
                                 const FilesToExport& files);
    // The head's records of the selection as files of the archive, in archive order.
    kesto::ErrorCode CollectHeadData(const FilesToExport& files,
                                     std::vector<std::pair<std::string, Json::Value>>& out);
    // What the archive will hold, read now; none, with the error, when a member is missing.
    // A settings backup's settings file also carries the approved side (approvedSide).
    std::shared_ptr<Plan> MakePlan(const std::string& path, const FilesToExport& files, kesto::ErrorCode* error,
                                   bool approvedSide = false);
    // Any thread: touches nothing but the plan's files.
    static kesto::ErrorCode WritePlan(Plan& plan);
    // Reads now, writes inline or on the writer, then done on the main loop.
    void ExportPlanned(const std::string& path, const FilesToExport& files, bool writeInline, Done done);
    void ExportPlanned(const std::string& path, const FilesToExport& files, bool writeInline, bool onStick,
                       Done done, bool approvedSide = false);
    void ExportSettingsPlanned(const std::string& path, bool writeInline, Done done);
    void ExportLocalUserListPlanned(const std::string& path, bool writeInline, Done done);
    // Records an export's end (message when written, the failure otherwise);
    // the result, a failure also when the trail refused the row.
    kesto::ErrorCode RecordExport(kesto::ErrorCode result, const char* message);
    std::vector<kesto::Binary> TrustedKeys() const;
    bool CurrentUserIs(int type) const;
    kesto::ErrorCode ImportUserList(const std::string& path, UserListOperation operation);
    void DropPreparedRestore();

    std::shared_ptr<VersionInfo> versionInfo_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<report::IReportStore> reportStore_;
    std::shared_ptr<settings::DeviceKeys> deviceKeys_;
    std::shared_ptr<ISamplingArchive> samplingArchive_;
    std::shared_ptr<IJsonFileFactory> jsonFileFactory_;
    std::shared_ptr<IFileRepository> fileRepository_;
    int restoreState_ = kNothingPrepared;
    std::string restoreArchivePath_;
    // Taken when the archive arrives: the upload is gone once the request
    // that prepared the restore ends, before the restore itself.
    std::string restoreDigest_;
    std::unique_ptr<WorkDirectory> restoreFolder_;
    std::shared_ptr<user::ILoginService> loginService_;
    std::shared_ptr<user::IUserManager> userManager_;
    std::shared_ptr<gas::ISimpleHeadController> headController_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    FilesToExport filesToExport_;
    std::string dumpPath_;
    int state_ = kIdle;
    std::function<void()> usbCompletion_;
    sigc::slot<void(kesto::ErrorCode)> finished_;
    std::vector<kesto::Binary> trustedKeys_;
    std::unique_ptr<kesto::ITimerTask> headTimeout_;
    // Ends the mark that a restore over a damaged settings file sets on the
    // change rows waiting in the loop; owned here so that it dies before the loop.
    std::unique_ptr<kesto::IIdleTask> unreadMarkEnd_;
    // Each dump's number; a late answer of the head for an earlier dump is ignored.
    unsigned dumpNumber_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Last: it goes first, and with it every completion still waiting.
    std::unique_ptr<Writer> writer_;
};

}  // namespace korvan
