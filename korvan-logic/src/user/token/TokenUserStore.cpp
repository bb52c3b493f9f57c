#include "korvan-logic/user/token/TokenUserStore.h"

namespace korvan::user {

namespace {
constexpr kesto::ErrorCode kUserNotFound = static_cast<kesto::ErrorCode>(10940);
}

TokenUserStore::TokenUserStore(std::shared_ptr<settings::configuration::UserManager>,
                               std::shared_ptr<SettingsRepository>, sigc::slot<void()>)
{
}

kesto::ErrorCode TokenUserStore::SetPassword(const std::string&, const std::string&)
{
    return kUserNotFound;
}

kesto::ErrorCode TokenUserStore::BlockUser(const std::string&)
{
    return kUserNotFound;
}

kesto::ErrorCode TokenUserStore::UnblockUser(const std::string&)
{
    return kUserNotFound;
}

std::pair<kesto::ErrorCode, std::shared_ptr<IUser>> TokenUserStore::AddUserFromTokenData(const kesto::Binary&)
{
    return {kUnreadable, nullptr};
}

}  // namespace korvan::user
