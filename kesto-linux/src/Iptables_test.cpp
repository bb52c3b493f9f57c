/*
 * Checks the iptables operations in two ways. Most tests install a recording runner and compare
 * the commands it was given, so no filter is changed; the last one drives the real tool and
 * compares the chains' listed rules after each step. The tool path is shared by the whole process,
 * so a test that changes it must put the default back.
 */
#include "kesto-linux/Iptables.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/NetworkNamespace.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/StubCommands.h"

namespace kesto {
namespace {

class IptablesCommandsTest : public ::testing::Test {
protected:
    // Declared before scope_ because members are initialised in declaration order and scope_ takes
    // this pointer; on destruction the scope ends first.
    std::shared_ptr<testing::RecordingCommandRunner> runner_ = std::make_shared<testing::RecordingCommandRunner>();
    testing::ScopedCommandRunner scope_{runner_};
};

TEST_F(IptablesCommandsTest, OperationsRunTheToolThroughSudo)
{
    testing::LogCapture log;
    EXPECT_TRUE(iptables::AllowUpdateAccess());
    EXPECT_TRUE(iptables::BlockUpdateAccess());
    EXPECT_TRUE(iptables::AllowMeshAccess());
    EXPECT_TRUE(iptables::BlockMeshAccess());
    // A negative position reaches the command unchanged, which shows that no range check happens
    // on the way.
    EXPECT_TRUE(iptables::InsertRule("MESH", "-p tcp --dport 8080 -j ACCEPT", -2));
    EXPECT_TRUE(iptables::CheckRuleExists("UPDATE", "-j ACCEPT"));
    EXPECT_TRUE(iptables::DeleteRule("UPDATE", 3));
    EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{
                                       "sudo -n /usr/sbin/iptables -I UPDATE 1 -j ACCEPT",
                                       "sudo -n /usr/sbin/iptables -F UPDATE",
                                       "sudo -n /usr/sbin/iptables -I MESH 1 -j ACCEPT",
                                       "sudo -n /usr/sbin/iptables -F MESH",
                                       "sudo -n /usr/sbin/iptables -I MESH -2 -p tcp --dport 8080 -j ACCEPT",
                                       "sudo -n /usr/sbin/iptables -C UPDATE -j ACCEPT",
                                       "sudo -n /usr/sbin/iptables -D UPDATE 3",
                                   }));
    EXPECT_TRUE(log.Contains("executing command: sudo -n /usr/sbin/iptables -I UPDATE 1 -j ACCEPT"));
}

TEST_F(IptablesCommandsTest, FailingCommandGivesFalseAndBlockAllTriesBothChains)
{
    // Run compares the result with 0, so a non-zero status set here makes the operation return
    // false.
    runner_->SetStatus("sudo -n /usr/sbin/iptables -F UPDATE", 256);
    runner_->SetStatus("sudo -n /usr/sbin/iptables -C MESH -j ACCEPT", 256);
    EXPECT_FALSE(iptables::BlockUpdateAccess());
    EXPECT_FALSE(iptables::CheckRuleExists("MESH", "-j ACCEPT"));
    runner_->SetStatus("sudo -n /usr/sbin/iptables -F UPDATE", 0);
    EXPECT_TRUE(iptables::BlockAllAccess());
    runner_->SetStatus("sudo -n /usr/sbin/iptables -F UPDATE", 256);
    EXPECT_FALSE(iptables::BlockAllAccess());
    // The last command is the MESH flush although the UPDATE flush before it failed, so the
    // failure did not cut the sequence short.
    EXPECT_EQ(runner_->Commands().back(), "sudo -n /usr/sbin/iptables -F MESH");
    // One flush and one check from the single calls, then two flushes from each of the two
    // BlockAllAccess calls: 1 + 1 + 2 + 2 = 6.
    EXPECT_EQ(runner_->Commands().size(), 6u);
}

TEST_F(IptablesCommandsTest, ChainsAndRulesThatAreNotPlainAreRefused)
{
    testing::LogCapture log;
    EXPECT_FALSE(iptables::FlushChain("UPDATE; reboot"));
    EXPECT_FALSE(iptables::FlushChain("-X"));
    EXPECT_FALSE(iptables::FlushChain(""));
    // The line feed is refused before the rule is split; otherwise it would count as a blank and
    // "-F" would become an argument of its own.
    EXPECT_FALSE(iptables::InsertRule("UPDATE", "-j ACCEPT\n-F", 1));
    // Three blanks pass the control character check but yield no words, so this covers the second
    // way a rule is refused.
    EXPECT_FALSE(iptables::CheckRuleExists("MESH", "   "));
    EXPECT_TRUE(runner_->Commands().empty());
    EXPECT_TRUE(log.Contains("Refusing iptables chain name"));
}

TEST_F(IptablesCommandsTest, RuleWordsReachTheToolLiterallyWithoutAShell)
{
    EXPECT_TRUE(iptables::InsertRule("UPDATE", "-s $(id) -j ACCEPT ; x", 1));
    EXPECT_TRUE(iptables::CheckRuleExists("MESH", "-m comment --comment `reboot`|y"));
    using Call = testing::RecordingCommandRunner::Call;
    // Compares the separate arguments, because a joined command line would look the same whether
    // "$(id)" stood alone or was part of a longer argument.
    EXPECT_EQ(runner_->Calls(),
              (std::vector<Call>{
                  {false, {"sudo", "-n", "/usr/sbin/iptables", "-I", "UPDATE", "1", "-s", "$(id)", "-j", "ACCEPT", ";",
                           "x"}},
                  {false, {"sudo", "-n", "/usr/sbin/iptables", "-C", "MESH", "-m", "comment", "--comment",
                           "`reboot`|y"}},
              }));
}

TEST(IptablesToolPathTest, ToolPathIsConfigurable)
{
    auto runner = std::make_shared<testing::RecordingCommandRunner>();
    testing::ScopedCommandRunner scope(runner);
    iptables::SetToolPath("/sbin/iptables-legacy");
    iptables::BlockMeshAccess();
    // The empty path restores the default, which is checked here and also leaves the shared path
    // as other tests expect it.
    iptables::SetToolPath("");
    iptables::BlockMeshAccess();
    EXPECT_EQ(runner->Commands(), (std::vector<std::string>{"sudo -n /sbin/iptables-legacy -F MESH",
                                                            "sudo -n /usr/sbin/iptables -F MESH"}));
}

// Lists the chain by calling the tool directly instead of through the class under test, so the
// text is an independent view of the result. The pipe carries standard output only; error messages
// are not part of the returned text.
std::string ChainRules(const char* chain)
{
    std::string text;
    FILE* pipe = popen((std::string("iptables -S ") + chain).c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buffer[256];
    // A line longer than 255 characters arrives in several pieces, which the appending joins
    // again.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        text += buffer;
    }
    pclose(pipe);
    return text;
}

// Real chains of the real tool in a private network namespace of a child process,
// so the machine's own filter stays untouched. The stub sudo runs the tool.
TEST(IptablesRealTest, OpeningInsertsAtTheTopAndClosingFlushes)
{
    if (access(iptables::kDefaultToolPath, X_OK) != 0) {
        GTEST_SKIP() << "iptables is not installed (Debian package iptables)";
    }
    testing::StubCommands stubs;
    stubs.SetEnv("KORVAN_STUB_SUDO_EXEC", "1");

    // The DROP rule is there before the first insertion, so the listing can tell an insertion at
    // the top from one at the end. MESH starts empty.
    const auto run = testing::RunInNetworkNamespace(
        "iptables -N UPDATE && iptables -N MESH && iptables -A UPDATE -s 192.0.2.1 -j DROP", [] {
            // Results are collected as text because a failed expectation inside the child process
            // would not count in the parent's test; the parent compares the whole text at once.
            std::string text;
            auto step = [&text](const char* name, bool ok) {
                text += std::string(name) + (ok ? ":ok\n" : ":failed\n");
            };
            step("allow-update", iptables::AllowUpdateAccess());
            text += ChainRules("UPDATE");
            step("check-update", iptables::CheckRuleExists("UPDATE", "-j ACCEPT"));
            step("allow-mesh", iptables::AllowMeshAccess());
            // The second opening adds a second, identical rule, so the single flush that follows
            // has to remove two.
            step("allow-mesh", iptables::AllowMeshAccess());
            text += ChainRules("MESH");
            step("block-mesh", iptables::BlockMeshAccess());
            text += ChainRules("MESH");
            step("block-update", iptables::BlockUpdateAccess());
            text += ChainRules("UPDATE");
            // Expected to fail: the flush has emptied the chain, so the tool finds no such rule
            // and exits with a non-zero status.
            step("check-update", iptables::CheckRuleExists("UPDATE", "-j ACCEPT"));
            step("block-all", iptables::BlockAllAccess());
            // A plain name that passes the check but has no chain behind it, so here the refusal
            // comes from the tool itself.
            step("missing-chain", iptables::FlushChain("NOCHAIN"));
            return text;
        });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace with its own packet filter here";
    }
    ASSERT_TRUE(run.ok);
    const std::string& text = run.output;
    // The listing starts with the chain's own "-N" line, which is still there after a flush. The
    // tool also writes the single host address from the setup with "/32".
    EXPECT_EQ(text,
              "allow-update:ok\n"
              "-N UPDATE\n"
              "-A UPDATE -j ACCEPT\n"
              "-A UPDATE -s 192.0.2.1/32 -j DROP\n"
              "check-update:ok\n"
              "allow-mesh:ok\n"
              "allow-mesh:ok\n"
              "-N MESH\n"
              "-A MESH -j ACCEPT\n"
              "-A MESH -j ACCEPT\n"
              "block-mesh:ok\n"
              "-N MESH\n"
              "block-update:ok\n"
              "-N UPDATE\n"
              "check-update:failed\n"
              "block-all:ok\n"
              "missing-chain:failed\n");
    const auto lines = stubs.CommandLines();
    ASSERT_FALSE(lines.empty());
    // The setup and ChainRules call the tool without sudo, so the first recorded line belongs to
    // AllowUpdateAccess.
    EXPECT_EQ(lines.front(), "sudo -n /usr/sbin/iptables -I UPDATE 1 -j ACCEPT");
}

}  // namespace
}  // namespace kesto
