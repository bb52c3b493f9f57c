#include <gtest/gtest.h>

#include "kesto-utils/ad/ActiveDirectoryAdapter.h"
#include "kesto-utils/testing/MappedLibraries.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

bool DirectoryClientMapped()
{
    return kesto::testing::IsMapped("libldap");
}

// The directory client (libldap, and GnuTLS and SASL with it) is loaded by the
// first directory connection, not by a user manager without a directory, nor
// by local logins: an instrument without a directory does not carry it.
class DirectoryClientLoading : public testing::UserFixture {};

TEST_F(DirectoryClientLoading, TheFirstDirectoryConnectionLoadsIt)
{
    if (!kesto::testing::InFreshProcess()) {
        return;
    }
    ASSERT_FALSE(DirectoryClientMapped()) << "linked rather than loaded";
    auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir.Path().string(), ""});
    auto users = std::make_shared<UserManager>(locator, OpenListFile(), nullptr, nullptr, nullptr, Repository(),
                                               nullptr, mainloop);
    users->Initialize(nullptr);
    users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
    users->SetLoginService(std::make_shared<LoginService>());
    ASSERT_EQ(users->AddUser("localop", "pw", kesto::UserType::kOperator), 0);
    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "localop"), 0);
    ASSERT_EQ(users->LogIn(session, "pw"), 0);
    EXPECT_FALSE(DirectoryClientMapped());

    // The connection is made lazily: no server needs to answer for the load.
    kesto::ActiveDirectoryAdapter adapter;
    EXPECT_TRUE(adapter.ConnectLdap("127.0.0.1", 9));
    EXPECT_TRUE(DirectoryClientMapped());
}

}  // namespace
}  // namespace korvan::user
