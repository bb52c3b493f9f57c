#pragma once

#include <string>

namespace kesto {

// The packet filter's two user-defined chains through which the instrument opens
// network access while it is needed: "UPDATE" for a software update started from
// the browser, "MESH" for the other instruments of the site. Opening inserts an
// accepting rule at the top of the chain, closing empties the chain.
//
// Every operation runs the filter's tool as root through "sudo -n", without a
// shell, and returns true exactly when it exits with 0. Chain names must be plain
// names (letters, digits, "_" and "-", not starting with "-"); a rule is a set of
// blank-separated words and must be one of the caller's constants, never outside
// input. Anything else is refused with an error log and runs nothing.
class iptables {
public:
    static constexpr const char* kDefaultToolPath = "/usr/sbin/iptables";
    static constexpr const char* kUpdateChain = "UPDATE";
    static constexpr const char* kMeshChain = "MESH";

    iptables() = delete;

    static bool FlushChain(const std::string& chain);
    // Whether the rule is in the chain.
    static bool CheckRuleExists(const std::string& chain, const std::string& rule);
    // Inserts the rule at position (1 is the top); the position is passed as it is.
    static bool InsertRule(const std::string& chain, const std::string& rule, int position);
    static bool DeleteRule(const std::string& chain, int position);

    // Opening twice leaves two accepting rules; one block removes both.
    static bool AllowUpdateAccess();
    static bool BlockUpdateAccess();
    static bool AllowMeshAccess();
    static bool BlockMeshAccess();

    // Empties both chains, so that no access opened before a crash or restart
    // stays open. Meant for start-up and shut-down; both chains are always tried.
    static bool BlockAllAccess();

    // Path of the filter's tool run through sudo; the default when path is empty.
    static void SetToolPath(const std::string& path);
};

}  // namespace kesto
