#pragma once

// A site's list of local users written straight to a file in a directory, as
// the instrument keeps it: n users "user0" … "user<n-1>", each a copy of one
// record (one password hash, made once), and a user manager reading it.

#include <memory>
#include <optional>
#include <string>

#include <json/writer.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::bench {

inline std::shared_ptr<user::User> MakeSiteUser(const std::string& name, kesto::UserType type,
                                                const std::string& password,
                                                std::optional<unsigned int> validityMonths = std::nullopt)
{
    // Set now: a password with a validity runs from its date.
    return std::make_shared<user::User>(name, "B", "U", type, kesto::UserStatus::kActive, password, 0, user::Now(),
                                        validityMonths, user::UserProperties{}, 0, 0, 0);
}

// The list file "local-user-list.json" of n copies of one, in dir.
inline void WriteSiteUserList(const kesto::testing::TempDir& dir, const std::shared_ptr<user::User>& one, int n)
{
    const Json::Value record = user::UserDeserializer::UserToJson(one);
    Json::Value document;
    document["mode"] = "user management enabled";
    document["site_id"] = "";
    for (int i = 0; i < n; ++i) {
        Json::Value copy = record;
        copy["unique_name"] = "user" + std::to_string(i);
        document["users"].append(copy);
    }
    dir.WriteFile("local-user-list.json", Json::writeString(Json::StreamWriterBuilder(), document));
}

// A user manager over the list file of dir, as a start builds it.
inline std::shared_ptr<user::UserManager> OpenSiteUserList(const kesto::testing::TempDir& dir,
                                                           const std::shared_ptr<kesto::glib::Mainloop>& mainloop)
{
    auto file = std::make_shared<kesto::JsonFile>(nullptr);
    file->TryInitializationWith(dir / "local-user-list.json", true);
    file->SetWritableFile(dir / "local-user-list.json");
    auto users =
        std::make_shared<user::UserManager>(nullptr, file, nullptr, nullptr, nullptr, nullptr, nullptr, mainloop);
    users->Initialize(nullptr);
    return users;
}

}  // namespace korvan::bench
