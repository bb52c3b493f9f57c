#include "kesto-linux/WifiInterface.h"

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

namespace {

// A network interface name as the kernel accepts it, restricted to characters
// that mean nothing to a shell.
bool IsPlainInterfaceName(const std::string& name)
{
    if (name.empty() || name.size() > 15 || name.front() == '-') {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

}  // namespace

WifiInterface::WifiInterface(std::string configurationFile, WifiCommands commands)
    : configurationFile_(std::move(configurationFile)), commands_(std::move(commands))
{
}

void WifiInterface::SetNetwork(const WifiLogin& login)
{
    if (ConnectToNetwork(login)) {
        configured_ = login;
        temporary_ = false;
    }
}

bool WifiInterface::ConnectTemporary(const WifiLogin& login)
{
    const bool connected = ConnectToNetwork(login);
    if (connected) {
        temporary_ = true;
    }
    return connected;
}

void WifiInterface::RestoreNetwork()
{
    if (!temporary_) {
        return;
    }
    ConnectToNetwork(configured_);
    temporary_ = false;
}

std::optional<WifiLinkStatus> WifiInterface::GetLinkStatus(const std::string& interfaceName, const std::string& iw)
{
    if (!IsPlainInterfaceName(interfaceName)) {
        LOG(ERROR) << "Refusing network interface name: " << interfaceName;
        return std::nullopt;
    }
    const auto output = SystemCommandHelper::ReadCommandOutput(iw + " dev " + interfaceName + " link 2>/dev/null");
    if (!output) {
        return std::nullopt;
    }
    WifiLinkStatus status{SystemCommandHelper::GetTextBetween(*output, "SSID: ", "\n"),
                          SystemCommandHelper::GetTextBetween(*output, "signal: ", "\n")};
    if (status.ssid.empty() || status.signal.empty()) {
        return std::nullopt;
    }
    return status;
}

bool WifiInterface::ConnectToNetwork(const WifiLogin& login)
{
    KillSupplicant();  // nothing running is fine
    if (!login.enabled) {
        LOG(INFO) << "Wifi disabled";
        return true;
    }
    const auto authenticator = WifiAuthenticator::Create(login, commands_.wpaPassphrase);
    if (!authenticator) {
        LOG(ERROR) << "Unknown authentication method" << WifiAuthMethodToString(login.authMethod);
        return false;
    }
    if (!authenticator->CreateWpaConf(login, configurationFile_)) {
        return false;
    }
    return Connect();
}

bool WifiInterface::StartSupplicant(const char* driver)
{
    return SystemCommandHelper::ExecArgs({"sudo", "-n", commands_.wpaSupplicant, "-B", "-D", driver, "-i",
                                          commands_.interface, "-c", configurationFile_}) == 0;
}

bool WifiInterface::Connect()
{
    LOG(INFO) << "Trying to connect to Wifi with Driver nl80211";
    if (StartSupplicant("nl80211")) {
        return true;
    }
    LOG(INFO) << "Driver nl80211 did not work, Trying to connect to Wifi with Driver wext";
    return StartSupplicant("wext");
}

bool WifiInterface::KillSupplicant()
{
    return SystemCommandHelper::ExecArgs({"sudo", "-n", commands_.killall, "wpa_supplicant"}) == 0;
}

}  // namespace kesto
