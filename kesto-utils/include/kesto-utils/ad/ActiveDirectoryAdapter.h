#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/StringUtils.h"

// libldap's handle types, without its headers.
struct ldap;
struct ldapmsg;

namespace kesto {

// A thin layer over libldap: connect by URL (ldap, ldap with StartTLS, ldaps),
// bind simply or with SASL DIGEST-MD5, search one user, read its attributes.
// TLS checks the server against the CA file given to the connection, on this
// handle only. Network, operation and search time-outs keep a silent server
// from holding the caller longer than the time-out. Failures are logged and
// answered with false. Blocks its caller while the server answers.
class ActiveDirectoryAdapter {
public:
    static constexpr const char* kNotInitialized = "ldap library not initialized";
    static constexpr const char* kNotUnique = "More than one entry found for user (user identification is not unique)";
    static constexpr std::chrono::seconds kDefaultTimeout{5};

    ActiveDirectoryAdapter() = default;
    ~ActiveDirectoryAdapter();
    ActiveDirectoryAdapter(const ActiveDirectoryAdapter&) = delete;
    ActiveDirectoryAdapter& operator=(const ActiveDirectoryAdapter&) = delete;

    void SetTimeout(std::chrono::seconds timeout) { timeout_ = timeout; }
    bool Initialize(const std::string& url);
    bool ConnectLdap(const std::string& host, std::optional<int> port);
    // TLS from the start; the server certificate must chain to the CA file.
    bool ConnectLdaps(const std::string& host, const std::string& caCertificateFile, std::optional<int> port);
    // Upgrades a plain connection to TLS against the CA file.
    bool StartTls(const std::string& caCertificateFile);
    bool IsEncrypted() const { return encrypted_; }
    bool BindSimple(const std::string& distinguishedName, const std::string& password);
    bool BindSasl(const std::string& userName, const std::string& password);
    static int BindSaslCallback(ldap* handle, unsigned flags, void* defaults, void* interactions);
    bool Search(const std::string& base, const std::string& filter, const std::vector<std::string>& attributes,
                ldapmsg** result);
    static CaseInsensitiveStringMap<std::vector<std::string>> GetAttributes(ldap* handle, ldapmsg* result);
    CaseInsensitiveStringMap<std::vector<std::string>> GetAttributes(ldapmsg* result);
    bool SearchAttributes(const std::string& base, const std::string& filter,
                          const std::vector<std::string>& attributes,
                          CaseInsensitiveStringMap<std::vector<std::string>>& out);
    static bool LogErrorAndReturnFalse(const std::string& text);
    static bool LogErrorAndReturnFalse(const std::string& call, int code);
    // RFC 4515: "*", "(", ")", "\" and NUL written as "\" and two hex digits.
    static std::string EscapeFilterValue(const std::string& value);

private:
    bool SetTlsOptions(const std::string& caCertificateFile);

    int protocolVersion_ = 3;
    ldap* connection_ = nullptr;
    bool encrypted_ = false;
    std::chrono::seconds timeout_ = kDefaultTimeout;
};

}  // namespace kesto
