#include "web/HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>

namespace korvan::web {

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool IsPort(std::string_view text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The instrument's own names. Addresses come and go with the network (a new
// lease, a joined network): a name not known is looked up again, at most once
// a second, before it is refused.
class OwnNames {
public:
    bool Contains(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (names_.count(name) > 0) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (read_ && now - readAt_ < std::chrono::seconds(1)) {
            return false;
        }
        Read();
        read_ = true;
        readAt_ = now;
        return names_.count(name) > 0;
    }

private:
    void Read()
    {
        names_ = {"localhost", "127.0.0.1", "::1"};
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
            names_.insert(Lower(host));
        }
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            return;
        }
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            const auto family = entry->ifa_addr->sa_family;
            if (family == AF_INET) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            } else if (family == AF_INET6) {
                const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
            }
            if (text[0] != '\0') {
                names_.insert(Lower(text));
            }
        }
        ::freeifaddrs(list);
    }

    std::mutex mutex_;
    std::set<std::string> names_;
    bool read_ = false;
    std::chrono::steady_clock::time_point readAt_;
};

}  // namespace

std::optional<std::string> HostName(std::string_view hostHeader)
{
    if (hostHeader.empty()) {
        return std::nullopt;
    }
    if (hostHeader.front() == '[') {
        const auto close = hostHeader.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto rest = hostHeader.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) {
            return std::nullopt;
        }
        const auto inside = hostHeader.substr(1, close - 1);
        in6_addr address{};
        if (inside.empty() || ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1) {
            return std::nullopt;
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
        return Lower(text);
    }
    auto name = hostHeader;
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!IsPort(name.substr(colon + 1))) {
            return std::nullopt;
        }
        name = name.substr(0, colon);
    }
    // A trailing dot names the same host absolutely.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
    if (name.empty() || !plain) {
        return std::nullopt;
    }
    return Lower(name);
}

bool NamesThisInstrument(std::string_view hostHeader)
{
    static OwnNames names;
    const auto name = HostName(hostHeader);
    return name && names.Contains(*name);
}

}  // namespace korvan::web
