/*
 * Turns user records into JSON objects and back, for the stored files and for the entries that
 * travel through the mesh. CreateUser does the reading and checking; the mesh reader parses an
 * entry's text, clears what belongs to a single instrument and passes the object on to it.
 * UserToJson does the writing, and the mesh writer clears the same two fields from its result. A
 * record that fails a check gives a null pointer and an error in the log, not a half-filled user.
 */
#include "korvan-logic/user/UserDeserializer.h"

#include <sstream>
#include <type_traits>

#include <json/reader.h>
#include <json/writer.h>

#include "kesto-utils/JsonText.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"

namespace korvan::user {
namespace {

// Numbers, true and false turn into their text, as the stored files have them;
// arrays and objects are damage.
bool ReadText(const Json::Value& object, const char* key, std::string& out)
{
    // A missing key reads as null, which converts to an empty string, so an absent text passes: 5
    // gives "5", true gives "true", no key gives "".
    const Json::Value& value = object[key];
    if (!value.isConvertibleTo(Json::stringValue)) {
        return false;
    }
    out = value.asString();
    return true;
}

// A missing number is 0. Counts are unsigned 32-bit numbers, dates signed 64-bit
// ones; a value of another kind is damage.
template <typename T>
bool ReadNumber(const Json::Value& object, const char* key, T& out)
{
    const Json::Value& value = object[key];
    if (value.isNull()) {
        out = 0;
        return true;
    }
    if constexpr (std::is_signed_v<T>) {
        if (!value.isInt64()) {
            return false;
        }
        out = static_cast<T>(value.asInt64());
    } else {
        // Refuses negative numbers and those above 4294967295, so a stored -1 counts as damage
        // here instead of wrapping round to a huge count.
        if (!value.isUInt()) {
            return false;
        }
        out = static_cast<T>(value.asUInt());
    }
    return true;
}

// The change times of the field groups; a record written before the groups
// had times of their own gives its one modification date to every group.
bool ReadChangeTimes(const Json::Value& object, kesto::DateTime lastModification, User::ChangeTimes& times)
{
    const auto read = [&object, lastModification](const char* key, kesto::DateTime& out) {
        // Tested before ReadNumber, which would turn a missing time into 0 and make the group look
        // as if it had last changed long ago.
        if (object[key].isNull()) {
            out = lastModification;
            return true;
        }
        return ReadNumber(object, key, out);
    };
    return read("password_modification_date", times.password) && read("status_modification_date", times.status) &&
           read("details_modification_date", times.details);
}

}  // namespace

std::shared_ptr<User> UserDeserializer::CreateUser(const Json::Value& object)
{
    if (!object.isObject()) {
        LOG(ERROR) << "Failed to deserialize user: not an object";
        return nullptr;
    }
    std::string uniqueName;
    std::string firstName;
    std::string lastName;
    std::string type;
    std::string status;
    std::string hash;
    std::string salt;
    std::string hashAlgorithm;
    AllowedModels allowedModels = 0;
    std::uint32_t failedLoginAttempts = 0;
    kesto::DateTime lastPasswordChange = 0;
    unsigned int validity = 0;
    kesto::DateTime lastModification = 0;
    kesto::DateTime deletion = 0;
    kesto::DateTime passwordAgeFrom = 0;
    // The chain stops at the first damaged field and leaves the later ones at their defaults, so
    // nothing read here may be used before typesRight is checked. The unique name comes first so
    // that the messages below can name the user; if the name itself is damaged, it stays empty and
    // the next check reports it.
    const bool typesRight =
        ReadText(object, "unique_name", uniqueName) && ReadText(object, "first_name", firstName) &&
        ReadText(object, "last_name", lastName) && ReadText(object, "user_type", type) &&
        ReadText(object, "user_status", status) && ReadText(object, "password_hash", hash) &&
        ReadText(object, "salt", salt) && ReadText(object, "hash_alg", hashAlgorithm) &&
        ReadNumber(object, "allowed_models", allowedModels) &&
        ReadNumber(object, "failed_login_attempts", failedLoginAttempts) &&
        ReadNumber(object, "last_password_change_date", lastPasswordChange) &&
        ReadNumber(object, "password_validity_months", validity) &&
        ReadNumber(object, "last_modification_date", lastModification) && ReadNumber(object, "deletion_date", deletion) &&
        ReadNumber(object, "password_age_from_date", passwordAgeFrom);
    if (uniqueName.empty()) {
        LOG(ERROR) << "Failed to deserialize user: empty unique name";
        return nullptr;
    }
    User::ChangeTimes changeTimes;
    // Months are handed out as an 8-bit number elsewhere, where 256 would wrap to 0, so larger
    // values are refused. The change times are read last because they fall back on
    // lastModification, which has to be read without error first.
    if (!typesRight || validity > 255 || !ReadChangeTimes(object, lastModification, changeTimes)) {
        LOG(ERROR) << "Failed to deserialize user: invalid value in user " << uniqueName;
        return nullptr;
    }
    if (!PasswordHashAlgorithm::IsKnown(hashAlgorithm)) {
        LOG(ERROR) << "Failed to deserialize user: unknown hash form of user " << uniqueName;
        return nullptr;
    }
    UserProperties properties;
    const Json::Value& list = object["properties"];
    if (!list.isNull() && !list.isArray()) {
        LOG(ERROR) << "Failed to deserialize user: invalid properties";
        return nullptr;
    }
    // Each property is an array of exactly two values, key and value. A null list gives no rounds,
    // and of two pairs with the same key the later one wins.
    for (const auto& pair : list) {
        if (!pair.isArray() || pair.size() != 2 || !pair[0].isConvertibleTo(Json::stringValue) ||
            !pair[1].isConvertibleTo(Json::stringValue)) {
            LOG(ERROR) << "Failed to deserialize user: invalid properties";
            return nullptr;
        }
        properties[pair[0].asString()] = pair[1].asString();
    }
    // In the JSON form 0 months stands for no validity of the user's own, and UserToJson writes
    // such a user back as 0.
    auto user = std::make_shared<User>(uniqueName, firstName, lastName, kesto::StringToUserType(type),
                                       kesto::StringToUserStatus(status), kesto::HexStringToBinary(hash), salt,
                                       hashAlgorithm, allowedModels, lastPasswordChange,
                                       validity == 0 ? std::nullopt : std::optional<unsigned int>(validity),
                                       std::move(properties), failedLoginAttempts, lastModification, deletion);
    user->SetChangeTimes(changeTimes);
    user->SetPasswordAgeFrom(passwordAgeFrom);
    // Absent and 0 are different states here, while ReadNumber makes both 0, so the key is tested
    // first and the setter is left alone when it is missing.
    if (!object["password_site_ahead"].isNull()) {
        kesto::DateTime siteAhead = 0;
        if (!ReadNumber(object, "password_site_ahead", siteAhead)) {
            LOG(ERROR) << "Failed to deserialize user: invalid value in user " << uniqueName;
            return nullptr;
        }
        user->SetPasswordSiteAhead(siteAhead);
    }
    return user;
}

Json::Value UserDeserializer::UserToJson(const std::shared_ptr<User>& user)
{
    Json::Value object;
    object["unique_name"] = user->GetUniqueName();
    object["first_name"] = user->GetFirstName().value_or("");
    object["last_name"] = user->GetLastName().value_or("");
    object["user_type"] = kesto::UserTypeToString(user->GetUserType());
    object["user_status"] = kesto::UserStatusToString(user->GetUserStatus());
    object["password_hash"] = kesto::BinaryToHexString(user->GetPasswordHash());
    object["salt"] = user->GetSalt();
    // An empty name is left out; ReadText gives the empty text back for the missing key.
    if (!user->GetHashAlgorithm().empty()) {
        object["hash_alg"] = user->GetHashAlgorithm();
    }
    object["allowed_models"] = Json::UInt(user->GetAllowedModels());
    object["failed_login_attempts"] = Json::UInt(user->GetFailedLoginAttempts());
    object["last_password_change_date"] = Json::Int64(user->GetLastPasswordChangeDate());
    object["password_validity_months"] = Json::UInt(user->GetPasswordValidityMonths().value_or(0));
    object["last_modification_date"] = Json::Int64(user->GetLastModificationDate());
    object["password_modification_date"] = Json::Int64(user->GetChangeTimes().password);
    object["status_modification_date"] = Json::Int64(user->GetChangeTimes().status);
    object["details_modification_date"] = Json::Int64(user->GetChangeTimes().details);
    object["deletion_date"] = Json::Int64(user->GetDeletionDate());
    if (user->GetPasswordAgeFrom() != 0) {
        object["password_age_from_date"] = Json::Int64(user->GetPasswordAgeFrom());
    }
    if (const auto siteAhead = user->GetPasswordSiteAhead()) {
        object["password_site_ahead"] = Json::Int64(*siteAhead);
    }
    // The first append creates the array, so a user without properties has no such key at all,
    // which CreateUser accepts as an empty list.
    for (const auto& [key, value] : user->GetProperties()) {
        Json::Value pair(Json::arrayValue);
        pair.append(key);
        pair.append(value);
        object["properties"].append(pair);
    }
    return object;
}

std::shared_ptr<User> UserDeserializer::CreateUserFromMeshEntry(const kesto::mesh::MeshEntry& entry)
{
    Json::Value object;
    if (!kesto::ParseJsonText(entry.value, object) || !object.isObject()) {
        LOG(ERROR) << "Failed to deserialize user: mesh entry " << entry.key << " is not a JSON object";
        return nullptr;
    }
    // Whatever counter the sender put in is overwritten, and the age date is dropped, so a
    // received record cannot bring another instrument's values along. Removing a key that is not
    // there does nothing.
    object["failed_login_attempts"] = 0U;
    object.removeMember("password_age_from_date");
    return CreateUser(object);
}

std::shared_ptr<kesto::mesh::MeshEntry> UserDeserializer::CreateMeshEntry(const std::shared_ptr<User>& user)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Names in any script travel as they are stored, in UTF-8: escaped, a
    // Greek or Japanese character would take six bytes of the site's store
    // (seven in its answer) instead of two or three.
    builder["emitUTF8"] = true;
    // The failed-login counter is each instrument's own: left in, the same user
    // would differ from instrument to instrument and the site never agree.
    Json::Value object = UserToJson(user);
    object["failed_login_attempts"] = 0U;
    // So is the date a received password's age counts from.
    object.removeMember("password_age_from_date");
    // The entry carries the record's own modification date and not the time of sending, so sending
    // an unchanged record again does not make it look newer.
    return std::make_shared<kesto::mesh::MeshEntry>(kMeshKeyPrefix + user->GetUniqueName(),
                                                    Json::writeString(builder, object),
                                                    user->GetLastModificationDate());
}

}  // namespace korvan::user
