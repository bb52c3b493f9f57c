#pragma once

#include <filesystem>
#include <string>

#include "kesto-utils/testing/TempDir.h"

namespace kesto::testing {

// A throw-away directory server for tests: slapd on 127.0.0.1 on free ports in
// a temporary directory, with a tiny schema for sAMAccountName, entries that
// carry distinguishedName (extensibleObject), and, unless told otherwise, a CA
// and server certificate made by openssl for ldaps and StartTLS. Stopped (by
// its own process id) when the object goes.
//
// Entries under "ou=users,dc=example,dc=com": the technical user "tech"
// (password "tech-pass"), "jdoe" John Doe ("jdoe-pass"), "nofirst" without
// givenName ("nofirst-pass"), and two entries whose sAMAccountName is "twin".
class Slapd {
public:
    static constexpr const char* kBase = "ou=users,dc=example,dc=com";
    static constexpr const char* kTechnicalDn = "cn=tech,ou=users,dc=example,dc=com";

    explicit Slapd(bool tls = true);
    ~Slapd();
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    bool IsRunning() const { return pid_ > 0; }
    int LdapPort() const { return ldapPort_; }
    int LdapsPort() const { return ldapsPort_; }
    // The CA that signed the server certificate, PEM, and another CA that did not.
    std::string CaPem() const;
    std::string OtherCaPem() const;
    std::string CaFile() const { return dir_ / "ca.pem"; }
    const std::filesystem::path& Dir() const { return dir_.Path(); }
    // A port on 127.0.0.1 that was free a moment ago.
    static int FreePort();

private:
    bool Run(const std::string& command) const;

    TempDir dir_;
    int ldapPort_ = 0;
    int ldapsPort_ = 0;
    int pid_ = 0;
};

}  // namespace kesto::testing
