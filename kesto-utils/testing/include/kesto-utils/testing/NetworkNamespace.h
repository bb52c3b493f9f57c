#pragma once

#include <functional>
#include <string>

namespace kesto::testing {

// What a run in a private network namespace gave.
struct NetworkNamespaceRun {
    // False when this machine gives no private namespace or the setup failed there:
    // the caller skips its test.
    bool available = false;
    // The body ran to its end and its text arrived whole.
    bool ok = false;
    std::string output;
};

// Runs body in a child process inside a private network namespace, so the
// machine's own interfaces and packet filter stay untouched. setupCommand, a
// shell line, prepares the namespace first; what body returns is handed back.
NetworkNamespaceRun RunInNetworkNamespace(const std::string& setupCommand, const std::function<std::string()>& body);

}  // namespace kesto::testing
