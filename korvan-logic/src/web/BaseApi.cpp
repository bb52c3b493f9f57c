#include "korvan-logic/web/BaseApi.h"

#include <cctype>

#include "kesto-utils/Encoding.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/IDevicePowerState.h"

namespace korvan::web {

using kesto::HexDigitValue;

OutgoingResponsePtr BaseApi::CheckDeviceIsOn(util::IDevicePowerState* powerState)
{
    if (powerState != nullptr && powerState->GetDeviceState() == DeviceState::Off) {
        return Response::Text(503, "ErrMsg:Device is off");
    }
    return nullptr;
}

OutgoingResponsePtr BaseApi::CheckUserType(const std::set<kesto::UserType>& allowed,
                                           core::AppComponents* components, const Session& session)
{
    const auto users = components != nullptr ? components->GetUserManager() : nullptr;
    // An unknown token names no session, and no session has a right.
    if (!users || !session.id || !users->IsUserOfType(*session.id, allowed)) {
        return Response::Text(400, kNoAccessRightsText);
    }
    return nullptr;
}

OutgoingResponsePtr BaseApi::CheckDeviceAndUserType(const std::set<kesto::UserType>& allowed,
                                                    core::AppComponents* components, const Session& session)
{
    if (auto refusal = CheckDeviceIsOn(components != nullptr ? components->GetDevicePowerState().get() : nullptr)) {
        return refusal;
    }
    return CheckUserType(allowed, components, session);
}

OutgoingResponsePtr BaseApi::CheckAccessRights(const std::set<kesto::UserType>& allowed,
                                               core::AppComponents* components, const Session& session)
{
    if (auto refusal = CheckDeviceIsOn(components != nullptr ? components->GetDevicePowerState().get() : nullptr)) {
        return refusal;
    }
    if (auto refusal = CheckLoggedIn(components, session)) {
        return refusal;
    }
    return CheckUserType(allowed, components, session);
}

OutgoingResponsePtr BaseApi::CheckLoggedIn(core::AppComponents* components, const Session& session)
{
    const auto users = components != nullptr ? components->GetUserManager() : nullptr;
    if (users && users->GetUserManagementMode() != user::UserManagementMode::kUserless &&
        (!session.id || !users->IsLoggedIn(*session.id))) {
        return Response::Text(400, kNotLoggedInText);
    }
    return nullptr;
}

std::string BaseApi::UrlDecode(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
            result += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

std::vector<std::string> SplitString(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    while (true) {
        const auto found = text.find(separator, start);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::uint64_t StringToUInt64(const std::string& text)
{
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            break;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::string UInt64ToString(std::uint64_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace korvan::web
