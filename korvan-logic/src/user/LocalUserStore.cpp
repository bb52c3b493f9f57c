/*
 * Makes changes to the user list in memory, saves them to its file and then announces them through
 * a callback. A typical change looks up the user, takes a snapshot, alters the list and ends in
 * Commit, which puts the snapshot back when the write fails. Adding and modifying a user also pass
 * CheckRoom, so a record too big for the site's store is refused before the write. Login counters
 * and records received from the site go another way: they stay in memory even when they cannot be
 * saved. The helpers at the top work out how much of a refused record would have fitted.
 */
#include "korvan-logic/user/LocalUserStore.h"

#include <algorithm>
#include <string_view>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserDeserializer.h"

namespace korvan::user {
namespace {

// The bytes one character (its UTF-8 bytes) takes of the site's store's
// answer: once escaped in the record's text, and the record's text escaped
// again as the answer's value.
std::size_t AnswerBytesOfCharacter(std::string_view character)
{
    // A character of several bytes is not escaped, so it costs its own length; only single bytes
    // go through the switch.
    if (character.size() != 1) {
        return character.size();
    }
    switch (character.front()) {
    case '"':
    case '\\':
        // A quote becomes \" in the record's text (2 bytes), and escaping both of those again
        // gives \\\" (4 bytes).
        return 4;
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        // A line feed becomes \n as two characters; the second pass doubles only the backslash,
        // which makes 3 bytes.
        return 3;
    default:
        return static_cast<unsigned char>(character.front()) < 0x20 ? 7 : 1;
    }
}

// Calls each with every character of text (a UTF-8 lead byte and its
// continuation bytes; a stray continuation byte counts as one).
template <typename Each>
void ForEachCharacter(const std::string& text, Each each)
{
    std::size_t start = 0;
    while (start < text.size()) {
        // Starting one past the lead byte guarantees progress, even when the text begins with a
        // stray continuation byte.
        std::size_t end = start + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
            ++end;
        }
        each(std::string_view(text).substr(start, end - start));
        start = end;
    }
}

// The characters of a record's names and properties, and how many of them,
// taken in order, fit the room the record leaves them.
LocalUserStore::RecordRoom RoomOf(User& user, std::size_t largest)
{
    // The order sets what "the first characters" means in the refusal text: first name, last name,
    // then each property's key and value. Missing names count as empty.
    std::vector<std::string> texts{user.GetFirstName().value_or(""), user.GetLastName().value_or("")};
    for (const auto& [key, value] : user.GetProperties()) {
        texts.push_back(key);
        texts.push_back(value);
    }
    std::size_t textBytes = 0;
    for (const auto& text : texts) {
        ForEachCharacter(text, [&textBytes](std::string_view c) { textBytes += AnswerBytesOfCharacter(c); });
    }
    // What the record takes besides these texts is its largest size less their cost. With a limit
    // of 1000, a largest size of 1200 and texts of 500 bytes, the rest is 700 and the room left is
    // 300. Both min calls keep the unsigned subtractions from wrapping below zero.
    const std::size_t rest = largest - std::min(largest, textBytes);
    std::size_t room = kesto::mesh::Store::kMaxRecordBytes - std::min(rest, kesto::mesh::Store::kMaxRecordBytes);
    LocalUserStore::RecordRoom counted;
    bool full = false;
    for (const auto& text : texts) {
        ForEachCharacter(text, [&](std::string_view c) {
            ++counted.characters;
            const std::size_t bytes = AnswerBytesOfCharacter(c);
            // Once one character does not fit, full stays set, so a cheaper one later is not
            // counted. That keeps fitting the length of an unbroken beginning of the texts, while
            // characters goes on counting to the end.
            full = full || bytes > room;
            if (!full) {
                room -= bytes;
                ++counted.fitting;
            }
        });
    }
    return counted;
}

}  // namespace

// The closing "Nothing was changed" relies on the callers of CheckRoom: AddUser refuses before the
// user joins the list, and ModifyUser restores its snapshot.
std::string LocalUserStore::RecordTooLargeText(const RecordRoom& room)
{
    return "The user's record would take more than a record may take in the site's store: its names and properties "
           "hold " +
           std::to_string(room.characters) + " characters, of which the first " + std::to_string(room.fitting) +
           " fit. Shorten its names or properties. Nothing was changed";
}

LocalUserStore::LocalUserStore(std::shared_ptr<kesto::IJsonFile> file, std::shared_ptr<SettingsRepository> settings,
                               sigc::slot<void()> changeCallback) :
    list_(std::make_shared<LocalUserList>(std::move(file))),
    settings_(std::move(settings)),
    changeCallback_(std::move(changeCallback))
{
}

void LocalUserStore::Notify()
{
    // An empty or blocked slot is skipped, so a store can be built without a callback.
    if (changeCallback_ && !changeCallback_.blocked()) {
        changeCallback_();
    }
}

// The caller must take the snapshot before its first change, since this restores the whole list
// from it when the write fails. The callback runs only after a successful write, so listeners are
// not told of a change that is then taken back.
kesto::ErrorCode LocalUserStore::Commit(const LocalUserList::Snapshot& before, bool notify)
{
    if (!list_->WriteToFile()) {
        list_->Restore(before);
        return kWriteFailed;
    }
    if (notify) {
        Notify();
    }
    return kesto::kNoError;
}

// Compares the record's largest size with the size before the change, and only a record that grew
// is held to the limits. One already over the limit can therefore still be shortened or edited at
// the same size. It undoes nothing itself: a caller that has already altered the list must restore
// it on any code but kNoError.
kesto::ErrorCode LocalUserStore::CheckRoom(const std::shared_ptr<User>& user, std::size_t roomBefore)
{
    const std::size_t room = LocalUserList::LargestEntryBytes(*user);
    if (room <= roomBefore) {
        return kesto::kNoError;
    }
    if (room > kesto::mesh::Store::kMaxRecordBytes) {
        // Kept so that the counts can be put into the refusal text. Only this refusal sets them; a
        // full site store leaves the earlier value in place.
        lastRefusal_ = RoomOf(*user, room);
        LOG(ERROR) << "The record of user " << user->GetUniqueName() << " would take up to " << room
                   << " bytes of the site's store, more than the " << kesto::mesh::Store::kMaxRecordBytes
                   << " a record may: the change is refused";
        return kRecordTooLarge;
    }
    // This second limit concerns the site's store as a whole, not the single record. Without a
    // shareCheck_ set, it does not apply.
    if (shareCheck_ && !shareCheck_(*UserDeserializer::CreateMeshEntry(user))) {
        LOG(ERROR) << "The site's store cannot take the record of user " << user->GetUniqueName()
                   << ": it holds the most it may; the change is refused";
        return kSiteStoreFull;
    }
    return kesto::kNoError;
}

bool LocalUserStore::DoesUserExist(const std::string& uniqueName)
{
    return list_->DoesUserExist(uniqueName);
}

std::shared_ptr<IUser> LocalUserStore::GetUser(const std::string& uniqueName)
{
    return list_->GetUser(uniqueName);
}

bool LocalUserStore::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    const auto user = list_->GetUser(uniqueName);
    // The length is tested before the password is hashed, so an overlong input costs no hashing.
    if (!user || password.size() > kMaxPasswordLength || !user->IsPasswordCorrect(password)) {
        return false;
    }
    // Renewing the hash needs the plain password, which is at hand only now that it has proved
    // correct. The login succeeds whether or not the renewal does; after a failure the old hash
    // stays and the next login tries again.
    if (user->NeedsRehash()) {
        const auto before = list_->TakeSnapshot();
        if (user->Rehash(password) == kesto::kNoError && Commit(before, true) == kesto::kNoError) {
            LOG(INFO) << "Password hash of user " << uniqueName << " renewed";
        } else {
            // Needed when Rehash itself fails, because Commit is then not reached to restore the
            // list.
            list_->Restore(before);
        }
    }
    return true;
}

bool LocalUserStore::MatchesPasswordPolicy(const std::string& uniqueName, const std::string& password)
{
    // Anyone who is not an operator, an unknown name included, is judged by the administrators'
    // policy.
    const bool operatorUser = IsUserOfType(uniqueName, kesto::UserType::kOperator);
    // The namespace is spelled out because the bare name would find this member function instead
    // of the free one.
    return user::MatchesPasswordPolicy(
        password,
        PasswordPolicyFor(settings_.get(), operatorUser ? kesto::UserType::kOperator : kesto::UserType::kUserAdmin),
        PreventsCommonPasswords(settings_.get()));
}

kesto::ErrorCode LocalUserStore::SetPassword(const std::string& uniqueName, const std::string& password)
{
    // The policy comes before the lookup, so a weak password for an unknown user reports the
    // violation, not kUserNotFound.
    if (!MatchesPasswordPolicy(uniqueName, password)) {
        LOG(ERROR) << "Password violates constraints";
        return kPasswordViolatesConstraints;
    }
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        return kUserNotFound;
    }
    const auto before = list_->TakeSnapshot();
    const auto code = user->SetPassword(password);
    if (code != kesto::kNoError) {
        return code;
    }
    // Stamped before the write, so the file and whoever is notified get the password and its stamp
    // together.
    list_->StampPassword(*user);
    return Commit(before, true);
}

bool LocalUserStore::IsUserOfType(const std::string& uniqueName, const kesto::UserType& type)
{
    const auto user = list_->GetUser(uniqueName);
    // An unknown user is of no type, so both overloads answer false for it.
    return user && user->GetUserType() == type;
}

bool LocalUserStore::IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types)
{
    const auto user = list_->GetUser(uniqueName);
    return user && types.count(user->GetUserType()) != 0;
}

std::vector<std::string> LocalUserStore::GetBlockedUsers()
{
    std::vector<std::string> names;
    for (const auto& user : list_->GetUsers()) {
        if (user->GetUserStatus() == kesto::UserStatus::kBlocked) {
            names.push_back(user->GetUniqueName());
        }
    }
    return names;
}

bool LocalUserStore::IsUserBlocked(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    return user && user->GetUserStatus() == kesto::UserStatus::kBlocked;
}

kesto::ErrorCode LocalUserStore::BlockUser(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        return kUserNotFound;
    }
    const auto before = list_->TakeSnapshot();
    user->SetUserStatus(kesto::UserStatus::kBlocked);
    return Commit(before, true);
}

kesto::ErrorCode LocalUserStore::UnblockUser(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        return kUserNotFound;
    }
    const auto before = list_->TakeSnapshot();
    user->SetUserStatus(kesto::UserStatus::kActive);
    // The counter is cleared in the same write as the status. Otherwise a user blocked after 3
    // failures would come back with those 3 still counted.
    user->SetFailedLoginAttempts(0);
    return Commit(before, true);
}

unsigned int LocalUserStore::GetFailedLoginAttempts(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    // An unknown user gives 0, the same as a user without failed logins.
    return user ? user->GetFailedLoginAttempts() : 0U;
}

// Returns whether the user exists, not whether the count was saved. It only counts: blocking is
// left to the caller through BlockUser.
bool LocalUserStore::IncrementFailedLoginAttempt(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        return false;
    }
    user->SetFailedLoginAttempts(user->GetFailedLoginAttempts() + 1);
    // The result is ignored on purpose and no snapshot is taken: rolling the count back would let
    // failed logins go uncounted whenever the file cannot be written.
    list_->WriteToFile();
    Notify();
    return true;
}

bool LocalUserStore::ResetLoginAttempts(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        return false;
    }
    // Every successful login comes here: rewriting the whole list (and telling
    // the mesh) when nothing changed would make a login grow with the list.
    if (user->GetFailedLoginAttempts() == 0) {
        return true;
    }
    user->SetFailedLoginAttempts(0);
    // As with the increment, a failed write leaves the new count in memory and the callback still
    // runs.
    list_->WriteToFile();
    Notify();
    return true;
}

std::optional<std::uint8_t> LocalUserStore::GetPasswordValidityMonths(const std::string& uniqueName)
{
    const auto user = list_->GetUser(uniqueName);
    // No value can mean an unknown user as well as one without a validity period.
    return user ? user->GetPasswordValidityMonths() : std::nullopt;
}

void LocalUserStore::ClearAllUsers()
{
    // Does not go through Commit, so there is no snapshot to return to and the change callback is
    // not called.
    list_->ClearUsers();
}

kesto::ErrorCode LocalUserStore::AddUser(const std::string& uniqueName, const std::string& firstName,
                                         const std::string& lastName, const kesto::UserType& type,
                                         const kesto::UserStatus& status, const std::string& password,
                                         AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                         const UserProperties& properties)
{
    // A deleted user's marker does not count as existing, so its name can be used again.
    if (DoesUserExist(uniqueName)) {
        LOG(ERROR) << "A user with the same unique name already exists";
        return kUserExists;
    }
    const auto code =
        UserBase::CheckValidity(uniqueName, firstName, lastName, type, status, password,
                                PasswordPolicyFor(settings_.get(), type), PreventsCommonPasswords(settings_.get()));
    if (code != kesto::kNoError) {
        return code;
    }
    const auto before = list_->TakeSnapshot();
    const auto passwordChange = Now();
    const auto user = std::make_shared<User>(uniqueName, firstName, lastName, type, status, password, allowedModels,
                                             passwordChange, validityMonths, properties, 0, Now(), 0);
    // The stamp is part of the record, so it is set before the size is measured.
    list_->StampPassword(*user);
    // A size before of 0 makes a new record face both limits. A refusal needs no restore, since
    // the user is not in the list yet.
    if (const auto room = CheckRoom(user, 0); room != kesto::kNoError) {
        return room;
    }
    list_->AddUser(user);
    return Commit(before, true);
}

// Edits the listed user in place, so refusals after the edit must restore the snapshot. The
// password is checked against the policy of the new type, not the old one; without a password the
// present one stays, even if an administrator becomes an operator.
kesto::ErrorCode LocalUserStore::ModifyUser(const std::string& uniqueName, const std::string& firstName,
                                            const std::string& lastName, const kesto::UserType& type,
                                            const kesto::UserStatus& status,
                                            const std::optional<std::string>& password, AllowedModels allowedModels,
                                            std::optional<unsigned int> validityMonths,
                                            const UserProperties& properties)
{
    const auto user = list_->GetUser(uniqueName);
    if (!user) {
        LOG(ERROR) << "A user with this unique name does not exist";
        return kUserNotFound;
    }
    const auto code =
        UserBase::CheckValidity(uniqueName, firstName, lastName, type, status, password,
                                PasswordPolicyFor(settings_.get(), type), PreventsCommonPasswords(settings_.get()));
    if (code != kesto::kNoError) {
        return code;
    }
    const auto before = list_->TakeSnapshot();
    // Must be measured before Modify, which changes this same object; afterwards the two sizes
    // would be equal and CheckRoom would let anything pass.
    const std::size_t roomBefore = LocalUserList::LargestEntryBytes(*user);
    user->Modify(firstName, lastName, type, status, allowedModels, validityMonths, properties, password);
    // An edit that leaves the password alone must keep the stamp from when that password was set.
    if (password) {
        list_->StampPassword(*user);
    }
    if (const auto room = CheckRoom(user, roomBefore); room != kesto::kNoError) {
        list_->Restore(before);
        return room;
    }
    return Commit(before, true);
}

kesto::ErrorCode LocalUserStore::RemoveUser(const std::string& uniqueName)
{
    if (!list_->DoesUserExist(uniqueName)) {
        LOG(ERROR) << "A user with this unique name does not exist";
        return kUserNotFound;
    }
    const auto before = list_->TakeSnapshot();
    // The record stays in the list as a marker with a deletion date, which lets the rest of the
    // site learn of the removal. DoesUserExist no longer finds it, so a second removal gives
    // kUserNotFound.
    list_->DeleteUserWithUniqueUserName(uniqueName);
    return Commit(before, true);
}

kesto::ErrorCode LocalUserStore::ArchiveAllOperators()
{
    // One snapshot and one write cover all operators, so a failed write leaves none of them
    // archived. Blocked operators are archived too.
    const auto before = list_->TakeSnapshot();
    for (const auto& user : list_->GetUsers()) {
        if (user->GetUserType() == kesto::UserType::kOperator &&
            user->GetUserStatus() != kesto::UserStatus::kArchived) {
            user->SetUserStatus(kesto::UserStatus::kArchived);
        }
    }
    return Commit(before, true);
}

std::vector<std::shared_ptr<IUser>> LocalUserStore::GetAllUsers()
{
    const auto users = list_->GetUsers();
    return {users.begin(), users.end()};
}

bool LocalUserStore::SetUserManagementMode(UserManagementMode mode)
{
    const auto before = list_->TakeSnapshot();
    list_->SetUserManagementMode(mode);
    // The mode and the site id are saved without the change callback, which is for changes to
    // users: three additions, a removal, a block and a failed login followed by both of these make
    // 6 calls, not 8.
    return Commit(before, false) == kesto::kNoError;
}

bool LocalUserStore::GenerateSiteId()
{
    const auto before = list_->TakeSnapshot();
    list_->GenerateSiteId();
    return Commit(before, false) == kesto::kNoError;
}

bool LocalUserStore::SetSiteId(const std::string& siteId)
{
    const auto before = list_->TakeSnapshot();
    list_->SetSiteId(siteId);
    return Commit(before, false) == kesto::kNoError;
}

bool LocalUserStore::ReplaceFromFile(const std::shared_ptr<kesto::IJsonFile>& file)
{
    const auto before = list_->TakeSnapshot();
    // A replacement that fails part way is undone from the snapshot. Unlike RestoreFromFile,
    // success does not call the change callback.
    if (!list_->ReplaceFromFile(file)) {
        list_->Restore(before);
        return false;
    }
    return true;
}

bool LocalUserStore::RestoreFromFile(const std::shared_ptr<kesto::IJsonFile>& file, bool sharedWithSite,
                                     LocalUserList::RestoreCounts* counts)
{
    const auto before = list_->TakeSnapshot();
    // While the users are shared with a site, the file is merged and changes made since the export
    // stay; alone, the file replaces the list. If three of four exported users have changed since
    // and the fourth is missing here, a merge counts 1 taken and 3 kept.
    if (!(sharedWithSite ? list_->MergeFromFile(file, counts) : list_->RestoreFromFile(file, counts))) {
        list_->Restore(before);
        return false;
    }
    // The mesh takes what the records brought back.
    Notify();
    return true;
}

std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> LocalUserStore::GetMeshEntries()
{
    return list_->GetMeshEntries();
}

// When the list reports that it took nothing, there is neither a write nor a callback. Otherwise
// receivedCallback_ is called, even after a failed write, and not the change callback that
// announces changes made here.
void LocalUserStore::ApplySyncedEntries(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries)
{
    // What the site decided is kept across a restart, even one without peers.
    // A failed write keeps the records in memory: the mesh holds them too and
    // the next change or pass writes them again.
    if (!list_->ApplySyncedEntries(entries)) {
        return;
    }
    if (!list_->WriteToFile()) {
        LOG(ERROR) << "Users received from the site are not saved yet";
    }
    if (receivedCallback_) {
        receivedCallback_();
    }
}

}  // namespace korvan::user
