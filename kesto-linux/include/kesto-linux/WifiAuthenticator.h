#pragma once

#include <memory>
#include <string>

#include "kesto-utils/WifiLogin.h"

namespace kesto {

// Writes the wpa_supplicant configuration for one kind of network.
//
// The file and everything written beside it (certificates, key) are kept in the
// file's directory, which must be private to this user (it is created with mode
// 0700 when missing, files get mode 0600, links are replaced, never followed).
// Texts go into the file in wpa_supplicant's quoted form when they are plain
// printable ASCII without '"' and '\', in its hexadecimal form otherwise; texts
// with control characters are refused. A refused or failed configuration leaves
// the file empty, so no earlier network stays configured by accident.
class WifiAuthenticator {
public:
    static constexpr const char* kDefaultWpaPassphrase = "wpa_passphrase";

    virtual ~WifiAuthenticator() = default;

    // Writes file for login; false, with an error log, when it cannot.
    virtual bool CreateWpaConf(const WifiLogin& login, const std::string& file) = 0;

    // PSK authenticator for method PSK, EAP-TLS authenticator for EAP-TLS, empty
    // otherwise. wpaPassphrase is the program that derives the PSK.
    static std::unique_ptr<WifiAuthenticator> Create(const WifiLogin& login,
                                                     const std::string& wpaPassphrase = kDefaultWpaPassphrase);
};

// WPA with a passphrase: the key is derived by wpa_passphrase, which runs without
// a shell and gets the passphrase on its standard input, so that it never shows
// in a process list; the passphrase itself is not kept in the file.
class PskAuthenticator : public WifiAuthenticator {
public:
    explicit PskAuthenticator(std::string wpaPassphrase = kDefaultWpaPassphrase);

    // The SSID must not be empty and the passphrase must have 8 to 63 characters.
    bool CreateWpaConf(const WifiLogin& login, const std::string& file) override;

private:
    std::string wpaPassphrase_;
};

// WPA-Enterprise with TLS client certificates: "ca.pem", "client.pem" and
// "client.key" are written beside the configuration file.
class EapTlsAuthenticator : public WifiAuthenticator {
public:
    // SSID, identity, both certificates and the private key are required; the key
    // password is optional. A refused configuration leaves no key or certificate
    // files behind.
    bool CreateWpaConf(const WifiLogin& login, const std::string& file) override;

    // Decodes base64 and writes the bytes as file (mode 0600). False, with an
    // error log, when the text is not valid Base64, decodes to nothing, or the
    // file cannot be written.
    static bool CreateFileFromBase64(const std::string& file, const std::string& base64);

private:
    bool WriteEapConf(const WifiLogin& login, const std::string& file);
};

}  // namespace kesto
