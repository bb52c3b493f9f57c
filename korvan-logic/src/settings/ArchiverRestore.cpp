#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <json/writer.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-settings/WaitingChanges.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/IFileRepository.h"
#include "korvan-logic/IJsonFileFactory.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/IUserManager.h"
#include "settings/ArchiverWork.h"
#include "settings/UnreadOldValues.h"

// The way back: a settings restore in two steps, a user-list import and a site
// join, each from an archive checked before anything of it is unpacked.
namespace korvan {

namespace {

// The most a stored settings file is read to for a backup.
constexpr std::size_t kMaxSettingsText = 16 * 1024 * 1024;

// Gives the public tree exactly the approved side named, with its values as
// they are: every value stands approved but those in waiting, whose approved
// value is taken from it. For a restore that brings back the approved values
// with the values: nothing is announced and no decision is recorded.
void TakeApprovedSide(SettingsRepository& repository, const Json::Value& waiting)
{
    kesto::SettingsNode& tree = repository.GetSettings();
    // Validation is switched for the whole tree at once: one value tells.
    const auto* any = repository.FindSetting<kesto::SettingsValue<bool>>("ValidationEnforced");
    const bool validating = any != nullptr && any->IsValidationEnabled();
    struct Restore {
        kesto::SettingsNode& tree;
        bool validating;
        ~Restore()
        {
            validating ? tree.EnableValidation() : tree.DisableValidation();
            tree.EnableSignals();
        }
    } restore{tree, validating};
    Json::Value values;
    tree.ToJson(values);
    Json::Value approved;
    tree.ValidatedValueToJson(approved);
    tree.DisableSignals();
    // A value set back to its approved one waits no more; then, with
    // validation off, it takes its value again without waiting.
    tree.EnableValidation();
    tree.FromJson(approved);
    tree.DisableValidation();
    tree.FromJson(values);
    tree.ValidatedValueFromJson(waiting);
}

}  // namespace

std::string archiver::WithApprovedSide(const std::string& values, const std::optional<std::string>& validation)
{
    Json::Value document;
    Json::Value twin;
    if (!kesto::ParseJsonText(values, document, nullptr, kMaxSettingsText) || !document.isObject() ||
        (validation && !kesto::ParseJsonText(*validation, twin, nullptr, kMaxSettingsText))) {
        LOG(ERROR) << "The settings backup carries the values alone: the stored files do not read as JSON";
        return values;
    }
    document[kApprovedSideMember] = std::move(twin);
    return Json::writeString(Json::StreamWriterBuilder(), document);
}

std::optional<Json::Value> archiver::ApprovedSideOf(const Json::Value& document)
{
    if (!document.isObject() || !document.isMember(kApprovedSideMember)) {
        return std::nullopt;
    }
    return kesto::ApprovedValuesOfWaitingChanges(document, document[kApprovedSideMember]);
}

bool Archiver::IsFileExistant(const std::string& folder, const std::string& name)
{
    struct stat status {};
    if (lstat((folder + name).c_str(), &status) != 0) {
        LOG(ERROR) << "File " << name << " does not exist. (Search path: " << folder << ")";
        return false;
    }
    return true;
}

void Archiver::DropPreparedRestore()
{
    restoreFolder_.reset();
    restoreArchivePath_.clear();
}

std::pair<kesto::ErrorCode, Archiver::RestorePreparationResult> Archiver::PrepareRestore(const std::string& path)
{
    DropPreparedRestore();
    const auto fail = [this]() -> std::pair<kesto::ErrorCode, RestorePreparationResult> {
        LOG(ERROR) << "Failed to restore the settings";
        DropPreparedRestore();
        restoreState_ = kPreparationFailed;
        return {kErrorRestore, kPreparationFailed};
    };
    auto work = std::make_unique<WorkDirectory>(*fileRepository_);
    if (!work->IsValid()) {
        LOG(ERROR) << "unable to get a unzip path";
        return fail();
    }
    const settings::SignedArchive archive(path, work->Parent(), kMaxUnpackedSize);
    // A foreign key counts as a bad signature: anyone can sign with a key of their own.
    if (archive.CheckSignature(TrustedKeys()) != kesto::SignatureCheck::kValid) {
        LOG(ERROR) << "Invalid signature for settings archive.";
        reportStore_->WriteCode(kErrorInvalidSignature);
        restoreState_ = kPreparationFailed;
        return {kErrorInvalidSignature, kPreparationFailed};
    }
    if (!archive.ExtractVerifiedMembers({archiver::kSettingsFile, archiver::kVersionsFile}, work->Path(), TrustedKeys())) {
        return fail();
    }
    const std::string folder = work->Path() + "/";
    if (!IsFileExistant(folder, archiver::kSettingsFile) || !IsFileExistant(folder, archiver::kVersionsFile)) {
        return fail();
    }
    kesto::JsonFile file(reportStore_.get());
    if (file.TryLoadJsonFromFile(folder + archiver::kSettingsFile, true) != kesto::kNoError ||
        !file.GetJson()["Settings"].isObject()) {
        LOG(ERROR) << "Invalid settings uploaded for restore";
        return fail();
    }
    restoreState_ = kPrepared;
    restoreArchivePath_ = path;
    restoreFolder_ = std::move(work);
    LOG(DEBUG) << "Successfully prepared the settings restoration";
    return {kesto::kNoError, kPrepared};
}

kesto::ErrorCode Archiver::Restore()
{
    if (restoreState_ != kPrepared || !restoreFolder_) {
        restoreState_ = kNothingPrepared;
        return kErrorRestore;
    }
    kesto::ErrorCode result = kErrorRestore;
    kesto::JsonFile file(reportStore_.get());
    if (file.TryLoadJsonFromFile(*restoreFolder_ / archiver::kSettingsFile, true) == kesto::kNoError &&
        file.GetJson()["Settings"].isObject()) {
        auto repository = settings_->GetSettingsRepository();
        // A settings file found damaged with its backup is kept from every
        // write, but a restore is the way back for it: the restored tree
        // replaces it, the values file and its validation twin alike.
        bool unread = false;
        for (const char* name : {archiver::kSettingsFile, archiver::kSettingsValidationFile}) {
            if (const auto found = jsonFileFactory_ ? jsonFileFactory_->GetJsonFile(name, false) : nullptr;
                found && found->IsDamaged()) {
                LOG(WARNING) << name << " was found damaged with its backup: the restore replaces it";
                found->GiveUpDamaged();
                unread = true;
            }
        }
        try {
            repository->GetSettings().FromJson(file.GetJson()["Settings"]);
        } catch (const std::exception& error) {
            // Every other setting has taken its value; the broken one keeps its own.
            LOG(ERROR) << "Invalid settings uploaded for restore: " << error.what();
        }
        // A backup with its twin brings back what was approved and what waited.
        // One without (an earlier version's) has its values wait against the
        // approved values on file, unless those could not be read: the shipped
        // defaults then stand for nothing anyone approved, and the backup's
        // values are taken as approved.
        if (const auto approved = archiver::ApprovedSideOf(file.GetJson()); approved || unread) {
            try {
                const Json::Value none;
                TakeApprovedSide(*repository, approved ? (*approved)[SettingsRepository::kSettingsNode] : none);
            } catch (const std::exception& error) {
                LOG(ERROR) << "The approved values of the restored settings could not all be taken: " << error.what();
            }
        }
        if (unread && mainloop_) {
            // The tree of a damaged file held defaults, not the values it had.
            settings::MarkOldValuesUnread(true);
            unreadMarkEnd_ = mainloop_->CreateIdleTask([] {
                settings::MarkOldValuesUnread(false);
                return false;
            });
        }
        result = repository->SaveSettings() ? kesto::kNoError : kErrorRestore;
    } else {
        LOG(ERROR) << "The prepared settings are gone";
    }
    std::error_code ignored;
    std::filesystem::remove(restoreArchivePath_, ignored);
    DropPreparedRestore();
    restoreState_ = kNothingPrepared;
    return result;
}

kesto::ErrorCode Archiver::ImportLocalUserList(const std::string& path)
{
    return ImportUserList(path, UserListOperation::kImport);
}

kesto::ErrorCode Archiver::JoinSiteWithLocalUserList(const std::string& path)
{
    return ImportUserList(path, UserListOperation::kJoin);
}

kesto::ErrorCode Archiver::ImportUserList(const std::string& path, UserListOperation operation)
{
    const bool import = operation == UserListOperation::kImport;
    WorkDirectory work(*fileRepository_);
    if (!work.IsValid()) {
        LOG(ERROR) << "unable to get a unzip path";
        return kErrorPathNotFound;
    }
    const settings::SignedArchive archive(path, work.Parent(), kMaxUnpackedSize);
    if (archive.CheckSignature(TrustedKeys()) != kesto::SignatureCheck::kValid) {
        LOG(ERROR) << "Invalid signature for user list archive.";
        reportStore_->WriteCode(kErrorInvalidSignature);
        return kErrorInvalidSignature;
    }
    const std::string folder = work.Path() + "/";
    if (!archive.ExtractVerifiedMembers({archiver::kLocalUserList, archiver::kVersionsFile}, work.Path(), TrustedKeys()) ||
        !IsFileExistant(folder, archiver::kLocalUserList) || !IsFileExistant(folder, archiver::kVersionsFile)) {
        LOG(ERROR) << "Failed to restore local user list and blacklist";
        return kErrorMissingMember;
    }
    kesto::ErrorCode result = kErrorInvalidFile;
    try {
        auto file = std::make_shared<kesto::JsonFile>(reportStore_.get());
        result = file->TryLoadJsonFromFile(folder + archiver::kLocalUserList, true);
        if (result == kesto::kNoError) {
            const user::SessionId session = loginService_->GetSessionId();
            result = import ? userManager_->RestoreLocalUserList(session, file)
                            : userManager_->JoinExistingSiteWithLocalUserList(session, file);
        }
    } catch (const std::exception& error) {
        LOG(ERROR) << (import ? "Invalid local user list or blacklist uploaded for restore: "
                              : "Invalid local user list uploaded for restore: ")
                   << error.what();
        return kErrorInvalidFile;
    }
    if (result != kesto::kNoError) {
        LOG(ERROR) << (import ? "Failed to load local user list and blacklist"
                              : "Failed to initialize site with local user list");
    } else {
        LOG(DEBUG) << (import ? "Successfully loaded local user list and blacklist"
                              : "Successfully initialized site with local user list");
    }
    return result;
}

}  // namespace korvan
