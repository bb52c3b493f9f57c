#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"

namespace korvan {
class AnemometerController;
class ComponentsInfo;
class SettingsRepository;
class VersionInfo;
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
}
namespace settings::configuration {
class SimpleHeadController;
}
namespace user {
class LoginService;
class UserManager;
}  // namespace user
}  // namespace korvan

namespace korvan::core {

// The end of a flow calibration run: evaluates the points ("Flow calibration
// passed", "failed" or "finished"), writes the certificate into the head ("Flow
// calibrated"), then seals the instrument (a passing As-Left run under user
// management), unseals it (a passing run in userless mode) or leaves the seal,
// and shows the result. It acts only on the head jobs it started itself; a
// certificate that cannot be made or stored ends the run in the error domain
// (-74957) with status 0, never leaving it "running". Once the result is shown
// the calibration is over: the result holds no login, and a web login is taken
// with the result staying on screen.
class AppStateFlowCalibrationFinished
    : public AppStateOf<AppStateFlowCalibrationFinished, StateDomainFlowCalibration, AppStateGas,
                        AppStateLoginAllowed> {
public:
    static constexpr const char* kName = "CalibrationFinished";
    static constexpr int kPassed = 0;
    static constexpr int kFailed = 1;
    static constexpr int kFinished = 2;
    // Right after the last point the head still runs its blower down and takes
    // no certificate: it is given this long to come to rest.
    static constexpr std::chrono::milliseconds kHeadRestPoll{250};
    static constexpr int kHeadRestPolls = 120;

    AppStateFlowCalibrationFinished(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                                    const int& calibrationType, const bool& performAdjustment,
                                    std::shared_ptr<gas::ISimpleHeadController> headController,
                                    std::shared_ptr<AnemometerController> anemometerController,
                                    const settings::configuration::SimpleHeadController& section,
                                    std::shared_ptr<SettingsRepository> settingsRepository,
                                    std::shared_ptr<ComponentsInfo> componentsInfo,
                                    std::shared_ptr<VersionInfo> versionInfo,
                                    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses,
                                    std::shared_ptr<report::IAudittrailWriter> auditWriter);
    ~AppStateFlowCalibrationFinished() override;

    void OnEnter() override;
    void OnReEnter() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void OnWebConfirmDialog() override;
    bool HoldsLogin() const override { return !resultShown_; }
    // Web logins wait for the result: until then the calibration is under way.
    int GetLoginReadyState() const override;
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override;
    kesto::ErrorCode OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName) override;
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override;
    // The result again, after the notice that a user is logged in.
    void InitScreen() override;
    void OnWebLoggedIn() override {}

    const std::vector<std::shared_ptr<gas::CalibrationStatus>>& GetCalibrationStatuses() const
    {
        return calibrationStatuses_;
    }
    int GetCalibrationResult() const { return calibrationResult_; }

private:
    int EvaluateCalibrationResults();
    bool IsHeadMoving() const;
    bool SendCertificateOnceHeadRests();
    bool SendCertificate();
    void SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job);
    void ShowResultScreen(int result);
    void Fail();

    int calibrationType_;
    bool performAdjustment_;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::shared_ptr<AnemometerController> anemometer_;
    std::shared_ptr<SettingsRepository> settingsRepository_;
    std::shared_ptr<ComponentsInfo> componentsInfo_;
    std::shared_ptr<VersionInfo> versionInfo_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<user::LoginService> loginService_;
    std::shared_ptr<local_ui::SvgScreenHandler> resultScreen_;
    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses_;
    std::uint8_t operationMode_ = 0;
    int calibrationResult_ = kFinished;
    bool indicatePassFail_ = true;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    // The head job this state waits for; reports of any other job are not its own.
    std::optional<gas::SimpleHeadControllerAsyncJob> awaitedJob_;
    std::optional<std::uint64_t> jobConnection_;
    bool certificateRequested_ = false;
    bool resultShown_ = false;
    int headRestPolls_ = kHeadRestPolls;
    std::unique_ptr<kesto::ITimerTask> headRestTimer_;
};

}  // namespace korvan::core
