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

    // configurationFile lies in a directory private to this user (see
    // WifiAuthenticator). No command runs here.
    explicit WifiInterface(std::string configurationFile, WifiCommands commands = {});

    // Connects; on success the login becomes the configured network and a
    // temporary network ends. On failure the old configured network is kept in
    // memory while wpa_supplicant has been stopped.
    void SetNetwork(const WifiLogin& login);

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
