/*
 * Holds the stores that user names are looked up in and keeps the look-up order as a list of
 * shared pointers, which the name queries walk from front to back. Build makes the local and token
 * stores but leaves the order alone, so UseLocalStores has to follow it before the new stores
 * answer. The directory store exists only between UseDirectory and DropDirectory, while the access
 * object beneath it lives as long as this class. Names of user keys are held apart from the
 * stores, in a set read from a JSON file at construction and written back as names are added.
 */
#include "user/UserStores.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kesto-settings/SettingsValue.h"
#include <json/json.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/ad/ActiveDirectoryAdapter.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/token/TokenUserStore.h"

namespace korvan::user {

UserStores::UserStores(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IJsonFile> localUserList,
                       std::shared_ptr<SettingsRepository> settings,
                       std::shared_ptr<settings::configuration::UserManager> configuration,
                       std::function<void()> changed) :
    locator_(std::move(locator)),
    localUserList_(std::move(localUserList)),
    settings_(std::move(settings)),
    configuration_(std::move(configuration)),
    changed_(std::move(changed))
{
    // These values stand when the repository is null or has no such setting; a setting that is
    // found replaces them whole.
    kesto::PublicActiveDirectory directory(false, "", 0, "", false, "", "", "", "", "", "");
    kesto::SecretActiveDirectory secret;
    if (settings_) {
        if (const auto* value =
                settings_->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory")) {
            directory = value->GetValidatedValue();
        }
        // The same key is looked up a second time among the secret settings, so the public and the
        // secret half can each be present without the other.
        if (const auto* value =
                settings_->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")) {
            secret = value->GetValidatedValue();
        }
    }
    // The access object is made even while no directory is in use. UseDirectory later puts a store
    // on top of it and only exchanges its settings.
    directoryAccess_ = std::make_shared<ActiveDirectoryAccess>(std::make_shared<kesto::ActiveDirectoryAdapter>(),
                                                               locator_, directory, secret);
    LoadKeyNames();
}

// Fills keyNames_ once, from the constructor. Without a locator keyNamesFile_ stays empty, and
// NoteKeyName then keeps names in memory only.
void UserStores::LoadKeyNames()
{
    if (!locator_) {
        return;
    }
    keyNamesFile_ = locator_->GetWritableFilePath(kKeyNamesFile);
    // No file yet: no user key has logged in on this instrument.
    std::error_code missing;
    if (!std::filesystem::exists(keyNamesFile_, missing)) {
        return;
    }
    const auto text = kesto::ReadFileToString(keyNamesFile_);
    if (!text) {
        return;
    }
    // The limit is 4 << 20, that is 4194304 bytes, and spares the parser an oversized text.
    // Setting keyNamesUnread_ makes IsKeyName answer true for any name and keeps NoteKeyName from
    // writing over the file.
    if (text->size() > kMaxKeyNamesBytes) {
        LOG(ERROR) << "The names of the user keys are too large to read: " << text->size() << " bytes";
        keyNamesUnread_ = true;
        return;
    }
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    Json::Value names;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Valid JSON of another shape, such as an object, is treated like a text that does not parse.
    if (!reader->parse(text->data(), text->data() + text->size(), &names, &errors) || !names.isArray()) {
        LOG(ERROR) << "The names of the user keys could not be read: " << errors;
        keyNamesUnread_ = true;
        return;
    }
    // Entries that are not strings or are empty are passed over without marking the file unread; a
    // name listed twice ends up in the set once.
    for (const auto& name : names) {
        if (name.isString() && !name.asString().empty()) {
            keyNames_.insert(name.asString());
        }
    }
}

UserStores::~UserStores() = default;

// For changes made by the stores here: the outer callback runs first, then the one for records.
// Changes the local store receives go straight to OnRecordsChanged, so changed_ does not run for
// them.
void UserStores::OnChange()
{
    if (changed_) {
        changed_();
    }
    OnRecordsChanged();
}

void UserStores::OnRecordsChanged()
{
    if (recordsChanged_) {
        recordsChanged_();
    }
}

// Replaces both stores. Pointers already in lookUpOrder_ still lead to the former ones until
// UseLocalStores runs. The new local store knows nothing of earlier setter calls, so the kept
// siteAhead_ and shareCheck_ are handed to it again.
void UserStores::Build()
{
    localStore_ =
        std::make_shared<LocalUserStore>(localUserList_, settings_, sigc::mem_fun(*this, &UserStores::OnChange));
    localStore_->SetSiteAhead(siteAhead_);
    localStore_->SetShareCheck(shareCheck_);
    localStore_->SetReceivedCallback(sigc::mem_fun(*this, &UserStores::OnRecordsChanged));
    tokenStore_ =
        std::make_shared<TokenUserStore>(configuration_, settings_, sigc::mem_fun(*this, &UserStores::OnChange));
}

void UserStores::SetSiteAhead(std::function<std::optional<kesto::DateTime>()> siteAhead)
{
    siteAhead_ = std::move(siteAhead);
    if (localStore_) {
        localStore_->SetSiteAhead(siteAhead_);
    localStore_->SetReceivedCallback(sigc::mem_fun(*this, &UserStores::OnRecordsChanged));
    }
}

void UserStores::SetShareCheck(std::function<bool(const kesto::mesh::MeshEntry&)> check)
{
    shareCheck_ = std::move(check);
    if (localStore_) {
        localStore_->SetShareCheck(shareCheck_);
    }
}

void UserStores::ClearLookUpOrder()
{
    lookUpOrder_.clear();
}

// The assignment replaces the whole order, so a directory store in it drops out as well.
// UseDirectory appends only when it creates the store; to get it back, call Append, or
// DropDirectory and then UseDirectory. Build must have run before.
void UserStores::UseLocalStores()
{
    lookUpOrder_ = {tokenStore_, localStore_};
}

void UserStores::Append(std::shared_ptr<IUserStore> store)
{
    lookUpOrder_.push_back(std::move(store));
}

void UserStores::UseDirectory(const kesto::PublicActiveDirectory& directory, const kesto::SecretActiveDirectory& secret)
{
    // Only the switch from off to on creates the store and archives the local operators. Further
    // calls just pass on new settings, so the store never stands in the order twice.
    if (!directoryStore_) {
        directoryStore_ = std::make_shared<ActiveDirectoryUserStore>(directoryAccess_);
        lookUpOrder_.push_back(directoryStore_);
        // From now on operators come from the directory.
        if (localStore_) {
            localStore_->ArchiveAllOperators();
        }
    }
    // The store was built over this same access object, so new settings need no new store.
    directoryAccess_->SetSettings(directory);
    directoryAccess_->SetSecretSettings(secret);
}

// The store must leave the order before the pointer is reset, because the pointer is what it is
// found by. directoryAccess_ keeps its last settings.
void UserStores::DropDirectory()
{
    if (directoryStore_) {
        lookUpOrder_.erase(std::remove(lookUpOrder_.begin(), lookUpOrder_.end(),
                                       std::static_pointer_cast<IUserStore>(directoryStore_)),
                           lookUpOrder_.end());
        directoryStore_.reset();
    }
}

std::shared_ptr<IUserStore> UserStores::StoreOf(const std::string& uniqueName) const
{
    for (const auto& store : lookUpOrder_) {
        if (store != tokenStore_ && store->DoesUserExist(uniqueName)) {
            return store;
        }
    }
    return nullptr;
}

// Asks the stores for the user directly instead of going through StoreOf, which saves a second
// look-up. The first store that returns a user wins, so the order decides between two users of one
// name.
std::shared_ptr<IUser> UserStores::GetUser(const std::string& uniqueName) const
{
    for (const auto& store : lookUpOrder_) {
        if (store == tokenStore_) {
            continue;
        }
        if (auto user = store->GetUser(uniqueName)) {
            return user;
        }
    }
    return nullptr;
}

bool UserStores::IsKeyName(const std::string& uniqueName) const
{
    // Names kept but unreadable: any name may be a key's, so none is given
    // to a local user until the file is mended.
    return keyNamesUnread_ || keyNames_.count(uniqueName) != 0 || (tokenStore_ && tokenStore_->DoesUserExist(uniqueName));
}

// The insert is part of the condition: a new name is in the set, and counts for IsKeyName, even
// when there is no file to write. A name already in the set returns early, so repeated logins with
// one key do not write the file again.
bool UserStores::NoteKeyName(const std::string& uniqueName) const
{
    // A damaged file is left as it is: written anew it would forget the
    // names it held.
    if (uniqueName.empty() || !keyNames_.insert(uniqueName).second || keyNamesFile_.empty() || keyNamesUnread_) {
        return true;
    }
    // The file is written whole from the set each time, not appended to.
    Json::Value names(Json::arrayValue);
    for (const auto& name : keyNames_) {
        names.append(name);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    if (!kesto::ReplaceFileDurably(keyNamesFile_, Json::writeString(builder, names))) {
        LOG(ERROR) << "The names of the user keys could not be kept";
        return false;
    }
    return true;
}

// The directory store is asked through FindKeptUser here, not through DoesUserExist as in StoreOf.
bool UserStores::IsKnownWithoutDirectory(const std::string& uniqueName) const
{
    return IsKnownByOtherStore(uniqueName) || (directoryStore_ && directoryStore_->FindKeptUser(uniqueName) != nullptr);
}

// With the directory off, directoryStore_ is null and the first comparison excludes no store that
// exists.
bool UserStores::IsKnownByOtherStore(const std::string& uniqueName) const
{
    for (const auto& store : lookUpOrder_) {
        if (store != directoryStore_ && store != tokenStore_ && store->DoesUserExist(uniqueName)) {
            return true;
        }
    }
    return false;
}

// Before the first Build there is no local store, and the mode is kUserless.
UserManagementMode UserStores::GetMode() const
{
    return localStore_ ? localStore_->GetUserManagementMode() : UserManagementMode::kUserless;
}

}  // namespace korvan::user
