#include "web/HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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

std::string WithoutTrailingDot(std::string name)
{
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// The names the system's resolver holds for the instrument: the canonical
// name and the aliases of its host name, and the reverse name of each of its
// addresses. Each may wait on the site's DNS.
std::vector<std::string> SystemLookup(const std::string& hostName, const std::vector<std::string>& addresses)
{
    std::vector<std::string> names;
    if (!hostName.empty()) {
        hostent entry{};
        hostent* result = nullptr;
        int error = 0;
        std::vector<char> buffer(16 * 1024);
        if (::gethostbyname_r(hostName.c_str(), &entry, buffer.data(), buffer.size(), &result, &error) == 0 &&
            result != nullptr) {
            if (result->h_name != nullptr) {
                names.emplace_back(result->h_name);
            }
            for (char** alias = result->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
                names.emplace_back(*alias);
            }
        }
    }
    for (const auto& address : addresses) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            length = sizeof *v6;
        } else {
            continue;
        }
        char name[NI_MAXHOST] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, sizeof name, nullptr, 0,
                          NI_NAMEREQD) == 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

// The instrument's own names. Addresses come and go with the network (a new
// lease, a joined network): a name not known makes the host name and the
// addresses be read again, at most once a second, before it is refused. The
// resolver's names are looked up on a thread of their own, since the site's
// DNS may take seconds or not answer at all: no request waits for them, and
// the server starts the first look-up as it starts.
class OwnNames {
public:
    bool Contains(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        StartIfNeeded();
        if (Known(name)) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - readAt_ < std::chrono::seconds(1)) {
            return false;
        }
        ReadLocal();
        readAt_ = now;
        if (!lookingUp_) {
            StartLookup();
        }
        return Known(name);
    }

    void Prime()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        StartIfNeeded();
    }

    void SetLookup(NameLookup lookup)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        lookedUp_.wait(lock, [this] { return !lookingUp_; });
        lookup_ = std::move(lookup);
        ReadLocal();
        readAt_ = std::chrono::steady_clock::now();
        Resolved((lookup_ ? lookup_ : SystemLookup)(hostName_, addresses_));
        started_ = true;
    }

private:
    bool Known(const std::string& name) const { return local_.count(name) > 0 || resolved_.count(name) > 0; }

    void StartIfNeeded()
    {
        if (started_) {
            return;
        }
        started_ = true;
        ReadLocal();
        readAt_ = std::chrono::steady_clock::now();
        StartLookup();
    }

    // The instance lives as long as the process: a look-up still waiting on
    // the DNS when the program ends holds nothing up.
    void StartLookup()
    {
        lookingUp_ = true;
        std::thread([this, lookup = lookup_ ? lookup_ : NameLookup(SystemLookup), host = hostName_,
                     addresses = addresses_] {
            const auto found = lookup(host, addresses);
            const std::lock_guard<std::mutex> lock(mutex_);
            Resolved(found);
            lookingUp_ = false;
            lookedUp_.notify_all();
        }).detach();
    }

    void Resolved(const std::vector<std::string>& found)
    {
        resolved_.clear();
        for (const auto& name : found) {
            if (!name.empty()) {
                resolved_.insert(WithoutTrailingDot(Lower(name)));
            }
        }
    }

    void ReadLocal()
    {
        local_ = {"localhost", "127.0.0.1", "::1"};
        addresses_.clear();
        hostName_.clear();
        char host[HOST_NAME_MAX + 1] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
            hostName_ = Lower(host);
            local_.insert(hostName_);
            // Its name in multicast DNS, as a browser on the same link types it.
            if (hostName_.find('.') == std::string::npos) {
                local_.insert(hostName_ + ".local");
            }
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
            bool worthAsking = false;
            if (family == AF_INET) {
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
                worthAsking = (ntohl(address->sin_addr.s_addr) >> 24) != 127;
            } else if (family == AF_INET6) {
                const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
                worthAsking = !IN6_IS_ADDR_LOOPBACK(&address->sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr);
            }
            // Only addresses others reach it by have a name in the site's DNS.
            if (text[0] != '\0' && local_.insert(Lower(text)).second && worthAsking) {
                addresses_.push_back(Lower(text));
            }
        }
        ::freeifaddrs(list);
    }

    std::mutex mutex_;
    std::condition_variable lookedUp_;
    std::set<std::string> local_;
    std::set<std::string> resolved_;
    std::string hostName_;
    std::vector<std::string> addresses_;
    NameLookup lookup_;
    bool started_ = false;
    bool lookingUp_ = false;
    std::chrono::steady_clock::time_point readAt_;
};

OwnNames& TheOwnNames()
{
    static auto* const names = new OwnNames;
    return *names;
}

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
    const auto name = HostName(hostHeader);
    return name && TheOwnNames().Contains(*name);
}

void PrimeOwnNames()
{
    TheOwnNames().Prime();
}

void SetNameLookupForTesting(NameLookup lookup)
{
    TheOwnNames().SetLookup(std::move(lookup));
}

}  // namespace korvan::web
