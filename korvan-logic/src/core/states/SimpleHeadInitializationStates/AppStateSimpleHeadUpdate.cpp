/*
 * Replaces the firmware of the head through its boot loader, one step per timer tick. The update
 * data and the image are read and judged first; only then is the head asked to switch, and the
 * power report that follows starts the timer. From there a small state machine erases the pages
 * upwards, then writes and, unless told otherwise, verifies them downwards, repeating a failed
 * step a limited number of times. The page index is shared by both passes: it counts up while
 * erasing and back down to zero while writing. Every end of the update leaves this state, either
 * for the checks or for the error domain.
 */
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/SimpleHeadBootCommands.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

namespace {

using kesto::HexDigitValue;
using Update = gas::SimpleHeadUpdateController;

// Takes two hex digits per byte, the high one first: "1F" becomes 1 * 16 + 15 = 31. A wrong length
// or a single character that is no hex digit voids the whole digest.
std::optional<Update::Digest> ParseDigest(const std::string& text)
{
    Update::Digest digest{};
    // Checked before the loop, because the loop reads up to index 2 * i + 1 without looking at the
    // length again.
    if (text.size() != digest.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = HexDigitValue(text[2 * i]);
        const int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

// The whole file, or one byte more than an image may have, so that an
// oversized file is refused without being read into memory. Only regular
// files: a pipe or device named here would stall the main loop.
std::optional<std::vector<unsigned char>> ReadImageFile(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        LOG(ERROR) << "Firmware image is not a readable file: " << path;
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        LOG(ERROR) << "Firmware image cannot be opened: " << path;
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(Update::kMaxImageSize + 1);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An image below the limit ends the read early, which sets the end and fail flags but not bad.
    // Testing the stream itself here would refuse each image of normal size.
    if (file.bad()) {
        LOG(ERROR) << "Firmware image cannot be read: " << path;
        return std::nullopt;
    }
    // Cuts the buffer to what was really read. An empty file gives an empty vector rather than no
    // value, and AcceptImage refuses it later.
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

}  // namespace

std::optional<SimpleHeadUpdateData> ParseSimpleHeadUpdateData(const Json::Value& document)
{
    // GetUpdateData passes a null value when the data file is missing, so that case ends here too.
    // The member lookups below also need an object.
    if (!document.isObject()) {
        LOG(ERROR) << "Did not find update file";
        return std::nullopt;
    }
    // Looking up a member of a const value yields null when it is absent, so a missing name and an
    // explicit null are treated alike.
    const Json::Value& name = document["name"];
    if (name.isNull()) {
        LOG(ERROR) << "Update File Name not set in json file";
        return std::nullopt;
    }
    if (!name.isString()) {
        LOG(ERROR) << "Update File Name in json file is not a text";
        return std::nullopt;
    }
    SimpleHeadUpdateData data;
    data.name = name.asString();
    // The image must be one of the packaged files, not a path to anywhere else.
    if (data.name.find('/') != std::string::npos || data.name.find("..") != std::string::npos) {
        LOG(ERROR) << "Refused firmware image name: " << data.name;
        return std::nullopt;
    }
    // Optional: a wrong type is only warned about, and the update then goes the more careful way
    // of reading pages back.
    const Json::Value& skip = document["SkipVerification"];
    if (skip.isBool()) {
        data.skipVerification = skip.asBool();
    } else if (!skip.isNull()) {
        LOG(WARNING) << "SkipVerification in json file is not a bool; written pages are read back";
    }
    // Optional as well, but a digest that is present and malformed refuses the update. Dropping it
    // instead would silently turn the digest check off.
    const Json::Value& sha256 = document["sha256"];
    if (!sha256.isNull()) {
        data.sha256 = sha256.isString() ? ParseDigest(sha256.asString()) : std::nullopt;
        if (!data.sha256) {
            LOG(ERROR) << "The sha256 of the update file is not 64 hex digits";
            return std::nullopt;
        }
    }
    return data;
}

// The parameter has been moved into the base by the time the main loop is fetched, hence
// components_ there. self_ holds nothing but this pointer; callbacks keep a weak reference to it
// and so can tell whether the state still exists.
AppStateSimpleHeadUpdate::AppStateSimpleHeadUpdate(std::shared_ptr<AppComponents> components,
                                                   StateDomainSimpleHeadInitialization* domain) :
    AppState(std::move(components), domain, kName),
    domain_(domain),
    mainloop_(components_->GetMainloop()),
    self_(std::make_shared<AppStateSimpleHeadUpdate*>(this))
{
}

AppStateSimpleHeadUpdate::~AppStateSimpleHeadUpdate() = default;

void AppStateSimpleHeadUpdate::OnEnter()
{
    if (screen_) {
        screen_->ShowHeadInitialisingScreen();
    }
    // Everything about the image is settled before the head leaves its
    // firmware: a head that is switched to the boot loader for nothing would
    // sit there until the checks power it on again.
    image_ = GetUpdateData();
    if (!image_) {
        LOG(ERROR) << "Could not read update data";
        ChangeToChecks();
        return;
    }
    // The report may come after this state has been left, so the callback holds a weak pointer
    // instead of this. It must not come before this call returns: updateController_ is created
    // below, and StartUpdate without it goes back to the checks.
    auto transceiver = components_->GetSimpleHeadController()->SwitchToBootloader(
        [self = std::weak_ptr<AppStateSimpleHeadUpdate*>(self_)](SimpleHeadPowerStateId state) {
            if (const auto alive = self.lock()) {
                (*alive)->StartUpdate(state);
            }
        });
    // Without a link there is nothing to talk to, so the power report is not waited for.
    if (!transceiver) {
        ChangeToChecks();
        return;
    }
    updateController_ =
        std::make_unique<Update>(std::make_shared<gas::SimpleHeadBootCommands>(std::move(transceiver)));
    // Binds the controller to exactly the pages of this image.
    if (!updateController_->AcceptImage(*image_, sha256_)) {
        // The head is already switching, so the refusal is left to the callback: StartUpdate finds
        // no image and returns to the checks.
        image_.reset();
    }
}

// Deliberately without effect beyond the log line, since leaving between the first erase and the
// last write would leave the head without whole firmware.
void AppStateSimpleHeadUpdate::OnPowerButtonPressed()
{
    LOG(DEBUG) << "OnPowerButtonPressed!";
}

void AppStateSimpleHeadUpdate::StartUpdate(SimpleHeadPowerStateId state)
{
    if (state != SimpleHeadPowerStateId::Bootloader) {
        LOG(ERROR) << "In wrong power state. Could not update device.";
        ChangeToChecks();
        return;
    }
    if (!image_ || !updateController_) {
        LOG(ERROR) << "Could not read update data";
        ChangeToChecks();
        return;
    }
    pageIndex_ = 0;
    // Rounds up, so a partly filled last page counts. With pages of 2048 bytes, 2049 bytes give
    // 4096 / 2048 = 2 and 4096 bytes give 6143 / 2048 = 2. Empty images were refused before, so
    // there is at least one page.
    pageCount_ = static_cast<unsigned>((image_->size() + kPageSize - 1) / kPageSize);
    SetNextStep(UpdateState::Initialize);
    stepTask_ = mainloop_->CreateTimerTask([this] { return TryUpdate(); }, kStepInterval);
}

// Also sets skipVerification_ and sha256_, which OnEnter and TryUpdate use later, so it has to run
// before the controller for the real link is given the image.
std::optional<std::vector<unsigned char>> AppStateSimpleHeadUpdate::GetUpdateData()
{
    const auto repository = components_->GetFileRepository();
    if (!repository) {
        LOG(ERROR) << "Did not find update file";
        return std::nullopt;
    }
    const auto file = repository->GetResourceJsonFile(kUpdateDataFile, false);
    const auto data = ParseSimpleHeadUpdateData(file ? file->GetJson() : Json::Value());
    if (!data) {
        return std::nullopt;
    }
    const std::string path = repository->GetResourceFilePath(data->name);
    if (path.empty()) {
        LOG(ERROR) << "Did not find update file";
        return std::nullopt;
    }
    skipVerification_ = data->skipVerification;
    sha256_ = data->sha256;
    auto image = ReadImageFile(path);
    // Size and digest are checked here, before the switch to the boot loader;
    // this controller has no boot loader and only judges the image.
    if (!image || !Update(nullptr).AcceptImage(*image, sha256_)) {
        return std::nullopt;
    }
    return image;
}

// The part of a page beyond the image is zero. For an image of 2049 bytes, page 1 starts at offset
// 2048, takes one byte and keeps 2047 zeros.
AppStateSimpleHeadUpdate::Page AppStateSimpleHeadUpdate::GetPageData(unsigned page) const
{
    Page data{};
    if (!image_) {
        return data;
    }
    const std::size_t offset = static_cast<std::size_t>(page) * kPageSize;
    // Without this test the unsigned subtraction below would wrap around for a page past the end.
    if (offset < image_->size()) {
        const std::size_t length = std::min(kPageSize, image_->size() - offset);
        std::copy_n(image_->begin() + static_cast<long>(offset), length, data.begin());
    }
    return data;
}

std::string AppStateSimpleHeadUpdate::ToString(UpdateState state)
{
    switch (state) {
    case UpdateState::Waiting:
        return "Waiting";
    case UpdateState::Initialize:
        return "Initialize";
    case UpdateState::GetVersion:
        return "Get Version";
    case UpdateState::DisableWriteProtection:
        return "Disable Write Protection";
    case UpdateState::ErasePage:
        return "Erase Page";
    case UpdateState::WritePageData:
        return "Write Page Data";
    case UpdateState::VerifyPageData:
        return "Verify Page Data";
    case UpdateState::PageDataVerified:
        return "Page Data Verified";
    }
    return "(unknown - " + std::to_string(static_cast<int>(state)) + ")";
}

// Takes effect at the next tick. Until then the pending flag also tells the end of TryUpdate that
// the current step has succeeded.
void AppStateSimpleHeadUpdate::SetNextStep(UpdateState step)
{
    nextStep_ = step;
    stepChangePending_ = true;
}

void AppStateSimpleHeadUpdate::ChangeToChecks()
{
    domain_->ChangeToStateSimpleHeadChecks();
}

// Runs one attempt of the current step; true asks for another tick, false ends the timer. For
// three pages the order is erase 0, 1, 2, then write 2, 1, 0. Page 0 therefore stays without its
// new content until all pages above it are done.
bool AppStateSimpleHeadUpdate::TryUpdate()
{
    // Only a change of step refills the attempts here; a repeated step goes on with what is left.
    if (stepChangePending_) {
        currentStep_ = nextStep_;
        stepChangePending_ = false;
        attemptsLeft_ = kAttempts;
    }
    LOG(INFO) << "Executing State " << ToString(currentStep_) << " (try " << attemptsLeft_ << ")";

    switch (currentStep_) {
    case UpdateState::Waiting:
        break;
    case UpdateState::Initialize:
        if (updateController_->Initialize()) {
            SetNextStep(UpdateState::GetVersion);
        }
        break;
    case UpdateState::GetVersion:
        if (const auto version = updateController_->GetVersion()) {
            LOG(INFO) << "Bootloader Version: " << *version;
            SetNextStep(UpdateState::ErasePage);
        }
        break;
    case UpdateState::ErasePage:
        LOG(INFO) << "Erasing Page " << pageIndex_ << " of " << pageCount_;
        if (updateController_->ErasePage(pageIndex_)) {
            ++pageIndex_;
            // After the last erase pageIndex_ equals pageCount_, one past the last page, which is
            // where the downward pass begins.
            if (pageIndex_ >= pageCount_) {
                SetNextStep(UpdateState::WritePageData);
            }
            // The next page gets attempts of its own.
            attemptsLeft_ = kAttempts;
            // Leaves before the countdown below, which would take one of the fresh attempts away.
            return true;
        }
        break;
    case UpdateState::WritePageData: {
        // Cannot wrap: the erase pass ends with pageIndex_ at one or more, and PageDataVerified
        // leaves the state as soon as it reaches zero.
        const unsigned page = pageIndex_ - 1;
        LOG(INFO) << "Write Page " << page << " of " << pageCount_;
        // Kept in a member because the verification, a tick later, compares against it.
        pageBuffer_ = GetPageData(page);
        if (updateController_->WritePage(pageBuffer_, page)) {
            SetNextStep(skipVerification_ ? UpdateState::PageDataVerified : UpdateState::VerifyPageData);
        }
        break;
    }
    case UpdateState::VerifyPageData: {
        const unsigned page = pageIndex_ - 1;
        LOG(INFO) << "Verify Page " << page << " of " << pageCount_;
        // A failed comparison repeats only the reading; the page is not written again.
        const auto read = updateController_->ReadPage(page);
        if (read && *read == pageBuffer_) {
            SetNextStep(UpdateState::PageDataVerified);
        } else {
            if (!read) {
                LOG(ERROR) << "Unable to read page " << page << " of " << pageCount_;
            }
            LOG(ERROR) << "Page " << page << " has not been verified -> aborting";
        }
        break;
    }
    case UpdateState::PageDataVerified:
        SetNextStep(UpdateState::WritePageData);
        // With three pages the index goes 3, 2, 1, 0 while pages 2, 1 and 0 are written. Zero
        // means page 0 has just been done, and the write step set above is never run.
        --pageIndex_;
        if (pageIndex_ == 0) {
            LOG(INFO) << "Update was successful";
            ChangeToChecks();
            return false;
        }
        break;
    default:
        LOG(ERROR) << "Invalid Update State reached -> aborting";
        ChangeToChecks();
        return false;
    }

    // Counts successes too, so the pending flag has to be tested as well: a step that succeeds on
    // its last attempt leaves zero attempts and must still go on.
    --attemptsLeft_;
    if (stepChangePending_ || attemptsLeft_ > 0) {
        return true;
    }
    // Once a page is erased the head has no whole firmware: giving up on a
    // write or a later erase returns to the checks, which update again when
    // the head does not come up.
    if (currentStep_ == UpdateState::WritePageData || (currentStep_ == UpdateState::ErasePage && pageIndex_ > 0)) {
        LOG(ERROR) << "Aborting update";
        ChangeToChecks();
        return false;
    }
    // Left for initialisation, the version query, the erase of page 0 and a verification that kept
    // failing. These go to the error domain instead of back to the checks.
    LOG(ERROR) << "State was unsuccessful many times -> aborting";
    domain_->ChangeToDomainError(kErrorInHead);
    return false;
}

}  // namespace korvan::core
