/*
 * Keeps the instrument's local users with the user-management mode, the site id and the site
 * secret, and carries them between memory, a JSON file and the mesh. Deleted users stay in the
 * list as marked records, so that a deletion can be merged and passed on like any other change.
 * Changes from the mesh or from an export go through the merge of the single record, after which a
 * received password may have its age judged anew. Most changes touch memory only: they reach the
 * file when WriteToFile is called. A snapshot can bring the state in memory back.
 */
#include "korvan-logic/user/LocalUserList.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserDeserializer.h"

namespace korvan::user {

// These words are what the file stores; UserManagementModeFromString must know the same ones, or a
// written list could not be read back.
std::string UserManagementModeToString(UserManagementMode mode)
{
    switch (mode) {
    case UserManagementMode::kUserless:
        return "userless mode";
    case UserManagementMode::kUserManagementEnabled:
        return "user management enabled";
    }
    return "invalid mode";
}

std::optional<UserManagementMode> UserManagementModeFromString(const std::string& text)
{
    if (text == "userless mode") {
        return UserManagementMode::kUserless;
    }
    if (text == "user management enabled") {
        return UserManagementMode::kUserManagementEnabled;
    }
    LOG(ERROR) << "Invalid user management mode";
    return std::nullopt;
}

// Gives an empty text for a usable document, else the reason it is refused. Single user records
// are not looked at here.
std::string LocalUserList::CheckShape(const Json::Value& document)
{
    if (!document.isObject()) {
        return "not an object";
    }
    // A null list passes because Serialize writes null, not an empty array, when there are no
    // users.
    if (!document.isMember("users") || !(document["users"].isArray() || document["users"].isNull())) {
        return "no list of users";
    }
    // A missing key reads as null here, so a document without a mode is refused by the same test
    // as one with a mode that is not text.
    const Json::Value& mode = document["mode"];
    if (!mode.isString() || !UserManagementModeFromString(mode.asString())) {
        return "no known user-management mode";
    }
    if (document.isMember("site_id") && !document["site_id"].isString()) {
        return "a site id that is not text";
    }
    return {};
}

// Without a file the list lives in memory only, and WriteToFile returns false.
LocalUserList::LocalUserList(std::shared_ptr<kesto::IJsonFile> file) : file_(std::move(file))
{
    if (!file_) {
        return;
    }
    if (file_->IsDamaged()) {
        // Neither the list nor its backup can be read: nobody is let in (the
        // instrument stops at the error screen) until the file is mended.
        LOG(ERROR) << "The local user list is damaged: user management stays on with no user";
        mode_ = UserManagementMode::kUserManagementEnabled;
        return;
    }
    Deserialize(file_->GetJson());
}

Json::Value LocalUserList::Serialize() const
{
    Json::Value document;
    document["mode"] = UserManagementModeToString(mode_);
    document["site_id"] = siteId_;
    // Left out rather than written empty: Deserialize reports a secret that is present but
    // unreadable as an error, and a site id without any secret as a warning.
    if (!siteSecret_.empty()) {
        document["site_secret"] = kesto::EncodeBase64(siteSecret_);
    }
    document["users"] = Json::Value();
    // Deleted users are written as well; otherwise a deletion would be forgotten at the next start
    // and an older record from the mesh could bring the user back.
    for (const auto& user : users_.All()) {
        document["users"].append(UserDeserializer::UserToJson(user));
    }
    LOG(INFO) << users_.All().size() << " users serialized";
    return document;
}

// Takes over the mode, site id, secret and users of a document. One that is no object or lacks
// "users" changes nothing at all.
void LocalUserList::Deserialize(const Json::Value& document)
{
    if (!document.isObject() || !document.isMember("users")) {
        return;
    }
    const Json::Value& mode = document["mode"];
    // An unknown word changes nothing: it is never read as "userless".
    if (const auto known = UserManagementModeFromString(mode.isString() ? mode.asString() : std::string())) {
        mode_ = *known;
    }
    const Json::Value& siteId = document["site_id"];
    siteId_ = siteId.isString() ? siteId.asString() : std::string();
    // Cleared before reading, so that a secret held until now never stays beside a site id it was
    // not read with.
    siteSecret_.clear();
    if (const Json::Value& secret = document["site_secret"]; secret.isString()) {
        const auto bytes = kesto::DecodeBase64Checked(secret.asString());
        // A secret that decodes but has another length is refused too, and the list goes on
        // without one.
        if (bytes && bytes->size() == kesto::mesh::MeshAuth::kSecretBytes) {
            siteSecret_.assign(bytes->begin(), bytes->end());
        } else {
            LOG(ERROR) << "The site secret of the local user list is not readable; the mesh stays off";
        }
    } else if (!siteId_.empty()) {
        LOG(WARNING) << "The local user list holds no site secret; the mesh stays off";
    }
    const Json::Value& users = document["users"];
    if (!users.isArray()) {
        return;
    }
    // Records that cannot be read are left out one by one, so one bad record does not cost the
    // others; the log shows how many were kept.
    std::vector<std::shared_ptr<User>> kept;
    for (const auto& object : users) {
        if (auto user = UserDeserializer::CreateUser(object)) {
            kept.push_back(std::move(user));
        }
    }
    LOG(INFO) << kept.size() << "/" << users.size() << " users deserialized successfully";
    users_.Assign(std::move(kept));
}

std::string LocalUserList::FilePath() const
{
    return file_ ? file_->GetPath() + "/" + file_->GetName() : std::string();
}

// If the write fails, the change stays in memory: the caller learns of it by the false and decides
// whether to go back.
bool LocalUserList::WriteToFile()
{
    if (!file_) {
        return false;
    }
    file_->GetJson() = Serialize();
    if (!file_->Write()) {
        LOG(ERROR) << "Failed to write local user list to " << FilePath();
        return false;
    }
    LOG(INFO) << "Local user list written to " << FilePath();
    return true;
}

void LocalUserList::SetSiteId(const std::string& siteId)
{
    // The secret belongs to its site id: another id drops it, while setting the same id again
    // keeps it.
    if (siteId != siteId_) {
        siteSecret_.clear();
    }
    siteId_ = siteId;
}

// Makes id and secret together, from random bytes. Both are in memory only until the list is
// written.
void LocalUserList::GenerateSiteId()
{
    kesto::Binary bytes(32);
    randombytes_buf(bytes.data(), bytes.size());
    siteId_ = kesto::EncodeBase64(bytes);
    siteSecret_ = kesto::mesh::MeshAuth::CreateSecret();
}

// The pointers are those of the list itself, so a change made through one of them changes the
// list's record.
std::vector<std::shared_ptr<User>> LocalUserList::GetUsers() const
{
    std::vector<std::shared_ptr<User>> live;
    for (const auto& user : users_.All()) {
        if (!user->IsDeleted()) {
            live.push_back(user);
        }
    }
    return live;
}

std::shared_ptr<User> LocalUserList::GetUser(const std::string& uniqueName) const
{
    return users_.FirstLive(uniqueName);
}

std::size_t LocalUserList::GetUserCount() const
{
    return static_cast<std::size_t>(
        std::count_if(users_.All().begin(), users_.All().end(), [](const auto& user) { return !user->IsDeleted(); }));
}

// Unlike GetUser, this does not ask for a live record, so the caller may have to check whether the
// user is deleted.
std::shared_ptr<User> LocalUserList::FindUser(const std::string& uniqueName) const
{
    return users_.First(uniqueName);
}

// Replaces whatever is held under the name, live or deleted. A caller that must not overwrite a
// live user has to ask GetUser first.
void LocalUserList::AddUser(const std::shared_ptr<User>& user)
{
    const std::string name = user->GetUniqueName();
    const auto& held = users_.Named(name);
    if (held.empty()) {
        users_.Append(user);
    } else {
        // A user made again under the name of a deleted one is a change of
        // that record: it must win over the deletion on every instrument.
        for (const auto& record : held) {
            // One second past the held record's last change. If that was at 1000 and this
            // instrument's clock stamped the new user 990, all three times become 1001. With
            // several records held, the loop ends above the latest of them.
            const kesto::DateTime floor = record->GetLastModificationDate() + 1;
            User::ChangeTimes times = user->GetChangeTimes();
            times.password = std::max(times.password, floor);
            times.status = std::max(times.status, floor);
            times.details = std::max(times.details, floor);
            user->SetChangeTimes(times);
        }
        users_.ReplaceNamed(name, user);
    }
    LOG(INFO) << "New user added to local user list";
}

// The record is only marked, not removed, so that the deletion takes part in later merges.
void LocalUserList::DeleteUserWithUniqueUserName(const std::string& uniqueName)
{
    const auto user = GetUser(uniqueName);
    if (!user) {
        LOG(ERROR) << "Failed to delete user in local user list: not found";
        return;
    }
    user->MarkAsDeleted();
    LOG(INFO) << "User deleted in local user list";
}

// Unlike a deletion this leaves no record behind: a user of the same name arriving from the mesh
// later is added as a new one.
bool LocalUserList::ClearUsers()
{
    users_.Clear();
    return WriteToFile();
}

// Tells whether anything changed and leaves writing the file to the caller. Empty pointers and
// entries that give no user are passed over.
bool LocalUserList::ApplySyncedEntries(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries)
{
    if (entries.empty()) {
        return false;
    }
    bool changed = false;
    const kesto::DateTime farAhead = Now() + kFarAhead;
    for (const auto& entry : entries) {
        if (!entry) {
            continue;
        }
        const auto synced = UserDeserializer::CreateUserFromMeshEntry(*entry);
        if (!synced) {
            continue;
        }
        // The name is noted only when the stamp is too far ahead, so each user is warned about
        // once in the life of this list. The entry is merged all the same.
        if (synced->GetLastModificationDate() > farAhead && aheadLogged_.insert(synced->GetUniqueName()).second) {
            LOG(WARNING) << "A change of user " << synced->GetUniqueName() << " from another instrument is stamped "
                         << (synced->GetLastModificationDate() - farAhead + kFarAhead)
                         << " s ahead of this instrument's clock; changes made here after it are stamped later";
        }
        const auto held = users_.First(synced->GetUniqueName());
        if (!held) {
            // An unknown name is added even when its record is a deletion, so that this instrument
            // can hold it against older changes.
            users_.Append(synced);
            JudgeReceivedPassword(*synced);
            changed = true;
            continue;
        }
        // Field group by field group, the later change wins (of two alike the
        // larger), the same rule as the mesh store's, so every instrument keeps
        // the same record whatever order the changes arrive in.
        User& user = *held;
        // Copied before the merge, which changes the record in place. Only a password that changed
        // is judged again; a new status alone leaves its age as it was.
        const kesto::Binary hashBefore = user.GetPasswordHash();
        const kesto::DateTime dateBefore = user.GetLastPasswordChangeDate();
        if (user.MergeFrom(*synced)) {
            changed = true;
            if (user.GetPasswordHash() != hashBefore || user.GetLastPasswordChangeDate() != dateBefore) {
                JudgeReceivedPassword(user);
            }
        }
    }
    return changed;
}

std::optional<kesto::DateTime> LocalUserList::SiteAheadNow() const
{
    return siteAhead_ ? siteAhead_() : std::nullopt;
}

// Stores this instrument's clock measure with the password, for JudgeReceivedPassword on the
// instruments that receive it.
void LocalUserList::StampPassword(User& user) const
{
    user.SetPasswordSiteAhead(SiteAheadNow());
}

void LocalUserList::JudgeReceivedPassword(User& user)
{
    // A password carries the date of the clock that set it. Where that clock
    // ran far off ours (days behind: expiring here early; ahead: lasting too
    // long), its age counts from its date moved by the difference of the two
    // clocks, each measured against the site's clocks, by kLongestShift at
    // most. Never from its arrival: a password that expired while this
    // instrument was cut off is expired here as well.
    const kesto::DateTime date = user.GetLastPasswordChangeDate();
    const kesto::DateTime now = Now();
    const auto setterAhead = user.GetPasswordSiteAhead();
    // (Each measure is a record's or a clock's; a century bounds them, so
    // their difference cannot overflow.)
    static constexpr kesto::DateTime kCentury = 100LL * 366 * 24 * 3600;
    const auto bounded = [](kesto::DateTime ahead) { return std::clamp(ahead, -kCentury, kCentury); };
    // Above zero when the setter's clock ran behind ours. With the site 864000 s ahead of the
    // setter's clock and 86400 s ahead of ours, the result is 777600, so nine days are to be added
    // to the date. Without a measure from the setter nothing is moved; without one of our own,
    // ours counts as 0.
    const kesto::DateTime measured = setterAhead ? bounded(*setterAhead) - bounded(SiteAheadNow().value_or(0)) : 0;
    const kesto::DateTime shift = std::clamp(measured, -kLongestShift, kLongestShift);
    if (std::abs(shift) <= kFarAhead) {
        // 0 means that the age counts from the password's own date, and it undoes an earlier move.
        // A moved date is kept at 1 or more below, so it cannot be taken for this 0.
        user.SetPasswordAgeFrom(0);
        const auto validity = user.GetPasswordValidityMonths();
        // Warns only where no measure could have corrected the date. The name is noted last, once
        // all else holds, so that it is not used up without a warning.
        if (!setterAhead && validity && *validity != 0 && kesto::AddMonths(date, static_cast<int>(*validity)) <= now &&
            behindLogged_.insert(user.GetUniqueName()).second) {
            LOG(WARNING) << "A password of user " << user.GetUniqueName() << " from another instrument is dated "
                         << (now - date) << " s ago, past its validity of " << static_cast<int>(*validity)
                         << " months, and was set where the clock had not been compared with the site's; it counts"
                            " from that date (check that instrument's clock)";
        }
        return;
    }
    // No password was set later than now.
    user.SetPasswordAgeFrom(std::clamp<kesto::DateTime>(date + shift, 1, std::max<kesto::DateTime>(now, 1)));
    if (behindLogged_.insert(user.GetUniqueName()).second) {
        LOG(WARNING) << "A password of user " << user.GetUniqueName()
                     << " from another instrument was set where the clock ran " << std::abs(measured) << " s "
                     << (shift > 0 ? "behind" : "ahead of") << " this instrument's clock; its age counts from its date"
                     << " moved by " << std::abs(shift) << " s"
                     << (shift == measured ? "" : ", the most a password's date is moved")
                     << " (check that instrument's clock)";
    }
}

// Works on the two values alone and touches no list. Theirs unreadable gives no value, ours
// unreadable gives theirs unchanged, and otherwise the result is our record with their later
// changes merged in.
std::optional<std::string> LocalUserList::MergeMeshValues(const std::string& key, const std::string& ours,
                                                          const std::string& theirs)
{
    const auto theirUser = UserDeserializer::CreateUserFromMeshEntry({key, theirs, 0});
    if (!theirUser) {
        return std::nullopt;
    }
    const auto ourUser = UserDeserializer::CreateUserFromMeshEntry({key, ours, 0});
    if (!ourUser) {
        return theirs;
    }
    ourUser->MergeFrom(*theirUser);
    return UserDeserializer::CreateMeshEntry(ourUser)->value;
}

// The most bytes this user's entry may come to need, so that room can be reckoned before the
// record grows.
std::size_t LocalUserList::LargestEntryBytes(const User& user)
{
    // The measure of the site's clock a password carries lies within the
    // window of clocks measured (400 days: nine characters at most); a
    // deletion date takes ten digits; a hash of an older form is made again
    // in the default form, whose text and hash may be longer.
    static constexpr kesto::DateTime kLongestSiteAhead = -99'999'999;
    static constexpr std::size_t kDeletionDate = 10;
    static constexpr std::size_t kOtherHashForm = 96;
    // Measured on a copy, since the status and clock measure set here must not reach the real
    // record.
    auto largest = std::make_shared<User>(user);
    largest->SetUserStatus(kesto::UserStatus::kArchived);
    largest->SetPasswordSiteAhead(kLongestSiteAhead);
    const auto entry = UserDeserializer::CreateMeshEntry(largest);
    return kesto::mesh::Store::EntryAnswerBytes(entry->key, entry->value) + kDeletionDate +
           (user.GetHashAlgorithm() == PasswordHashAlgorithm::Default() ? 0 : kOtherHashForm);
}

// 0 for an entry that cannot be read as a user.
std::size_t LocalUserList::MeshEntryRoom(const std::string& key, const std::string& value)
{
    const auto user = UserDeserializer::CreateUserFromMeshEntry({key, value, 0});
    return user ? LargestEntryBytes(*user) : 0;
}

// Orders an entry by the oldest of its three change times: 500, 900 and 700 give 500. An entry
// that gives no user gets the largest number and so comes after all others in rising order.
std::int64_t LocalUserList::MeshEntryOrder(const std::string& key, const std::string& value)
{
    const auto user = UserDeserializer::CreateUserFromMeshEntry({key, value, 0});
    if (!user) {
        return std::numeric_limits<std::int64_t>::max();
    }
    const User::ChangeTimes& times = user->GetChangeTimes();
    return std::min({times.password, times.status, times.details});
}

// Takes the mode, site id and secret from the export along with the users, then writes the result
// to this list's own file, not to the one given.
bool LocalUserList::RestoreFromFile(const std::shared_ptr<kesto::IJsonFile>& file, RestoreCounts* counts)
{
    if (!file) {
        return false;
    }
    // The export's records come back as they were then, change times
    // included, and users it lacks leave the list without a deletion of
    // their own. Stamped now (by a clock a year ahead, say), they would win
    // over every change the site made since when the instrument meets it
    // again; as they were, the ordinary merge keeps those changes.
    Deserialize(file->GetJson());
    // Nothing is compared here, so every record now in the list counts as taken and none as kept.
    if (counts != nullptr) {
        *counts = {users_.All().size(), 0};
    }
    return WriteToFile();
}

// For 3 taken and 1 kept: "3 records taken, 1 kept because it was newer".
std::string LocalUserList::RestoreCountsText(const RestoreCounts& counts)
{
    return std::to_string(counts.taken) + (counts.taken == 1 ? " record" : " records") + " taken, " +
           std::to_string(counts.kept) + " kept because " + (counts.kept == 1 ? "it was" : "they were") + " newer";
}

bool LocalUserList::MergeFromFile(const std::shared_ptr<kesto::IJsonFile>& file, RestoreCounts* counts)
{
    if (!file) {
        return false;
    }
    // Read into a list of its own, from which only the users are used: this list's mode, site id
    // and secret stay.
    const LocalUserList restored(file);
    RestoreCounts tally;
    for (const auto& user : restored.users_.All()) {
        if (const auto held = users_.First(user->GetUniqueName())) {
            const User::ChangeTimes& ours = held->GetChangeTimes();
            const User::ChangeTimes& theirs = user->GetChangeTimes();
            // Compared before the merge, because both names refer to the records' own times and
            // the merge may change ours.
            const bool newer =
                ours.password > theirs.password || ours.status > theirs.status || ours.details > theirs.details;
            const bool changed = held->MergeFrom(*user);
            // One newer field group is enough to count as kept. With our password at 200 against
            // 100 and our status at 100 against 300, the status is taken over, yet the record
            // counts as kept. A record that is neither newer here nor changed counts as neither.
            tally.kept += newer ? 1 : 0;
            tally.taken += changed && !newer ? 1 : 0;
            continue;
        }
        users_.Append(user);
        ++tally.taken;
    }
    if (counts != nullptr) {
        *counts = tally;
    }
    return WriteToFile();
}

// Without a file given, the list as it stands is written, whereas RestoreFromFile refuses.
bool LocalUserList::ReplaceFromFile(const std::shared_ptr<kesto::IJsonFile>& file)
{
    if (file) {
        Deserialize(file->GetJson());
    }
    return WriteToFile();
}

std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> LocalUserList::GetMeshEntries()
{
    // Sorts the list itself, so the entries come in order of name however the users were added.
    // Deleted users are among them.
    users_.SortByName();
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> entries;
    entries.reserve(users_.All().size());
    for (const auto& user : users_.All()) {
        entries.push_back(UserDeserializer::CreateMeshEntry(user));
    }
    return entries;
}

// Keeps the pointers and a copy of each record: records are changed in place, so the pointers
// alone would show the later state.
LocalUserList::Snapshot LocalUserList::TakeSnapshot() const
{
    Snapshot snapshot{mode_, siteId_, siteSecret_, users_.All(), {}};
    snapshot.values.reserve(snapshot.records.size());
    for (const auto& user : snapshot.records) {
        snapshot.values.push_back(*user);
    }
    return snapshot;
}

void LocalUserList::Restore(const Snapshot& snapshot)
{
    mode_ = snapshot.mode;
    siteId_ = snapshot.siteId;
    siteSecret_ = snapshot.siteSecret;
    // The old values go back into the same objects, so whoever holds a pointer to a record sees
    // them too. Users added since drop out and removed ones return. The file is not written.
    for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
        *snapshot.records[i] = snapshot.values[i];
    }
    users_.Assign(snapshot.records);
}

}  // namespace korvan::user
