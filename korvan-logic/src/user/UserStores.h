#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/Types.h"
#include "korvan-logic/user/UserManagementMode.h"

namespace kesto {
class IJsonFile;
namespace mesh {
struct MeshEntry;
}
struct PublicActiveDirectory;
struct SecretActiveDirectory;
}  // namespace kesto

namespace korvan {
class IFileLocator;
class SettingsRepository;
namespace settings::configuration {
class UserManager;
}
}  // namespace korvan

namespace korvan::user {

class ActiveDirectoryAccess;
class ActiveDirectoryUserStore;
class IUser;
class IUserStore;
class LocalUserStore;
class TokenUserStore;

// The user stores and the order in which a name is looked up in them: the
// local list, then the directory while it is switched on. A user key's user
// is another person than a local or directory user of the same name: a name
// alone never finds them (StoreOf, GetUser); a session opened with the key
// does, through Token(). Every part of the user manager asks here whom a
// name belongs to.
class UserStores : public sigc::trackable {
public:
    // changed runs after each change of the local list or of a token user
    // made here (what the site is told).
    UserStores(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IJsonFile> localUserList,
               std::shared_ptr<SettingsRepository> settings,
               std::shared_ptr<settings::configuration::UserManager> configuration, std::function<void()> changed);
    ~UserStores();
    UserStores(const UserStores&) = delete;
    UserStores& operator=(const UserStores&) = delete;

    // New local and token stores over the list file; the look-up order is left alone.
    void Build();
    // Runs after every change of the users' records, made here or received
    // from the site: where what is held about a user follows the record.
    void SetRecordsChanged(std::function<void()> recordsChanged) { recordsChanged_ = std::move(recordsChanged); }
    // Empties the look-up order; the directory store stays until dropped.
    void ClearLookUpOrder();
    // The token and local stores in their order (after Build or a mode change).
    void UseLocalStores();
    void Append(std::shared_ptr<IUserStore> store);
    // How far the site's clocks run ahead of this instrument's: given to the
    // local store now and to every one built after.
    void SetSiteAhead(std::function<std::optional<kesto::DateTime>()> siteAhead);
    // Whether the site's store can take an entry (LocalUserStore::SetShareCheck),
    // for the local store now and each built later.
    void SetShareCheck(std::function<bool(const kesto::mesh::MeshEntry&)> check);
    // Switches the directory store on (placed last in the order) with these
    // settings, or off.
    void UseDirectory(const kesto::PublicActiveDirectory& directory, const kesto::SecretActiveDirectory& secret);
    void DropDirectory();

    // The local or directory store that holds the name; never the token store.
    std::shared_ptr<IUserStore> StoreOf(const std::string& uniqueName) const;
    std::shared_ptr<IUser> GetUser(const std::string& uniqueName) const;
    bool DoesUserExist(const std::string& uniqueName) const { return StoreOf(uniqueName) != nullptr; }
    // Whether a store answers for the name without asking the directory server.
    bool IsKnownWithoutDirectory(const std::string& uniqueName) const;
    // Whether a store other than the directory's knows the name.
    bool IsKnownByOtherStore(const std::string& uniqueName) const;
    UserManagementMode GetMode() const;

    // The names user keys have had on this instrument (a key made or
    // presented here), kept across restarts: a local user may not take one.
    bool IsKeyName(const std::string& uniqueName) const;
    // A key of this name was made or presented here; false when the record
    // of it could not be kept on the medium.
    bool NoteKeyName(const std::string& uniqueName) const;

    const std::vector<std::shared_ptr<IUserStore>>& LookUpOrder() const { return lookUpOrder_; }
    const std::shared_ptr<LocalUserStore>& Local() const { return localStore_; }
    const std::shared_ptr<TokenUserStore>& Token() const { return tokenStore_; }
    const std::shared_ptr<ActiveDirectoryUserStore>& Directory() const { return directoryStore_; }
    const std::shared_ptr<ActiveDirectoryAccess>& DirectoryAccess() const { return directoryAccess_; }
    const std::shared_ptr<kesto::IJsonFile>& ListFile() const { return localUserList_; }
    const std::shared_ptr<SettingsRepository>& Settings() const { return settings_; }
    const std::shared_ptr<settings::configuration::UserManager>& Configuration() const { return configuration_; }

    static constexpr const char* kKeyNamesFile = "user-key-names.json";
    // A name is at most a few hundred bytes; ten thousand keys fit.
    static constexpr std::size_t kMaxKeyNamesBytes = 4U << 20U;

private:
    void OnChange();
    void LoadKeyNames();
    void OnRecordsChanged();

    // Held for the life of the stores: the directory's CA certificate is
    // written to the locator's temporary directory, which goes with it.
    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<kesto::IJsonFile> localUserList_;
    std::shared_ptr<SettingsRepository> settings_;
    std::shared_ptr<settings::configuration::UserManager> configuration_;
    std::function<void()> changed_;
    std::function<void()> recordsChanged_;
    std::function<std::optional<kesto::DateTime>()> siteAhead_;
    std::function<bool(const kesto::mesh::MeshEntry&)> shareCheck_;
    std::shared_ptr<ActiveDirectoryAccess> directoryAccess_;
    std::shared_ptr<ActiveDirectoryUserStore> directoryStore_;
    std::shared_ptr<TokenUserStore> tokenStore_;
    std::shared_ptr<LocalUserStore> localStore_;
    std::vector<std::shared_ptr<IUserStore>> lookUpOrder_;
    // Noted by the login paths and the administration, which see the stores
    // as const: what they note is a fact about keys, not about the stores.
    mutable std::set<std::string> keyNames_;
    std::string keyNamesFile_;
    bool keyNamesUnread_ = false;
};

}  // namespace korvan::user
