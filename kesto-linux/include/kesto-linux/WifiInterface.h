#pragma once

#include <optional>
#include <string>

#include "kesto-linux/WifiAuthenticator.h"
#include "kesto-utils/WifiLogin.h"

namespace kesto {

// State of a Wi-Fi link: the network's SSID and the signal as the link tool
// prints it after "signal: " (for example "-52 dBm").
struct WifiLinkStatus {
    std::string ssid;
    std::string signal;

    bool operator==(const WifiLinkStatus&) const = default;
};

// Programs run as root through "sudo -n" (killall, wpa_supplicant) or as the
// application user (wpa_passphrase), and the wireless interface.
struct WifiCommands {
    std::string killall = "/usr/bin/killall";
    std::string wpaSupplicant = "/usr/sbin/wpa_supplicant";
    std::string wpaPassphrase = WifiAuthenticator::kDefaultWpaPassphrase;
    std::string interface = "wlan0";
};

// Joins a Wi-Fi network as a client by running wpa_supplicant with a
// configuration file written for the login. Keeps the configured network from
// the settings and can switch to a temporary network for service work and back.
// Every connection attempt first stops every running wpa_supplicant, so at most
// one runs. All calls block until their commands have ended.
class WifiInterface {
public:
    static constexpr const char* kDefaultIw = "/usr/sbin/iw";
    // The kernel's wireless statistics: one line per interface with a link.
    static constexpr const char* kDefaultStatusFile = "/proc/net/wireless";

    // configurationFile lies in a directory private to this user (see
    // WifiAuthenticator). No command runs here.
    explicit WifiInterface(std::string configurationFile, WifiCommands commands = {});

    // Connects; on success the login becomes the configured network and a
    // temporary network ends. On failure the old configured network is kept in
    // memory while wpa_supplicant has been stopped.
    // Returns whether it connected.
    bool SetNetwork(const WifiLogin& login);

    // Connects to a network for service work; on success the temporary network is
    // active and the configured network stays stored.
    bool ConnectTemporary(const WifiLogin& login);

    // Only while a temporary network is active: connects the configured network
    // again and ends the temporary state, whatever the outcome.
    void RestoreNetwork();

    // The link on the interface, or nothing when it is not connected or the tool
    // cannot be run. The interface name must be a plain interface name.
    static std::optional<WifiLinkStatus> GetLinkStatus(const std::string& interfaceName,
                                                       const std::string& iw = kDefaultIw);

    // The signal level in dBm of the interface's link, read from the kernel's
    // wireless statistics file without starting a process (cheap enough for a
    // once-a-second check on the main loop). Nothing when the interface has no
    // link there or the file cannot be read.
    static std::optional<int> ReadSignalLevel(const std::string& interfaceName,
                                              const std::string& statusFile = kDefaultStatusFile);
    // The same from the file's text: the "level" column of the interface's line
    // ("wlan0: 0000   70.  -52.  -256 ..."), the trailing "." dropped.
    static std::optional<int> ParseSignalLevel(const std::string& statusText, const std::string& interfaceName);

    // Stops wpa_supplicant; when the login is enabled writes its configuration and
    // starts wpa_supplicant on it. A disabled login gives true (Wi-Fi stays off).
    bool ConnectToNetwork(const WifiLogin& login);

    // Starts wpa_supplicant in the background with the nl80211 driver, or else
    // with the wext driver. True when it started (not when the network was joined).
    bool Connect();

    // Stops every running wpa_supplicant; true when killall exits with 0.
    bool KillSupplicant();

    bool IsTemporary() const { return temporary_; }
    const WifiLogin& GetConfiguredNetwork() const { return configured_; }

private:
    bool StartSupplicant(const char* driver);

    std::string configurationFile_;
    WifiLogin configured_;
    bool temporary_ = false;
    WifiCommands commands_;
};

}  // namespace kesto
