/*
 * Brings settings and user lists back from signed archives. A settings restore takes two calls:
 * PrepareRestore verifies the archive, unpacks two members and leaves state, path, digest and work
 * directory in the Archiver; Restore then applies the unpacked file and clears what was kept.
 * User-list import and site join share one single-call path with a work directory of its own, so
 * they do not disturb a prepared restore. The two functions at the top add the approved values to
 * a backup's settings document and read them out again.
 */
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <json/writer.h>
#include <sodium.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-settings/WaitingChanges.h"
#include "kesto-utils/FileUtils.h"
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

// What names the backup a restore took in its row: the start of its
// archive's SHA-256, which the file kept on a stick or a PC also gives.
std::string BackupDigest(const std::string& archive)
{
    const auto bytes = kesto::ReadFileToString(archive);
    // The digest only labels the report row, so an unreadable archive gives a placeholder word
    // here and does not stop the restore.
    if (!bytes) {
        return "unknown";
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Eight bytes give 16 hex digits, high half first: a byte 0xA7 becomes "a7", from index 10 and
    // then index 7.
    for (std::size_t i = 0; i < 8; ++i) {
        text += kHex[digest[i] >> 4U];
        text += kHex[digest[i] & 0x0FU];
    }
    return text;
}

}  // namespace

// Stores the validation file's document as one extra member of the values document. Without a
// validation file the member is still written, as JSON null, so ApprovedSideOf can tell such a
// backup from one that has no member at all.
std::string archiver::WithApprovedSide(const std::string& values, const std::optional<std::string>& validation)
{
    Json::Value document;
    Json::Value twin;
    // The values must be a JSON object, because a named member cannot be set on an array or a
    // string. If either text does not parse, the backup keeps the values unchanged.
    if (!kesto::ParseJsonText(values, document, nullptr, kMaxSettingsText) || !document.isObject() ||
        (validation && !kesto::ParseJsonText(*validation, twin, nullptr, kMaxSettingsText))) {
        LOG(ERROR) << "The settings backup carries the values alone: the stored files do not read as JSON";
        return values;
    }
    document[kApprovedSideMember] = std::move(twin);
    return Json::writeString(Json::StreamWriterBuilder(), document);
}

// Gives nothing for a document without the extra member. Otherwise the approved values are worked
// out from the values and that member together, so the caller must pass the whole document, not
// just its settings node.
std::optional<Json::Value> archiver::ApprovedSideOf(const Json::Value& document)
{
    if (!document.isObject() || !document.isMember(kApprovedSideMember)) {
        return std::nullopt;
    }
    return kesto::ApprovedValuesOfWaitingChanges(document, document[kApprovedSideMember]);
}

// The two strings are joined as they are, so the folder must end with a slash. lstat looks at the
// entry itself and does not follow a link.
bool Archiver::IsFileExistant(const std::string& folder, const std::string& name)
{
    struct stat status {};
    if (lstat((folder + name).c_str(), &status) != 0) {
        LOG(ERROR) << "File " << name << " does not exist. (Search path: " << folder << ")";
        return false;
    }
    return true;
}

// Leaves restoreState_ alone: each caller sets the state that fits its own outcome, and must do
// so, since kPrepared is only meaningful while restoreFolder_ is set.
void Archiver::DropPreparedRestore()
{
    restoreFolder_.reset();
    restoreArchivePath_.clear();
    restoreDigest_.clear();
}

// Starting a new preparation discards the previous one, even if the new one then fails. Every
// return sets restoreState_. The work directory stays in a local until all checks have passed, so
// a failure never leaves a half-checked directory for Restore.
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
    // The "Settings" member must be an object: {"Settings": {}} passes, while {"Settings": []} or
    // text that is not JSON fails here, before the user is told that the restore is ready.
    if (file.TryLoadJsonFromFile(folder + archiver::kSettingsFile, true) != kesto::kNoError ||
        !file.GetJson()["Settings"].isObject()) {
        LOG(ERROR) << "Invalid settings uploaded for restore";
        return fail();
    }
    restoreState_ = kPrepared;
    restoreArchivePath_ = path;
    restoreDigest_ = BackupDigest(path);
    restoreFolder_ = std::move(work);
    LOG(DEBUG) << "Successfully prepared the settings restoration";
    return {kesto::kNoError, kPrepared};
}

// Works from the unpacked copy, not from the archive. One preparation serves one call: whatever
// the result, a second call finds kNothingPrepared and returns kErrorRestore.
kesto::ErrorCode Archiver::Restore(const std::string& restoredBy)
{
    if (restoreState_ != kPrepared || !restoreFolder_) {
        restoreState_ = kNothingPrepared;
        return kErrorRestore;
    }
    kesto::ErrorCode result = kErrorRestore;
    kesto::JsonFile file(reportStore_.get());
    // The file is loaded and checked again because the preparation kept only the directory, and
    // its files may have gone since.
    if (file.TryLoadJsonFromFile(*restoreFolder_ / archiver::kSettingsFile, true) == kesto::kNoError &&
        file.GetJson()["Settings"].isObject()) {
        auto repository = settings_->GetSettingsRepository();
        // A settings file found damaged with its backup is kept from every
        // write, but a restore is the way back for it: the restored tree
        // replaces it, the values file and its validation twin alike.
        bool valuesUnread = false;
        // This must come before RestoreSettings, whose writes a file still marked as damaged would
        // not take.
        for (const char* name : {archiver::kSettingsFile, archiver::kSettingsValidationFile}) {
            if (const auto found = jsonFileFactory_ ? jsonFileFactory_->GetJsonFile(name, false) : nullptr;
                found && found->IsDamaged()) {
                LOG(WARNING) << name << " was found damaged with its backup: the restore replaces it";
                found->GiveUpDamaged();
                // Only the values file counts here: with just the validation file damaged, the old
                // values were read and can still be reported.
                valuesUnread = valuesUnread || std::string(name) == archiver::kSettingsFile;
            }
        }
        // The backup's approved side counts only where the instrument's own
        // could not be read; the repository knows that and decides.
        std::optional<Json::Value> approved = archiver::ApprovedSideOf(file.GetJson());
        if (approved) {
            // ApprovedSideOf returns a whole document, so it is cut down to the same node as the
            // values passed beside it.
            approved = (*approved)[SettingsRepository::kSettingsNode];
        }
        if (repository->RestoreSettings(file.GetJson()[SettingsRepository::kSettingsNode], approved)) {
            result = kesto::kNoError;
            // The mark has to outlast this call, so an idle task clears it later. Without a main
            // loop nothing would clear it, and it is not set.
            if (valuesUnread && mainloop_) {
                // The tree of a damaged values file held defaults, not the values it had.
                settings::MarkOldValuesUnread(true);
                unreadMarkEnd_ = mainloop_->CreateIdleTask([] {
                    settings::MarkOldValuesUnread(false);
                    return false;
                });
            }
            // Written only after a successful restore. With no name given, the row begins "By
            // nobody logged in from the backup".
            const std::string who = restoredBy.empty() ? std::string("nobody logged in") : restoredBy;
            reportStore_->WriteWithParameter(report::IAudittrailWriter::kCategorySettings,
                                             SettingsRepository::kRestoredText,
                                             "By " + who + " from the backup " + restoreDigest_);
        }
    } else {
        LOG(ERROR) << "The prepared settings are gone";
    }
    std::error_code ignored;
    // The archive is removed after a failed restore too, so another try needs the file supplied
    // again. This comes before DropPreparedRestore, which clears the path. A removal error does
    // not change the result.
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

// Runs the same checks for both operations; they differ in the user manager call and the log
// texts. Nothing reaches the user manager until the signature, both members and the JSON have
// passed.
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
    // An archive with a valid signature but other contents ends here: a settings backup has no
    // user list and gives kErrorMissingMember.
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
            // The user manager has the last word and its code is returned unchanged, for example
            // when it refuses the list of another site.
            result = import ? userManager_->RestoreLocalUserList(session, file)
                            : userManager_->JoinExistingSiteWithLocalUserList(session, file);
        }
    } catch (const std::exception& error) {
        // An exception from loading the file or from the user manager becomes an ordinary error
        // code, so callers need only check the result.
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
