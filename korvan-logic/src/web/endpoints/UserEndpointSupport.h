#pragma once

// What the user-manager and the user-settings routes share.

#include <string>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// A refusal whose text is the web text of a code, without any prefix.
inline OutgoingResponsePtr CodeAnswer(int status, kesto::ErrorCode code)
{
    return Response::Text(status, kesto::GetWebErrorMessage(code));
}

inline OutgoingResponsePtr DeviceCheck(core::AppComponents* components)
{
    return BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get());
}

// A body member the work needs: missing or null is the caller's fault, never a crash.
inline OutgoingResponsePtr MissingMember(const std::string& name)
{
    return Response::Text(400, "ErrMsg:Missing member '" + name + "'");
}

// A row of the user-manager routes with its documented answers and its work;
// what only some rows have is set on the row returned.
Endpoint UserRouteRow(Method method, std::string path, std::string name, Auth auth, std::string summary,
                      std::vector<DocResponse> responses, Work work);
// Documented answers: first, then the rest.
std::vector<DocResponse> AnswersWith(DocResponse first, std::vector<DocResponse> rest);

void Audit(core::AppComponents* components, int category, const std::string& message);

struct TokenData;
TokenData TokenAnswer(const std::vector<unsigned char>& image);

// The user name a request asks about ("" when none).
using NameOf = std::string (*)(const Request& request);

// A work that looks a name up in every user store: when only the directory
// can answer for the name, the server (which may take seconds) is asked off the
// main loop first, and the work then runs on the main loop with its answer,
// answering exactly as if it had asked itself.
Work AfterDirectoryLookUp(NameOf nameOf, Work work);

}  // namespace korvan::web
