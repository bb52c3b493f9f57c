// A directory operator's login as the user manager does it (look-up as the
// technical user over ldaps, then a bind as the user on a connection of its
// own), beside the command-line tools doing the same binds, in the same run.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/Slapd.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/user/ActiveDirectory.h"

namespace {

using kesto::testing::Slapd;

Slapd& Server()
{
    static Slapd server;
    return server;
}

kesto::PublicActiveDirectory Settings()
{
    return kesto::PublicActiveDirectory(true, "127.0.0.1", Server().LdapsPort(), "simple", true, Slapd::kTechnicalDn,
                                        "tech", Slapd::kBase, "(sAMAccountName=[USERNAME])", "ca.pem",
                                        kesto::EncodeBase64(Server().CaPem()));
}

// The CA file goes where a locator would put it: the server's temporary directory.
class BenchLocator : public korvan::IFileLocator {
public:
    bool FindFile(const std::string&) override { return false; }
    std::string GetFilePath(const std::string&) override { return {}; }
    std::string GetReadOnlyFilePath(const std::string&) override { return {}; }
    std::string GetWritableFilePath(const std::string&) override { return {}; }
    std::string GetResourceFilePath(const std::string&) override { return {}; }
    std::string GetTemporaryFilePath(const std::string& name) override { return (Server().Dir() / name).string(); }
    std::optional<std::string> GetTemporaryPath(const std::string&) override { return std::nullopt; }
    std::string GetResourcePath(const std::string&) const override { return {}; }
    std::string GetLocalePath() override { return {}; }
    std::string GetWritableSearchPath() override { return {}; }
};

void BM_DirectoryLogin(benchmark::State& state)
{
    if (!Server().IsRunning()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    auto access = std::make_shared<korvan::user::ActiveDirectoryAccess>(
        nullptr, std::make_shared<BenchLocator>(), Settings(), kesto::SecretActiveDirectory{"tech-pass"});
    for (auto _ : state) {
        auto user = access->GetUserWithUniqueName("jdoe");
        bool ok = user && access->IsPasswordCorrect("jdoe", "jdoe-pass");
        if (!ok) {
            state.SkipWithError("login failed");
            break;
        }
    }
}
BENCHMARK(BM_DirectoryLogin)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_LdapsearchAndLdapwhoami(benchmark::State& state)
{
    if (!Server().IsRunning()) {
        state.SkipWithError("slapd did not start");
        return;
    }
    const std::string url = "ldaps://127.0.0.1:" + std::to_string(Server().LdapsPort());
    const std::string env = "LDAPTLS_CACERT='" + Server().CaFile() + "' LDAPTLS_REQCERT=demand ";
    const std::string search = env + "ldapsearch -x -H " + url + " -D '" + Slapd::kTechnicalDn +
                               "' -w tech-pass -b '" + Slapd::kBase +
                               "' -z 1 '(sAMAccountName=jdoe)' distinguishedName sAMAccountName givenName sn "
                               ">/dev/null 2>&1";
    const std::string whoami = env + "ldapwhoami -x -H " + url +
                               " -D 'cn=John Doe,ou=users,dc=example,dc=com' -w jdoe-pass >/dev/null 2>&1";
    for (auto _ : state) {
        // Two separate runs, as the instrument does two binds (technical user, then the user).
        if (std::system(search.c_str()) != 0 || std::system(whoami.c_str()) != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
}
BENCHMARK(BM_LdapsearchAndLdapwhoami)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
