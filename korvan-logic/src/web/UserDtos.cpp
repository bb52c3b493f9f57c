/*
 * Describes data types to the dto code as tables: each Describe() names its type and lists the
 * members that take part. The tables are constexpr statics inside the functions, so they are fixed
 * at compile time, hold no mutable state, need no order of calls, and can be returned by reference
 * for the whole run. A member of a class that has no line in its table is not part of the schema.
 */
#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// Logins, sessions, users and their management.
namespace korvan::web {

// The methods below follow this pattern. The array takes its length from its lines, so a member is
// added or dropped by editing one line. The schema has to be static because it is returned by
// reference; an automatic one would be gone before the caller reads it.
const dto::Schema& PasswordData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(PasswordData, password),
    };
    static constexpr dto::Schema schema{"PasswordData", fields};
    return schema;
}

const dto::Schema& UsernameData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(UsernameData, username),
    };
    static constexpr dto::Schema schema{"UsernameData", fields};
    return schema;
}

const dto::Schema& Nonce::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(Nonce, data),
    };
    static constexpr dto::Schema schema{"Nonce", fields};
    return schema;
}

const dto::Schema& TokenData::Describe()
{
    // Listed with FIELD where the data of Nonce uses FIELD_NOT_NULL: the choice is made member by
    // member, so check it when copying a table.
    static constexpr dto::Field fields[] = {
        FIELD(TokenData, binaryData),
    };
    static constexpr dto::Schema schema{"TokenData", fields};
    return schema;
}

const dto::Schema& LockedState::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(LockedState, isLocked),
    };
    static constexpr dto::Schema schema{"LockedState", fields};
    return schema;
}

const dto::Schema& EnabledUserManagementOptions::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(EnabledUserManagementOptions, allowServiceEngineerTokenCreation),
    };
    static constexpr dto::Schema schema{"EnabledUserManagementOptions", fields};
    return schema;
}

const dto::Schema& LoginReadyStateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(LoginReadyStateData, loginReadyState),
    };
    static constexpr dto::Schema schema{"LoginReadyStateData", fields};
    return schema;
}

const dto::Schema& LogoutReadyStateData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(LogoutReadyStateData, logoutReadyState),
    };
    static constexpr dto::Schema schema{"LogoutReadyStateData", fields};
    return schema;
}

const dto::Schema& DeviceLoginState::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(DeviceLoginState, status),
        FIELD_NOT_NULL(DeviceLoginState, loggedInAt),
    };
    static constexpr dto::Schema schema{"DeviceLoginState", fields};
    return schema;
}

const dto::Schema& UserManagementStatus::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(UserManagementStatus, status),
    };
    // The name is a string literal, not derived from the class, so renaming the class leaves it
    // unchanged.
    static constexpr dto::Schema schema{"UserManagementStatus", fields};
    return schema;
}

const dto::Schema& UserId::Describe()
{
    // The macro is given the member's own name, so the spelling must match the declaration; the
    // user tables below use uniqueUserName instead.
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(UserId, unique_name),
    };
    static constexpr dto::Schema schema{"UserId", fields};
    return schema;
}

const dto::Schema& PinCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(PinCheckResult, ok),
    };
    static constexpr dto::Schema schema{"PinCheckResult", fields};
    return schema;
}

const dto::Schema& UserStateData::Describe()
{
    // Holds the twelve members that UserData lists, in the same order, and adds userState,
    // userStatus and properties. The two tables are independent: a change to a shared member has
    // to be made in both.
    static constexpr dto::Field fields[] = {
        FIELD(UserStateData, userState),
        FIELD(UserStateData, type),
        FIELD(UserStateData, uniqueUserName),
        FIELD(UserStateData, firstName),
        FIELD(UserStateData, lastName),
        FIELD(UserStateData, userStatus),
        FIELD(UserStateData, companyTag),
        FIELD(UserStateData, password),
        FIELD(UserStateData, properties),
        FIELD(UserStateData, allowedModels),
        FIELD(UserStateData, trainingExpiration),
        FIELD(UserStateData, pinValidityMonths),
        FIELD(UserStateData, remainingDaysUntilPasswordExpiration),
        FIELD(UserStateData, remainingLoginTries),
        FIELD(UserStateData, failedLoginsForLock),
    };
    static constexpr dto::Schema schema{"UserStateData", fields};
    return schema;
}

const dto::Schema& UserData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserData, type),
        FIELD(UserData, uniqueUserName),
        FIELD(UserData, firstName),
        FIELD(UserData, lastName),
        FIELD(UserData, companyTag),
        FIELD(UserData, password),
        FIELD(UserData, allowedModels),
        FIELD(UserData, trainingExpiration),
        FIELD(UserData, pinValidityMonths),
        FIELD(UserData, remainingDaysUntilPasswordExpiration),
        FIELD(UserData, remainingLoginTries),
        FIELD(UserData, failedLoginsForLock),
    };
    static constexpr dto::Schema schema{"UserData", fields};
    return schema;
}

const dto::Schema& SiteInitData::Describe()
{
    // The user administrators are two numbered members, not a list, so a third would need a new
    // member and a new line here.
    static constexpr dto::Field fields[] = {
        FIELD(SiteInitData, systemAdministrator),
        FIELD(SiteInitData, userAdministrator1),
        FIELD(SiteInitData, userAdministrator2),
    };
    static constexpr dto::Schema schema{"SiteInitData", fields};
    return schema;
}

const dto::Schema& LoginSessionData::Describe()
{
    // Each member here is listed with FIELD_NOT_NULL, password_is_missing included.
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(LoginSessionData, loginSessionId),
        FIELD_NOT_NULL(LoginSessionData, public_key),
        FIELD_NOT_NULL(LoginSessionData, password_is_missing),
    };
    static constexpr dto::Schema schema{"LoginSessionData", fields};
    return schema;
}

const dto::Schema& UserIds::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(UserIds, userIds),
    };
    static constexpr dto::Schema schema{"UserIds", fields};
    return schema;
}

}  // namespace korvan::web
