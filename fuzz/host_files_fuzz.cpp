// The host's own files the web server takes its names from (a hosts file, a
// resolver configuration): whatever they hold, only plain lower-case names
// come out, the full names all of the host itself, in time linear in the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/HostNames.h"

namespace {

bool Plain(const std::string& name)
{
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& name : korvan::web::FullNamesInHostsFile(text, "k7")) {
        if (!Plain(name) || name.compare(0, 3, "k7.") != 0) {
            __builtin_trap();
        }
    }
    if (const auto domain = korvan::web::DomainInResolverConfiguration(text); domain && !Plain(*domain)) {
        __builtin_trap();
    }
    return 0;
}
