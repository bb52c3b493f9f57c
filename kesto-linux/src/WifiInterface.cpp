/*
 * Joins Wi-Fi networks by driving the wpa_supplicant program and reads link quality back from the
 * system. SetNetwork, ConnectTemporary and RestoreNetwork all go through ConnectToNetwork, which
 * stops the running supplicant, writes the configuration file and starts the supplicant again. The
 * object remembers the configured login and whether a temporary one has taken its place, which is
 * what RestoreNetwork works from. The status readers use neither: they take an interface name and
 * parse either the output of the link tool or a statistics file.
 */
#include "kesto-linux/WifiInterface.h"

#include <charconv>
#include <fstream>
#include <string_view>

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

namespace {

// A network interface name as the kernel accepts it, restricted to characters
// that mean nothing to a shell.
bool IsPlainInterfaceName(const std::string& name)
{
    // At most 15 characters, as the kernel's name buffer holds 16 with the terminating zero. A
    // leading '-' is refused because the tool would read the name as an option.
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

bool WifiInterface::SetNetwork(const WifiLogin& login)
{
    // The login is stored only after the connection succeeded, so a failure leaves configured_ and
    // temporary_ as they were. A disabled login counts as success and is stored too.
    if (!ConnectToNetwork(login)) {
        return false;
    }
    configured_ = login;
    temporary_ = false;
    return true;
}

bool WifiInterface::ConnectTemporary(const WifiLogin& login)
{
    const bool connected = ConnectToNetwork(login);
    // configured_ is not touched here, since RestoreNetwork needs it to find the way back.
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
    // The result is not used: temporary_ is cleared either way, so a second call does nothing.
    ConnectToNetwork(configured_);
    temporary_ = false;
}

std::optional<WifiLinkStatus> WifiInterface::GetLinkStatus(const std::string& interfaceName, const std::string& iw)
{
    // The name becomes part of a shell command line below, so it is checked before the command is
    // built.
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
    // Both values are required. Output without an SSID or signal line, such as "Not connected.",
    // gives no status rather than a half-filled one.
    if (status.ssid.empty() || status.signal.empty()) {
        return std::nullopt;
    }
    return status;
}

// Finds the line whose text before the colon is exactly interfaceName and returns its third
// column. For " wlan0: 0000   70.  -52.  -256" the columns are "0000", "70." and "-52."; the
// trailing dot is dropped and the result is -52. The first matching line decides, even when its
// level cannot be read.
std::optional<int> WifiInterface::ParseSignalLevel(const std::string& statusText, const std::string& interfaceName)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view rest = statusText;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Without a final newline the remainder becomes empty, so the last line is still examined
        // and the loop then ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        const auto colon = line.find(':');
        // The two heading lines of the statistics file have no colon and are passed over here.
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && isBlank(name.front())) {
            name.remove_prefix(1);
        }
        if (name != interfaceName) {
            continue;
        }
        // Columns after the name: status, link quality, level, noise, ...
        std::string_view fields = line.substr(colon + 1);
        std::string_view field;
        for (int column = 0; column < 3; ++column) {
            while (!fields.empty() && isBlank(fields.front())) {
                fields.remove_prefix(1);
            }
            // On a line with too few columns the length stays 0, so field ends up empty and is
            // rejected below.
            std::size_t length = 0;
            while (length < fields.size() && !isBlank(fields[length])) {
                ++length;
            }
            field = fields.substr(0, length);
            fields.remove_prefix(length);
        }
        if (!field.empty() && field.back() == '.') {
            field.remove_suffix(1);
        }
        int level = 0;
        const auto [last, error] = std::from_chars(field.data(), field.data() + field.size(), level);
        // The number must fill the whole field: for "-5x" from_chars stops at the 'x', and the
        // text is refused instead of being read as -5.
        if (field.empty() || error != std::errc() || last != field.data() + field.size()) {
            return std::nullopt;
        }
        return level;
    }
    return std::nullopt;
}

std::optional<int> WifiInterface::ReadSignalLevel(const std::string& interfaceName, const std::string& statusFile)
{
    // One line per wireless interface: a few hundred bytes; more is not this file.
    constexpr std::size_t kLimit = 64 * 1024;
    std::ifstream in(statusFile, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(kLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A read shorter than the buffer is the normal case; gcount cuts off the unused zero bytes.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return ParseSignalLevel(text, interfaceName);
}

bool WifiInterface::ConnectToNetwork(const WifiLogin& login)
{
    // Comes before the enabled check because stopping the supplicant is all that a disabled login
    // needs.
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
    // With -n sudo fails instead of waiting for a password. With -B the supplicant goes to the
    // background, so success means that it started, not that it has joined the network.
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
    // killall selects by process name, so supplicants serving other interfaces are stopped as
    // well. It also reports failure when none was running.
    return SystemCommandHelper::ExecArgs({"sudo", "-n", commands_.killall, "wpa_supplicant"}) == 0;
}

}  // namespace kesto
