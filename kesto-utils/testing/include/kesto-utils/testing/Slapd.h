#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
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

// A directory server on loopback that accepts connections (the kernel does)
// and never answers: the hanging server no directory client may wait on. It
// hangs up only when told to, so a test decides when a waiting client's call
// ends instead of racing the client's time-out.
class SilentDirectory {
public:
    SilentDirectory()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener for the silent directory");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentDirectory() { close(fd_); }
    SilentDirectory(const SilentDirectory&) = delete;
    SilentDirectory& operator=(const SilentDirectory&) = delete;
    int Port() const { return port_; }
    int Fd() const { return fd_; }
    // Takes every connection waiting and closes it at once, without waiting
    // for one to come; a client waiting on it gives up then. Returns how many.
    int HangUp()
    {
        int count = 0;
        pollfd waiting{fd_, POLLIN, 0};
        while (poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
            const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                break;
            }
            close(connection);
            ++count;
        }
        return count;
    }

private:
    int fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port_ = 0;
};

}  // namespace kesto::testing
