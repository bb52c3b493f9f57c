#pragma once

// What the user-manager and the user-settings routes share.

#include <string>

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

}  // namespace korvan::web
