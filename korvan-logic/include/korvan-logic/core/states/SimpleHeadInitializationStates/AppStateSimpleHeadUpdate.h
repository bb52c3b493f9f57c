#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/gas/SimpleHeadUpdateController.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace Json {
class Value;
}

namespace korvan::core {

class StateDomainSimpleHeadInitialization;

// What the update data file names, once checked: the image file, whether
// written pages are read back, and the image's SHA-256 when the file gives one.
struct SimpleHeadUpdateData {
    std::string name;
    bool skipVerification = false;
    std::optional<gas::SimpleHeadUpdateController::Digest> sha256;
};

// Reads the update data document. Empty, with the reason logged, when it names
// no image or names it in a way that could leave the resource directory, or
// carries a digest that is not 64 hex digits.
std::optional<SimpleHeadUpdateData> ParseSimpleHeadUpdateData(const Json::Value& document);

// Writes the firmware image named by the update data into the head through the
// head's boot loader: erases the image's pages in ascending order, then writes
// and (unless skipped) reads back each page in descending order, one
// boot-loader step per main-loop tick with three attempts per step. The image
// is read and checked before the head is switched to its boot loader, so an
// image that is missing, empty, too large or not the one the digest names never
// touches the head's flash.
class AppStateSimpleHeadUpdate : public AppState {
public:
    static constexpr const char* kName = "SimpleHeadUpdate";
    static constexpr const char* kUpdateDataFile = "instrument-simple-head-update-data.json";
    static constexpr std::chrono::milliseconds kStepInterval{20};
    static constexpr int kAttempts = 3;
    static constexpr std::size_t kPageSize = gas::SimpleHeadUpdateController::kPageSize;
    static constexpr kesto::ErrorCode kErrorInHead = static_cast<kesto::ErrorCode>(-82047);

    enum class UpdateState {
        Waiting = 0,
        Initialize = 1,
        GetVersion = 2,
        DisableWriteProtection = 3,
        ErasePage = 4,
        WritePageData = 5,
        VerifyPageData = 6,
        PageDataVerified = 7,
    };
    using Page = gas::SimpleHeadUpdateController::FlashPage;

    AppStateSimpleHeadUpdate(std::shared_ptr<AppComponents> components, StateDomainSimpleHeadInitialization* domain);
    ~AppStateSimpleHeadUpdate() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;

    // The head's power has reached `state` after the switch to the boot loader.
    void StartUpdate(SimpleHeadPowerStateId state);
    // Reads and checks the update data and the image it names; empty when
    // there is no image to write.
    std::optional<std::vector<unsigned char>> GetUpdateData();
    // One step; false ends the step task.
    bool TryUpdate();

    // Page `page` of the image, filled up with zero bytes.
    Page GetPageData(unsigned page) const;
    static std::string ToString(UpdateState state);

private:
    void SetNextStep(UpdateState step);
    void ChangeToChecks();

    StateDomainSimpleHeadInitialization* domain_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    // Lets a power-state callback that arrives after the state is gone do nothing.
    std::shared_ptr<AppStateSimpleHeadUpdate*> self_;
    std::unique_ptr<gas::SimpleHeadUpdateController> updateController_;
    // Declared after the controller, so the task stops before the controller goes.
    std::unique_ptr<kesto::ITimerTask> stepTask_;

    UpdateState currentStep_ = UpdateState::Waiting;
    UpdateState nextStep_ = UpdateState::Waiting;
    bool stepChangePending_ = false;
    int attemptsLeft_ = kAttempts;
    bool skipVerification_ = false;
    std::optional<gas::SimpleHeadUpdateController::Digest> sha256_;
    std::optional<std::vector<unsigned char>> image_;
    Page pageBuffer_{};
    unsigned pageCount_ = 0;
    unsigned pageIndex_ = 0;
};

}  // namespace korvan::core
