#pragma once

#include <memory>

#include <json/value.h>

#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/user/User.h"

namespace korvan::user {

// The JSON object of a local user, as kept in "local-user-list.json" and as the
// value of the user's mesh entry "local_user.<unique name>".
class UserDeserializer {
public:
    static constexpr const char* kMeshKeyPrefix = "local_user.";

    // Empty (after an error log) for an object without a unique name, with
    // malformed properties, or with a value of the wrong JSON type.
    static std::shared_ptr<User> CreateUser(const Json::Value& object);
    static Json::Value UserToJson(const std::shared_ptr<User>& user);
    // The failed-login counter of another instrument is not taken over.
    static std::shared_ptr<User> CreateUserFromMeshEntry(const kesto::mesh::MeshEntry& entry);
    // One line without blanks between the JSON tokens.
    static std::shared_ptr<kesto::mesh::MeshEntry> CreateMeshEntry(const std::shared_ptr<User>& user);
};

}  // namespace korvan::user
