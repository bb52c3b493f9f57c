/*
 * Turns a chain name, an operation and, where needed, a rule into an iptables command that runs as
 * a list of arguments. Operations with a rule pass through RunWithRule, which appends the rule's
 * words; all of them end in Run, which checks the chain name and adds the sudo prefix. The tool
 * path is static state shared by all calls.
 */
#include "kesto-linux/Iptables.h"

#include <optional>
#include <sstream>
#include <vector>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

namespace {

constexpr const char* kAcceptRule = "-j ACCEPT";

// The local static is built on first use, so no caller can meet it uninitialised; the returned
// reference is what SetToolPath assigns through.
std::string& ToolPath()
{
    static std::string path = iptables::kDefaultToolPath;
    return path;
}

bool IsPlainChainName(const std::string& chain)
{
    // The kernel limits chain names to 28 characters.
    if (chain.empty() || chain.size() > 28 || chain.front() == '-') {
        return false;
    }
    for (const char c : chain) {
        // Explicit ASCII ranges keep the check independent of the locale, unlike std::isalnum.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The words of a rule; no value when the rule is empty or holds a control character.
std::optional<std::vector<std::string>> RuleWords(const std::string& rule)
{
    for (const char c : rule) {
        // The cast matters where char is signed: the byte 0xC3 would compare as -61 and be refused
        // as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    std::vector<std::string> words;
    std::istringstream in(rule);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        return std::nullopt;
    }
    return words;
}

bool Run(const std::string& chain, std::vector<std::string> arguments)
{
    if (!IsPlainChainName(chain)) {
        LOG(ERROR) << "Refusing iptables chain name that is not a plain name: " << chain;
        return false;
    }
    // With -n sudo fails instead of waiting for a password.
    std::vector<std::string> argv{"sudo", "-n", ToolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string line;
    // The joined text serves the log only; ExecArgs gets argv with its word boundaries intact.
    for (const auto& arg : argv) {
        line += (line.empty() ? "" : " ") + arg;
    }
    LOG(DEBUG) << "executing command: " << line;
    return SystemCommandHelper::ExecArgs(argv) == 0;
}

bool RunWithRule(const std::string& chain, std::vector<std::string> arguments, const std::string& rule)
{
    const auto words = RuleWords(rule);
    if (!words) {
        LOG(ERROR) << "Refusing empty iptables rule or rule with control characters";
        return false;
    }
    arguments.insert(arguments.end(), words->begin(), words->end());
    return Run(chain, std::move(arguments));
}

}  // namespace

bool iptables::FlushChain(const std::string& chain)
{
    return Run(chain, {"-F", chain});
}

bool iptables::CheckRuleExists(const std::string& chain, const std::string& rule)
{
    return RunWithRule(chain, {"-C", chain}, rule);
}

bool iptables::InsertRule(const std::string& chain, const std::string& rule, int position)
{
    return RunWithRule(chain, {"-I", chain, std::to_string(position)}, rule);
}

bool iptables::DeleteRule(const std::string& chain, int position)
{
    return Run(chain, {"-D", chain, std::to_string(position)});
}

bool iptables::AllowUpdateAccess()
{
    return InsertRule(kUpdateChain, kAcceptRule, 1);
}

bool iptables::BlockUpdateAccess()
{
    return FlushChain(kUpdateChain);
}

bool iptables::AllowMeshAccess()
{
    return InsertRule(kMeshChain, kAcceptRule, 1);
}

bool iptables::BlockMeshAccess()
{
    return FlushChain(kMeshChain);
}

bool iptables::BlockAllAccess()
{
    // Both results are stored first, since && between the calls would skip MESH after a failed
    // UPDATE flush.
    const bool update = BlockUpdateAccess();
    const bool mesh = BlockMeshAccess();
    return update && mesh;
}

void iptables::SetToolPath(const std::string& path)
{
    ToolPath() = path.empty() ? kDefaultToolPath : path;
}

}  // namespace kesto
