#include "kesto-linux/WifiAuthenticator.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "WifiPrivateFiles.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

namespace {

bool HasControlCharacter(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// wpa_supplicant reads a string value either between double quotes, taken
// literally up to the last quote, or as hexadecimal digits. Only texts that need
// no escaping go between quotes; everything else (quotes, backslashes, bytes
// outside printable ASCII) is written in hex, which it reads back byte for byte.
std::string ConfigString(const std::string& text)
{
    bool plain = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        return "\"" + text + "\"";
    }
    return BinaryToHexString(Binary(text.begin(), text.end()));
}

std::string QuotedPath(const std::string& path)
{
    std::ostringstream text;
    text << std::quoted(path);
    return text.str();
}

std::string DirectoryOf(const std::string& file)
{
    const auto parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string Beside(const std::string& file, const char* name)
{
    return (std::filesystem::path(DirectoryOf(file)) / name).string();
}

// The derived key of wpa_passphrase's network block: 64 hexadecimal digits after "\tpsk=".
std::string FindDerivedKey(const std::string& output)
{
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const std::string prefix = "\tpsk=";
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string key = line.substr(prefix.size());
        if (key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            return key;
        }
    }
    return {};
}

// The client key and certificates of an EAP-TLS network. They are removed as
// soon as no EAP-TLS configuration uses them, so no key outlives its network.
void RemoveEapFiles(const std::string& file)
{
    for (const char* name : {"ca.pem", "client.pem", "client.key"}) {
        const std::string path = Beside(file, name);
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            LOG(ERROR) << "Unable to remove " << path << ": " << std::strerror(errno);
        }
    }
}

}  // namespace

std::unique_ptr<WifiAuthenticator> WifiAuthenticator::Create(const WifiLogin& login, const std::string& wpaPassphrase)
{
    switch (login.authMethod) {
        case WifiAuthMethod::kPsk:
            return std::make_unique<PskAuthenticator>(wpaPassphrase);
        case WifiAuthMethod::kEapTls:
            return std::make_unique<EapTlsAuthenticator>();
        default:
            return nullptr;
    }
}

PskAuthenticator::PskAuthenticator(std::string wpaPassphrase) : wpaPassphrase_(std::move(wpaPassphrase)) {}

bool PskAuthenticator::CreateWpaConf(const WifiLogin& login, const std::string& file)
{
    if (!wifi::EnsurePrivateDirectory(DirectoryOf(file)) || !wifi::WritePrivateFile(file, "")) {
        return false;
    }
    RemoveEapFiles(file);
    // Checked before the SSID reaches the log, where a line break could forge entries.
    if (HasControlCharacter(login.ssid)) {
        LOG(ERROR) << "Refusing Wi-Fi SSID with control characters";
        return false;
    }
    LOG(INFO) << "Generating WPA configuration for PSK for ssid: " << login.ssid;
    if (login.ssid.empty()) {
        LOG(ERROR) << "Missing Wi-Fi SSID";
        return false;
    }
    // wpa_passphrase reads at most 63 characters from its input and would
    // silently derive the key of a cut passphrase; the length is checked here.
    if (login.passphrase.size() < 8 || login.passphrase.size() > 63 || HasControlCharacter(login.passphrase)) {
        LOG(ERROR) << "Wi-Fi passphrase must have 8 to 63 characters and no control characters";
        return false;
    }
    const auto result = SystemCommandHelper::Run({wpaPassphrase_, login.ssid}, login.passphrase + "\n");
    if (!result || !result->Succeeded()) {
        if (result) {
            LOG(ERROR) << "Could not execute command (err=" << result->status << "): " << wpaPassphrase_ << " "
                       << login.ssid;
        }
        return false;
    }
    const std::string key = FindDerivedKey(result->output);
    if (key.empty()) {
        LOG(ERROR) << "No derived key in the output of " << wpaPassphrase_;
        return false;
    }
    const std::string block = "network={\n\tssid=" + ConfigString(login.ssid) + "\n\tpsk=" + key + "\n}\n";
    return wifi::WritePrivateFile(file, block);
}

bool EapTlsAuthenticator::CreateWpaConf(const WifiLogin& login, const std::string& file)
{
    const bool created = WriteEapConf(login, file);
    if (!created) {
        RemoveEapFiles(file);
    }
    return created;
}

bool EapTlsAuthenticator::WriteEapConf(const WifiLogin& login, const std::string& file)
{
    LOG(INFO) << "Generating WPA configuration for EAP-TLS.";
    if (!wifi::EnsurePrivateDirectory(DirectoryOf(file)) || !wifi::WritePrivateFile(file, "")) {
        LOG(ERROR) << "Failed to open wpa config file.";
        return false;
    }
    if (login.ssid.empty() || login.identity.empty() || login.caCert.empty() || login.clientCert.empty() ||
        login.privateKey.empty()) {
        LOG(ERROR) << "Missing at least one required attribute.\n" << WifiLoginToString(login);
        return false;
    }
    if (HasControlCharacter(login.ssid) || HasControlCharacter(login.identity) ||
        HasControlCharacter(login.privateKeyPassword)) {
        LOG(ERROR) << "Refusing Wi-Fi SSID, identity or private key password with control characters";
        return false;
    }
    const std::string caFile = Beside(file, "ca.pem");
    const std::string clientFile = Beside(file, "client.pem");
    const std::string keyFile = Beside(file, "client.key");
    if (!CreateFileFromBase64(caFile, login.caCert) || !CreateFileFromBase64(clientFile, login.clientCert) ||
        !CreateFileFromBase64(keyFile, login.privateKey)) {
        return false;
    }

    std::string block = "network={\n";
    block += "\tssid=" + ConfigString(login.ssid) + "\n";
    block += "\tkey_mgmt=WPA-EAP\n";
    block += "\teap=TLS\n";
    block += "\tidentity=" + ConfigString(login.identity) + "\n";
    block += "\tca_cert=" + QuotedPath(caFile) + "\n";
    block += "\tclient_cert=" + QuotedPath(clientFile) + "\n";
    block += "\tprivate_key=" + QuotedPath(keyFile) + "\n";
    if (!login.privateKeyPassword.empty()) {
        block += "\tprivate_key_passwd=" + ConfigString(login.privateKeyPassword) + "\n";
    }
    block += "}\n";
    if (!wifi::WritePrivateFile(file, block)) {
        LOG(ERROR) << "Failed to open wpa config file.";
        return false;
    }
    LOG(INFO) << "Saving WPA configuration (EAP-TLS.) to " << file;
    return true;
}

bool EapTlsAuthenticator::CreateFileFromBase64(const std::string& file, const std::string& base64)
{
    const auto data = DecodeBase64Checked(base64);
    if (!data || data->empty()) {
        LOG(ERROR) << "Not valid Base64 content for " << QuotedPath(file);
        return false;
    }
    if (!wifi::WritePrivateFile(file, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
        return false;
    }
    LOG(DEBUG) << "Create file: " << QuotedPath(file);
    return true;
}

}  // namespace kesto
