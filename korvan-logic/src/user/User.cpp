/*
 * Keeps one user's record and the times of its changes. The fields fall into three groups,
 * password, status and details, each with its own change time, so that records edited on several
 * instruments can be merged group by group. Setters change a field and call Touch, which moves the
 * group's time; MergeFrom compares these times and takes over the newer groups. A password is
 * stored as a salted hash in a form named by a text, and hashing first asks PreparedPasswordHashes
 * for a ready result. A new field usually belongs in GroupText, TakeGroup and AssignFrom alike.
 */
#include "korvan-logic/user/User.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/user/UserClock.h"

namespace korvan::user {
namespace {

constexpr const char* kArgon2idPrefix = "argon2id:ops=";
constexpr const char* kMemPart = ":mem=";

struct Argon2Limits {
    unsigned long long ops = 0;
    std::size_t mem = 0;
};

// "argon2id:ops=<n>:mem=<bytes>", exactly; anything else is not ours.
std::optional<Argon2Limits> ParseArgon2id(const std::string& text)
{
    const std::string prefix = kArgon2idPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    Argon2Limits limits;
    const char* begin = text.data() + prefix.size();
    const char* end = text.data() + text.size();
    // Reading stops at the first character that is no digit: in "argon2id:ops=3:mem=67108864" it
    // yields 3 and leaves ops.ptr at ":mem=". A missing or overflowing number sets ec.
    auto ops = std::from_chars(begin, end, limits.ops);
    const std::string mem = kMemPart;
    // The length is compared first, because the string built next reads mem.size() characters and
    // would run past the end of a shorter text.
    if (ops.ec != std::errc() || static_cast<std::size_t>(end - ops.ptr) < mem.size() ||
        std::string(ops.ptr, mem.size()) != mem) {
        return std::nullopt;
    }
    auto bytes = std::from_chars(ops.ptr + mem.size(), end, limits.mem);
    // Text left after the last digit makes the whole form unknown, so "mem=67108864k" is refused.
    if (bytes.ec != std::errc() || bytes.ptr != end) {
        return std::nullopt;
    }
    // The limits are handed on to crypto_pwhash, so the upper bounds keep a stored text from
    // asking for more time or memory than this program allows. Both bounds are themselves allowed
    // values.
    if (limits.ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || limits.ops > PasswordHashAlgorithm::kMaxOpsLimit ||
        limits.mem < crypto_pwhash_argon2id_MEMLIMIT_MIN || limits.mem > PasswordHashAlgorithm::kMaxMemLimit) {
        return std::nullopt;
    }
    return limits;
}

// A new record's salt: the one drawn with its prepared hash, if any.
std::string NewSaltFor(const std::string& password)
{
    if (auto prepared = PreparedPasswordHashes::NewSaltFor(password)) {
        return *prepared;
    }
    kesto::Binary bytes(10);
    randombytes_buf(bytes.data(), bytes.size());
    return kesto::EncodeBase64(bytes);
}

// Zero months and no value both mean that the password does not expire. Storing only the empty
// form spares the readers a second test.
std::optional<unsigned int> Validity(std::optional<unsigned int> months)
{
    if (months && *months == 0) {
        return std::nullopt;
    }
    return months;
}

}  // namespace

// Must stay in the exact form ParseArgon2id reads, or records written with it could no longer be
// checked.
std::string PasswordHashAlgorithm::Default()
{
    return std::string(kArgon2idPrefix) + std::to_string(kDefaultOpsLimit) + kMemPart +
           std::to_string(kDefaultMemLimit);
}

// The empty text is a form of its own, the plain salted hash in ComputePasswordHash, and so counts
// as known.
bool PasswordHashAlgorithm::IsKnown(const std::string& text)
{
    return text.empty() || ParseArgon2id(text).has_value();
}

bool UserBase::IsUserOfType(const kesto::UserType& type)
{
    return IsUserOfType(std::set<kesto::UserType>{type});
}

bool UserBase::IsUserOfType(const std::set<kesto::UserType>& types)
{
    return types.count(GetUserType()) != 0;
}

// Checks only the values that are given and returns the code of the first that fails, so the order
// of the tests decides: an empty unique name together with a weak password gives 10284, not 10533.
// The password is checked against the policy only when one is passed.
kesto::ErrorCode UserBase::CheckValidity(const std::optional<std::string>& uniqueName,
                                         const std::optional<std::string>& firstName,
                                         const std::optional<std::string>& lastName,
                                         const std::optional<kesto::UserType>& type,
                                         const std::optional<kesto::UserStatus>& status,
                                         const std::optional<std::string>& password, PasswordPolicy policy,
                                         bool preventCommonPasswords)
{
    if (uniqueName && uniqueName->empty()) {
        LOG(ERROR) << "Unique name of user is empty";
        return static_cast<kesto::ErrorCode>(10284);
    }
    if (firstName && firstName->empty()) {
        LOG(ERROR) << "First name of user is empty";
        return static_cast<kesto::ErrorCode>(10381);
    }
    if (lastName && lastName->empty()) {
        LOG(ERROR) << "Last name of user is empty";
        return static_cast<kesto::ErrorCode>(10792);
    }
    if (type && *type == kesto::UserType::kUndefined) {
        LOG(ERROR) << "User type is undefined";
        return static_cast<kesto::ErrorCode>(10457);
    }
    if (status && *status == kesto::UserStatus::kUndefined) {
        LOG(ERROR) << "User status is undefined";
        return static_cast<kesto::ErrorCode>(10106);
    }
    if (!password) {
        return kesto::kNoError;
    }
    if (!MatchesPasswordPolicy(*password, policy, preventCommonPasswords)) {
        LOG(ERROR) << "Password does not fulfill password constraints";
        return static_cast<kesto::ErrorCode>(10533);
    }
    return kesto::kNoError;
}

User::User(std::string uniqueName, std::string firstName, std::string lastName, kesto::UserType type,
           kesto::UserStatus status, const std::string& password, AllowedModels allowedModels,
           kesto::DateTime lastPasswordChange, std::optional<unsigned int> validityMonths, UserProperties properties,
           std::uint32_t failedLoginAttempts, kesto::DateTime lastModification, kesto::DateTime deletionDate) :
    User(std::move(uniqueName), std::move(firstName), std::move(lastName), type, status, {}, NewSaltFor(password),
         PasswordHashAlgorithm::Default(), allowedModels, lastPasswordChange, validityMonths, std::move(properties),
         failedLoginAttempts, lastModification, deletionDate)
{
    // Hashing needs salt_ and hashAlgorithm_ in place, so the other constructor fills them first
    // and leaves the hash empty. The salt came from NewSaltFor, so a hash prepared with that salt
    // is found here.
    ComputePasswordHash(password, passwordHash_);
}

// Takes the hash as it stands and computes nothing. All three groups start with lastModification
// as their change time, until SetChangeTimes gives each its own.
User::User(std::string uniqueName, std::string firstName, std::string lastName, kesto::UserType type,
           kesto::UserStatus status, kesto::Binary passwordHash, std::string salt, std::string hashAlgorithm,
           AllowedModels allowedModels, kesto::DateTime lastPasswordChange, std::optional<unsigned int> validityMonths,
           UserProperties properties, std::uint32_t failedLoginAttempts, kesto::DateTime lastModification,
           kesto::DateTime deletionDate) :
    uniqueName_(std::move(uniqueName)),
    firstName_(std::move(firstName)),
    lastName_(std::move(lastName)),
    type_(type),
    status_(status),
    passwordHash_(std::move(passwordHash)),
    salt_(std::move(salt)),
    hashAlgorithm_(std::move(hashAlgorithm)),
    allowedModels_(allowedModels),
    lastPasswordChange_(lastPasswordChange),
    validityMonths_(Validity(validityMonths)),
    properties_(std::move(properties)),
    failedLoginAttempts_(failedLoginAttempts),
    lastModification_(lastModification),
    deletionDate_(deletionDate),
    changeTimes_{lastModification, lastModification, lastModification}
{
}

// Keeps the rule that lastModification_ is the newest of the three times: 100, 250 and 180 give
// 250. NextChangeTime relies on it, so changeTimes_ should not be set without it.
void User::SetChangeTimes(const ChangeTimes& times)
{
    changeTimes_ = times;
    lastModification_ = std::max({times.password, times.status, times.details});
}

// Each change must be later than the one before, even within one tick or after the clock was set
// back: with a last modification of 500, a clock at 500 or at 400 gives 501 both times. Otherwise
// the change could lose against the older state in MergeFrom.
kesto::DateTime User::NextChangeTime() const
{
    return std::max(Now(), lastModification_ + 1);
}

void User::Touch(Group group)
{
    Touch({group});
}

void User::Touch(std::initializer_list<Group> groups)
{
    // Taken once before the loop, so that groups changed in one step carry the same time.
    const kesto::DateTime time = NextChangeTime();
    ChangeTimes times = changeTimes_;
    for (const Group group : groups) {
        (group == Group::kPassword ? times.password : group == Group::kStatus ? times.status : times.details) = time;
    }
    SetChangeTimes(times);
}

// Turns the values of a group into one text, by which Modify notices a change and MergeFrom
// settles a tie. The text must depend on the values alone, as instruments holding the same values
// have to arrive at the same text.
std::string User::GroupText(Group group) const
{
    // Each field with its length first, so that no two different groups give
    // the same text.
    std::string text;
    const auto add = [&text](const std::string& field) {
        // The fields "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; without the
        // lengths both would read "abc".
        text += std::to_string(field.size());
        text += ':';
        text += field;
    };
    switch (group) {
    case Group::kPassword:
        add(kesto::BinaryToHexString(passwordHash_));
        add(salt_);
        add(hashAlgorithm_);
        add(std::to_string(lastPasswordChange_));
        if (passwordSiteAhead_) {
            add(std::to_string(*passwordSiteAhead_));
        }
        break;
    case Group::kStatus:
        add(kesto::UserStatusToString(status_));
        add(std::to_string(deletionDate_));
        break;
    case Group::kDetails:
        add(firstName_);
        add(lastName_);
        add(kesto::UserTypeToString(type_));
        add(std::to_string(allowedModels_));
        add(std::to_string(validityMonths_.value_or(0)));
        for (const auto& [key, value] : properties_) {
            add(key);
            add(value);
        }
        break;
    }
    return text;
}

// Copies the values of one group but not its change time, which the caller has to carry over.
void User::TakeGroup(Group group, const User& other)
{
    switch (group) {
    case Group::kPassword:
        passwordHash_ = other.passwordHash_;
        salt_ = other.salt_;
        hashAlgorithm_ = other.hashAlgorithm_;
        lastPasswordChange_ = other.lastPasswordChange_;
        passwordAgeFrom_ = other.passwordAgeFrom_;
        passwordSiteAhead_ = other.passwordSiteAhead_;
        break;
    case Group::kStatus:
        status_ = other.status_;
        deletionDate_ = other.deletionDate_;
        break;
    case Group::kDetails:
        firstName_ = other.firstName_;
        lastName_ = other.lastName_;
        type_ = other.type_;
        allowedModels_ = other.allowedModels_;
        validityMonths_ = other.validityMonths_;
        properties_ = other.properties_;
        break;
    }
}

// Merges each group on its own, the later change winning. If ours has password time 100 and status
// time 300, and the other has 200 and 250, the password is taken over and the status stays. The
// result is true also when only a time moved on, as that has to be kept too. The caller must make
// sure that both records belong to the same user, since names are not compared.
bool User::MergeFrom(const User& other)
{
    bool changed = false;
    ChangeTimes times = changeTimes_;
    const auto merge = [&](Group group, kesto::DateTime& ours, kesto::DateTime theirs) {
        if (theirs < ours) {
            return;
        }
        const std::string theirText = other.GroupText(group);
        const std::string ourText = GroupText(group);
        // At equal times the greater text wins, so two instruments that merge each other's records
        // end with the same values. Equal texts change nothing, so merging the same record again
        // returns false.
        if (theirs == ours && theirText <= ourText) {
            return;
        }
        // With equal values only the later time is adopted.
        if (theirText != ourText) {
            TakeGroup(group, other);
        }
        ours = theirs;
        changed = true;
    };
    merge(Group::kPassword, times.password, other.changeTimes_.password);
    merge(Group::kStatus, times.status, other.changeTimes_.status);
    merge(Group::kDetails, times.details, other.changeTimes_.details);
    SetChangeTimes(times);
    return changed;
}

// Common path of the simple setters: an invalid value leaves both field and time untouched. A
// valid one moves the time even if it equals the old value, so setting the same name again still
// counts as a change.
template <class T>
kesto::ErrorCode User::Change(T& field, const T& value, bool valid, Group group)
{
    if (!valid) {
        return kInvalidData;
    }
    field = value;
    Touch(group);
    return kesto::kNoError;
}

kesto::ErrorCode User::SetUniqueName(const std::string& name)
{
    return Change(uniqueName_, name, !name.empty(), Group::kDetails);
}

kesto::ErrorCode User::SetFirstName(const std::string& name)
{
    return Change(firstName_, name, !name.empty(), Group::kDetails);
}

kesto::ErrorCode User::SetLastName(const std::string& name)
{
    return Change(lastName_, name, !name.empty(), Group::kDetails);
}

kesto::ErrorCode User::SetUserType(const kesto::UserType& type)
{
    return Change(type_, type, type != kesto::UserType::kUndefined, Group::kDetails);
}

kesto::ErrorCode User::SetUserStatus(const kesto::UserStatus& status)
{
    return Change(status_, status, status != kesto::UserStatus::kUndefined, Group::kStatus);
}

// Refuses every text and leaves the record as it is.
kesto::ErrorCode User::SetCompanyTag(const std::string&)
{
    return kInvalidData;
}

kesto::ErrorCode User::SetAllowedModels(const AllowedModels& models)
{
    allowedModels_ = models;
    Touch(Group::kDetails);
    return kesto::kNoError;
}

// Works on a copy and takes over hash, salt and algorithm only after the hash has succeeded. A
// failure therefore leaves the old password in force, and the three never get out of step. The
// password rules are not checked here; that is for CheckValidity.
kesto::ErrorCode User::SetPassword(const std::string& password)
{
    // A password set here always gets the current hash form; Argon2id takes
    // exactly 16 bytes of salt, so a record read with another salt gets a new one.
    User changed = *this;
    // Algorithm and salt must be final before the hash is computed, since they go into it and also
    // select the prepared result.
    changed.hashAlgorithm_ = PasswordHashAlgorithm::Default();
    if (changed.salt_.size() != crypto_pwhash_SALTBYTES) {
        changed.salt_ = NewSaltFor(password);
    }
    kesto::Binary hash;
    const auto code = changed.ComputePasswordHash(password, hash);
    if (code != kesto::kNoError) {
        LOG(ERROR) << "Failed to set password";
        return code;
    }
    passwordHash_ = std::move(hash);
    salt_ = std::move(changed.salt_);
    hashAlgorithm_ = std::move(changed.hashAlgorithm_);
    // A new password starts its age anew, so the older starting point in passwordAgeFrom_ must go,
    // or GetPasswordExpirationDate would still count from it.
    lastPasswordChange_ = Now();
    passwordAgeFrom_ = 0;
    passwordSiteAhead_.reset();
    Touch(Group::kPassword);
    LOG(INFO) << "Password set";
    return kesto::kNoError;
}

kesto::ErrorCode User::Rehash(const std::string& password)
{
    // The same password in another form is no change: a rehash on login must
    // not win over a new password set meanwhile on another instrument.
    const auto changeDate = lastPasswordChange_;
    const auto ageFrom = passwordAgeFrom_;
    const auto siteAhead = passwordSiteAhead_;
    const ChangeTimes times = changeTimes_;
    // SetPassword stamps a new date and change time; the values saved above are put back after it.
    // On failure this restores what was never changed.
    const auto code = SetPassword(password);
    lastPasswordChange_ = changeDate;
    passwordAgeFrom_ = ageFrom;
    passwordSiteAhead_ = siteAhead;
    SetChangeTimes(times);
    return code;
}

// Keeps not the date but the number of months from now until then; less than one month is refused.
// GetPasswordExpirationDate works out the date again from the age of the password.
kesto::ErrorCode User::SetPasswordExpirationDate(kesto::DateTime date)
{
    const int months = kesto::MonthsBetween(Now(), date);
    if (months < 1) {
        return kInvalidData;
    }
    validityMonths_ = Validity(static_cast<unsigned int>(months) & 0xFFU);
    Touch(Group::kDetails);
    return kesto::kNoError;
}

std::optional<kesto::UserName> User::GetFullName()
{
    return kesto::UserName{firstName_, lastName_};
}

std::optional<std::uint8_t> User::GetPasswordValidityMonths()
{
    if (!validityMonths_) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*validityMonths_ & 0xFFU);
}

std::optional<kesto::DateTime> User::GetPasswordExpirationDate()
{
    if (!validityMonths_) {
        return std::nullopt;
    }
    // A passwordAgeFrom_ of 0 means not set, and the last change counts. With 3 months of
    // validity, a password changed on 1 March expires on 1 June.
    return kesto::AddMonths(passwordAgeFrom_ != 0 ? passwordAgeFrom_ : lastPasswordChange_,
                            static_cast<int>(*validityMonths_));
}

kesto::ErrorCode User::ComputePasswordHash(const std::string& password, kesto::Binary& hash) const
{
    // A prepared hash is found only while a Scope is open on this thread and only for the same
    // algorithm, salt and password. In all other cases the hash is computed here, which holds up
    // the calling thread.
    if (PreparedPasswordHashes::Find(hashAlgorithm_, salt_, password, hash)) {
        return kesto::kNoError;
    }
    // The function called below tests this again, but it does not know the user and could not name
    // the record in the log. The empty form is let through because it takes a salt of any length.
    if (!hashAlgorithm_.empty() && (!ParseArgon2id(hashAlgorithm_) || salt_.size() != crypto_pwhash_SALTBYTES)) {
        LOG(ERROR) << "Unknown password hash form of user " << uniqueName_;
        return kHashFailed;
    }
    return user::ComputePasswordHash(hashAlgorithm_, salt_, password, hash);
}

// Computes a hash from its arguments alone. PreparedPasswordHashes::Compute calls it away from the
// main loop, so it must not reach for a user record or an open scope.
kesto::ErrorCode ComputePasswordHash(const std::string& algorithm, const std::string& salt,
                                     const std::string& password, kesto::Binary& hash)
{
    if (algorithm.empty()) {
        // Salt first, then password, without a separator; stored hashes of this form match only in
        // this order.
        std::string input = salt + password;
        hash.assign(crypto_generichash_BYTES, 0);
        const int result = crypto_generichash(hash.data(), hash.size(),
                                              reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                              nullptr, 0);
        // The joined text holds the plain password, so it is zeroed before the string gives its
        // memory back.
        sodium_memzero(input.data(), input.size());
        return result == 0 ? kesto::kNoError : User::kHashFailed;
    }
    const auto limits = ParseArgon2id(algorithm);
    // crypto_pwhash takes no salt length and reads crypto_pwhash_SALTBYTES bytes, so a shorter
    // salt would be read past its end.
    if (!limits || salt.size() != crypto_pwhash_SALTBYTES) {
        return User::kHashFailed;
    }
    // Told only for a real Argon2 run: neither a prepared result nor the empty form gets here.
    PreparedPasswordHashes::NotifyHashObserver();
    // IsPasswordCorrect compares the sizes as well, so with another length here the stored Argon2
    // hashes would no longer match.
    hash.assign(32, 0);
    if (crypto_pwhash(hash.data(), hash.size(), password.data(), password.size(),
                      reinterpret_cast<const unsigned char*>(salt.data()), limits->ops, limits->mem,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return User::kHashFailed;
    }
    return kesto::kNoError;
}

bool User::IsPasswordCorrect(const std::string& password) const
{
    // A record without a hash accepts no password, not even an empty one.
    if (passwordHash_.empty()) {
        return false;
    }
    kesto::Binary candidate;
    if (ComputePasswordHash(password, candidate) != kesto::kNoError || candidate.size() != passwordHash_.size()) {
        return false;
    }
    // The time this takes does not depend on where the bytes differ. It reads both buffers over
    // the same length, which is why the sizes are compared before.
    return sodium_memcmp(candidate.data(), passwordHash_.data(), candidate.size()) == 0;
}

std::optional<std::string> User::GetProperty(const std::string& key) const
{
    const auto found = properties_.find(key);
    if (found == properties_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void User::SetFailedLoginAttempts(std::uint32_t count)
{
    // The counter is this instrument's own and never travels: counting it as
    // a change would let a mistyped password here undo a rename made there.
    failedLoginAttempts_ = count;
}

void User::MarkAsDeleted()
{
    // The record stays, so that the deletion reaches every instrument; what
    // its properties took in the site's store is given back, on every
    // instrument, as the emptied details are a change of their own.
    properties_.clear();
    Touch({Group::kStatus, Group::kDetails});
    // Read after Touch, so that deletion date and status time are equal: with a clock at 900 and a
    // last modification of 950, both become 951. Being part of the status group, the date travels
    // with that time in MergeFrom.
    deletionDate_ = changeTimes_.status;
}

void User::SetPasswordValidityMonths(std::optional<std::uint8_t> months)
{
    if (months && *months != 0) {
        validityMonths_ = *months;
    } else {
        validityMonths_.reset();
    }
    Touch(Group::kDetails);
}

void User::SetProperty(const std::string& key, const std::string& value)
{
    properties_[key] = value;
    Touch(Group::kDetails);
}

void User::RemoveProperty(const std::string& key)
{
    // Removing a key that is not there must not count as a change, or it could win over a real
    // edit from another instrument.
    if (properties_.erase(key) != 0) {
        Touch(Group::kDetails);
    }
}

// Takes a full set of values, as from an edit form. If only the last name differs, the time of the
// details moves, while those of status and password stay. A password is set only if one is given.
void User::Modify(const std::string& firstName, const std::string& lastName, kesto::UserType type,
                  kesto::UserStatus status, AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                  UserProperties properties, const std::optional<std::string>& password)
{
    // Only the groups whose values differ count as changed: an edit of the
    // names sends the status along unchanged, and must not undo a block set
    // meanwhile on another instrument.
    const std::string detailsBefore = GroupText(Group::kDetails);
    // Both texts must be taken before the first assignment, as they are compared with the new
    // state further down.
    const std::string statusBefore = GroupText(Group::kStatus);
    firstName_ = firstName;
    lastName_ = lastName;
    type_ = type;
    // Unblocking gives the user a fresh set of login attempts. The test needs the old status and
    // so comes before the assignment.
    if (status_ == kesto::UserStatus::kBlocked && status == kesto::UserStatus::kActive) {
        failedLoginAttempts_ = 0;
    }
    status_ = status;
    allowedModels_ = allowedModels;
    validityMonths_ = Validity(validityMonths);
    properties_ = std::move(properties);
    const bool details = GroupText(Group::kDetails) != detailsBefore;
    const bool statusChanged = GroupText(Group::kStatus) != statusBefore;
    // One call for both groups gives them the same time; two calls would put the second a step
    // later.
    if (details && statusChanged) {
        Touch({Group::kDetails, Group::kStatus});
    } else if (details) {
        Touch(Group::kDetails);
    } else if (statusChanged) {
        Touch(Group::kStatus);
    }
    // Comes last and touches the password group itself, so its time is later than those set above.
    if (password) {
        SetPassword(*password);
    }
}

// Overwrites this record with the other whatever the change times say, unlike MergeFrom. Two
// fields are left alone: uniqueName_, and failedLoginAttempts_, which belongs to this instrument.
void User::AssignFrom(const User& other)
{
    firstName_ = other.firstName_;
    lastName_ = other.lastName_;
    type_ = other.type_;
    status_ = other.status_;
    passwordHash_ = other.passwordHash_;
    salt_ = other.salt_;
    hashAlgorithm_ = other.hashAlgorithm_;
    allowedModels_ = other.allowedModels_;
    lastPasswordChange_ = other.lastPasswordChange_;
    passwordAgeFrom_ = other.passwordAgeFrom_;
    passwordSiteAhead_ = other.passwordSiteAhead_;
    validityMonths_ = other.validityMonths_;
    properties_ = other.properties_;
    lastModification_ = other.lastModification_;
    deletionDate_ = other.deletionDate_;
    changeTimes_ = other.changeTimes_;
}

}  // namespace korvan::user
