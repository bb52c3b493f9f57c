/*
 * Builds a complete slapd setup in the temporary directory, starts the server and waits until it
 * accepts connections. The order matters: schema, certificates and configuration must exist before
 * slapadd fills the database, and the database before slapd serves it. When a command fails, the
 * constructor returns early without throwing and pid_ stays 0. IsRunning reports that state, and
 * the destructor then has no process to stop.
 */
#include "kesto-utils/testing/Slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kesto::testing {
namespace {

const char* const kSchema = R"(attributetype ( 1.2.840.113556.1.4.221 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
)";

// Makes one LDIF record, closed by the blank line that separates it from the next. An empty given
// name leaves the givenName line out, as for "nofirst".
std::string Person(const std::string& cn, const std::string& account, const std::string& given,
                   const std::string& sn, const std::string& password)
{
    const std::string dn = "cn=" + cn + ",ou=users,dc=example,dc=com";
    std::string entry = "dn: " + dn +
                        "\nobjectClass: inetOrgPerson\nobjectClass: extensibleObject\ncn: " + cn + "\nsn: " + sn +
                        "\nsAMAccountName: " + account + "\ndistinguishedName: " + dn + "\nuserPassword: " +
                        password + "\n";
    if (!given.empty()) {
        entry += "givenName: " + given + "\n";
    }
    return entry + "\n";
}

// An accepted connection shows that something listens on the port; no LDAP request is sent.
bool CanConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

// The address leaves the port at 0, so bind lets the kernel choose a free one and getsockname
// reads it back. The socket is closed before returning, so the port is not reserved for the
// caller.
int Slapd::FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Slapd::Run(const std::string& command) const
{
    // The redirection belongs to the last command of a chain joined by &&, so an earlier command
    // such as the printf for san.ext keeps its own target. The quotes keep a path with blanks in
    // one piece.
    return std::system(("cd '" + dir_.Path().string() + "' && " + command + " >>setup.log 2>&1").c_str()) == 0;
}

Slapd::Slapd(bool tls)
{
    const std::string d = dir_.Path().string();
    dir_.WriteFile("ad.schema", kSchema);
    std::string config = "include /etc/ldap/schema/core.schema\n"
                         "include /etc/ldap/schema/cosine.schema\n"
                         "include /etc/ldap/schema/inetorgperson.schema\n"
                         "include " + d + "/ad.schema\n"
                         "pidfile " + d + "/slapd.pid\n"
                         "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    if (tls) {
        const bool made =
            Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA") &&
            Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=Other") &&
            Run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1") &&
            Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && openssl x509 -req -in server.csr "
                "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext");
        if (!made) {
            return;
        }
        // These are global directives, so they go ahead of the database line, which opens the
        // section of one database.
        config += "TLSCACertificateFile " + d + "/ca.pem\nTLSCertificateFile " + d +
                  "/server.pem\nTLSCertificateKeyFile " + d + "/server.key\n";
    }
    config += "database mdb\nsuffix \"dc=example,dc=com\"\nrootdn \"cn=admin,dc=example,dc=com\"\n"
              "rootpw admin-pass\ndirectory " + d + "/db\n";
    dir_.WriteFile("slapd.conf", config);
    std::filesystem::create_directories(dir_.Path() / "db");
    // Parents come before their children: the suffix, then ou=users, then the people.
    std::string data = "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
                       "o: example\n\ndn: ou=users,dc=example,dc=com\nobjectClass: organizationalUnit\nou: users\n\n";
    data += Person("tech", "tech", "Tech", "User", "tech-pass");
    data += Person("John Doe", "jdoe", "John", "Doe", "jdoe-pass");
    data += Person("No First", "nofirst", "", "First", "nofirst-pass");
    data += Person("Twin One", "twin", "Twin", "One", "twin-pass");
    // Same account as the entry before but another cn, so a search for "twin" matches two entries.
    data += Person("Twin Two", "twin", "Twin", "Two", "twin-pass");
    dir_.WriteFile("data.ldif", data);
    // slapadd writes the database files directly, so it runs before the server is started.
    if (!Run("slapadd -f slapd.conf -l data.ldif")) {
        return;
    }
    ldapPort_ = FreePort();
    ldapsPort_ = tls ? FreePort() : 0;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(ldapPort_) + "/";
    if (tls) {
        urls += " ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/";
    }
    // slapd puts itself in the background and this command returns, so its process id has to come
    // from the pid file.
    if (!Run("slapd -f slapd.conf -h '" + urls + "'")) {
        return;
    }
    // Tries up to 500 times with pauses of 20 ms, about 10 seconds. The pid is taken over only
    // once the file holds a positive number and each port in use accepts a connection, so a set
    // pid_ also means the server can be reached.
    for (int i = 0; i < 500 && pid_ == 0; ++i) {
        std::ifstream pidFile(dir_.Path() / "slapd.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0 && CanConnect(ldapPort_) && (!tls || CanConnect(ldapsPort_))) {
            pid_ = pid;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

Slapd::~Slapd()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The daemon is no child of this process, so waitpid cannot wait for it; signal 0 sends
        // nothing and only tests whether the process exists. The wait ends after about 5 seconds
        // at most. It comes before dir_ is destroyed, so the server can shut down while its files
        // are still there.
        for (int i = 0; i < 500 && kill(pid_, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::string Slapd::CaPem() const
{
    return dir_.ReadFile("ca.pem");
}

std::string Slapd::OtherCaPem() const
{
    return dir_.ReadFile("other.pem");
}

}  // namespace kesto::testing
