/*
 * Builds the route rows that list, block and unblock users, together with their handlers. A
 * handler first lets DeviceCheck refuse the request, then calls the user manager with the caller's
 * session id and turns the outcome into a response. The handlers keep no state of their own: the
 * block list is reached through the user manager, and the rows carry the function pointers.
 */
#include <string>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"

namespace korvan::web {

namespace {

// The user manager decides who may block and unblock: a logged-in user administrator.
const std::set<kesto::UserType> kUserSettingsAdministrators = {kesto::UserType::kUserAdmin};

OutgoingResponsePtr GetBlockedUsers(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    UserIds data;
    // The list must be set before the loop, which pushes through it; with nobody blocked the
    // answer still holds an empty list.
    data.userIds = dto::List<UserId>{};
    for (const auto& name : components->GetUserManager()->GetBlockedUsers(*request.session.id)) {
        UserId id;
        id.unique_name = name;
        data.userIds->push_back(std::move(id));
    }
    return JsonAnswer(data);
}

// The member function is a template argument, so each instantiation is a plain function whose
// address fits a row's work.
template <kesto::ErrorCode (user::UserManager::*Change)(user::SessionId, const std::string&)>
OutgoingResponsePtr ChangeBlock(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    // Dereferenced without a test, so a row using this handler has to declare a UserId body.
    const auto& body = *request.BodyObject<UserId>();
    if (!body.unique_name) {
        return MissingMember("unique_name");
    }
    const auto users = components->GetUserManager();
    // Smart pointers have no ->* operator, hence get(). A code other than kNoError goes back to
    // the caller with status 400.
    if (const auto code = (users.get()->*Change)(*request.session.id, *body.unique_name); code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    return Response::Text(200, "OK");
}

// Fills what the rows share, including the user administrator restriction; body and documented
// responses are left to the caller.
Endpoint Row(Method method, std::string path, std::string name, std::string summary, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.userTypes = kUserSettingsAdministrators;
    row.doc.summary = std::move(summary);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the list of blocked users.
EndpointList UserSettingsEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    auto blocked = Row(Method::kGet, "/api/user-settings/blocked-users", "GetBlockedUsers",
                       "Get a list of all blocked users (the blacklist).", &GetBlockedUsers);
    blocked.doc.responses = {{200, "application/json", "UserIds"}, {503, "text/plain", "String"}};
    rows.push_back(std::move(blocked));

    auto block = Row(Method::kPost, "/api/user-settings/block-user", "BlockUser",
                     "Block a user from accessing this instrument.", &ChangeBlock<&user::UserManager::BlockUser>);
    block.body = JsonBody<UserId>("user");
    // Set after JsonBody, whose assignment replaces the whole body description.
    block.body.beforeAuth = true;
    block.doc.responses = TextAnswers({200, 400, 503});
    rows.push_back(std::move(block));

    auto unblock = Row(Method::kPost, "/api/user-settings/unblock-user", "UnblockUser",
                       "Unblock a user to re-gain access to the instrument.",
                       &ChangeBlock<&user::UserManager::UnblockUser>);
    unblock.body = JsonBody<UserId>("user");
    unblock.body.beforeAuth = true;
    unblock.doc.responses = TextAnswers({200, 400, 503});
    rows.push_back(std::move(unblock));
    return rows;
}

}  // namespace korvan::web
