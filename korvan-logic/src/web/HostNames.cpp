/*
 * Decides whether a Host header names this instrument. HostName checks the header and brings it to
 * one spelling, and NamesThisInstrument looks that up in the one OwnNames object of the process.
 * OwnNames merges the system's host name, the hosts and resolver files, the interface addresses
 * and a configured list, all under one mutex. Both sides go through the same normalising steps, so
 * a plain text comparison is enough; a change to one side has to be made on the other.
 */
#include "web/HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"

namespace korvan::web {

namespace {

// What the host's own files may hold: far more than any real one.
constexpr std::size_t kMaxHostsFileBytes = 1024 * 1024;
constexpr std::size_t kMaxResolverFileBytes = 64 * 1024;
// The longest name DNS allows in text form, without the final dot, which PlainName takes off
// before measuring.
constexpr std::size_t kMaxNameLength = 253;

std::string Lower(std::string_view text)
{
    std::string lower(text);
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char may have.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool IsPort(std::string_view text)
{
    // The limit of five digits comes before the conversion, so stoul can neither overflow nor meet
    // a non-digit. "65535" passes; "65536" and an empty text do not.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    return std::stoul(std::string(text)) <= 65535;
}

// A host name as the instrument compares it: lower case, without the dot that
// names it absolutely; nothing for a text that is no plain name.
std::optional<std::string> PlainName(std::string_view name)
{
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
    // The test for empty is needed since all_of is true for an empty range; a lone "." ends up
    // here too.
    if (name.empty() || name.size() > kMaxNameLength || !plain) {
        return std::nullopt;
    }
    return Lower(name);
}

std::string_view FirstLabel(std::string_view name)
{
    // Without a dot, find gives npos and substr returns the whole name: "box.lab.example" and
    // "box" both give "box".
    return name.substr(0, name.find('.'));
}

// The blank-separated words of a line, up to a comment.
std::vector<std::string_view> Words(std::string_view line)
{
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    // The words are views into the line, so they are valid only as long as the text behind it.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r\f\v", at);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = std::min(line.find_first_of(" \t\r\f\v", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

template <typename Each>
void ForEachLine(std::string_view text, Each each)
{
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        // A last line without a newline has end at the size, and end + 1 would then remove more
        // than is left. "a\n\nb" gives "a", an empty line and "b"; a final newline adds no further
        // line.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// A system file whose contents only its owner sets; a link to it is followed
// (resolver configurations often are one), a FIFO or a directory is not read.
// An empty text for a file that is not there; nothing when it could not be read.
std::optional<std::string> ReadSystemFile(const std::string& path, std::size_t maxSize)
{
    // Unlike canonical, this accepts a path that does not exist, so a missing file gets as far as
    // the read below and is reported there as missing.
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(path, error);
    if (error) {
        LOG(WARNING) << "Cannot read " << path << ": " << error.message();
        return std::nullopt;
    }
    auto read = kesto::ReadRegularFile(real.string(), maxSize);
    if (read.missing) {
        // Empty rather than nothing, so that ReadFiles drops the names of a file that is gone but
        // keeps those of a file it failed to read.
        return std::string();
    }
    if (!read.text) {
        LOG(WARNING) << "Cannot read " << path << ": " << read.error;
    }
    return std::move(read.text);
}

// The instrument's own names. Addresses come and go with the network (a new
// lease, a joined network): a name not known makes the local sources be read
// again, at most once a second, before it is refused. A source that cannot be
// read keeps the names it gave before.
class OwnNames {
public:
    // A known name is answered without a new read, so an address the instrument has lost stays
    // known until the next one. An unknown name 0.4 seconds after a read is refused at once; after
    // 1.2 seconds the sources are read again first.
    bool Contains(const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!read_) {
            Read(now);
        }
        if (known_.count(name) > 0) {
            return true;
        }
        // Without this limit each request with an unknown name would cost a read of files and
        // interfaces, with other callers waiting for the mutex meanwhile.
        if (now - readAt_ < std::chrono::seconds(1)) {
            return false;
        }
        Read(now);
        return known_.count(name) > 0;
    }

    void Configure(const std::vector<std::string>& names)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The new list replaces the former one, and the read below makes it count at once,
        // whatever the time since the last read.
        configured_.clear();
        for (const auto& name : names) {
            if (const auto plain = PlainName(name)) {
                configured_.insert(*plain);
            } else {
                LOG(ERROR) << "Not a host name, left out of the instrument's names: " << name;
            }
        }
        Read(std::chrono::steady_clock::now());
    }

    void SetFiles(std::string hostsFile, std::string resolverFile)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        hostsFile_ = std::move(hostsFile);
        resolverFile_ = std::move(resolverFile);
        // A failed read keeps the earlier names, which here would be those of the former files.
        fromFiles_.clear();
        Read(std::chrono::steady_clock::now());
    }

private:
    // The caller holds mutex_. The set is built afresh and replaces known_ at the end, so names
    // that no source gives any more disappear.
    void Read(std::chrono::steady_clock::time_point now)
    {
        read_ = true;
        readAt_ = now;
        std::set<std::string> names{"localhost", "127.0.0.1", "::1"};
        std::string hostName;
        char host[HOST_NAME_MAX + 1] = {};
        // One byte less than the buffer is offered, so the last stays zero even if gethostname
        // cuts a long name without ending it.
        if (::gethostname(host, sizeof host - 1) == 0) {
            hostName = PlainName(host).value_or("");
        }
        // Without a usable host name the files are not read, and fromFiles_ stays as it was.
        if (!hostName.empty()) {
            const std::string shortName(FirstLabel(hostName));
            names.insert(hostName);
            names.insert(shortName);
            // Its name in multicast DNS, as a browser on the same link types it.
            names.insert(shortName + ".local");
            ReadFiles(hostName);
        }
        // This and ReadFiles refresh the members that are merged below, so both have to run before
        // the inserts.
        ReadInterfaces();
        names.insert(interfaces_.begin(), interfaces_.end());
        names.insert(fromFiles_.begin(), fromFiles_.end());
        names.insert(configured_.begin(), configured_.end());
        known_ = std::move(names);
    }

    void ReadFiles(const std::string& hostName)
    {
        const auto hosts = ReadSystemFile(hostsFile_, kMaxHostsFileBytes);
        const auto resolver = ReadSystemFile(resolverFile_, kMaxResolverFileBytes);
        // Both files or neither: if one cannot be read, the names found earlier in both are kept.
        if (!hosts || !resolver) {
            return;
        }
        std::set<std::string> names;
        for (auto& name : FullNamesInHostsFile(*hosts, hostName)) {
            names.insert(std::move(name));
        }
        // The domain is added only to a host name without a dot: "box" and "lab.example" give
        // "box.lab.example", while a name that has its domain already is left alone. PlainName
        // then refuses a joined name that is too long.
        if (const auto domain = DomainInResolverConfiguration(*resolver);
            domain && hostName.find('.') == std::string::npos) {
            if (auto full = PlainName(hostName + "." + *domain)) {
                names.insert(std::move(*full));
            }
        }
        fromFiles_ = std::move(names);
    }

    void ReadInterfaces()
    {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) {
            return;
        }
        std::set<std::string> names;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // getifaddrs gives a null address for an interface that has none.
            if (entry->ifa_addr == nullptr) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            if (entry->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                            sizeof text);
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                            sizeof text);
            }
            // Entries of other address families leave the text empty and are skipped. An IPv6
            // address is written without its zone, so a link-local one appears as fe80::1 and not
            // as fe80::1%eth0.
            if (text[0] != '\0') {
                names.insert(Lower(text));
            }
        }
        ::freeifaddrs(list);
        interfaces_ = std::move(names);
    }

    std::mutex mutex_;
    // The merged set that Contains searches. The three sets below stay separate so that each
    // source can keep its last names when reading it fails.
    std::set<std::string> known_;
    std::set<std::string> configured_;
    std::set<std::string> fromFiles_;
    std::set<std::string> interfaces_;
    std::string hostsFile_ = "/etc/hosts";
    std::string resolverFile_ = "/etc/resolv.conf";
    bool read_ = false;
    // Has a meaning only once read_ is true.
    std::chrono::steady_clock::time_point readAt_;
};

OwnNames& TheOwnNames()
{
    // Created on first use and not deleted, so a call made while the program is ending still finds
    // it.
    static auto* const names = new OwnNames;
    return *names;
}

}  // namespace

// Gives the host without its port, in one spelling, or nothing for a malformed header.
// "Box.Lab:8080" gives "box.lab" and "[0:0:0:0:0:0:0:1]:443" gives "::1". An IPv6 address without
// brackets is refused, as what follows its first colon is no port.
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
        // After the bracket there may be nothing or a colon with a port; "[::1]:" is refused
        // because an empty port is none.
        if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) {
            return std::nullopt;
        }
        const auto inside = hostHeader.substr(1, close - 1);
        in6_addr address{};
        // inet_pton needs a text ended by a zero, which a view into the header does not have,
        // hence the copy.
        if (inside.empty() || ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) != 1) {
            return std::nullopt;
        }
        // Writing the parsed address back gives the same short form as ReadInterfaces stores,
        // however the client spelled it.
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
    // An IPv4 address passes as a plain name, being digits and dots, and matches the interface
    // addresses as text.
    return PlainName(name);
}

bool NamesThisInstrument(std::string_view hostHeader)
{
    const auto name = HostName(hostHeader);
    return name && TheOwnNames().Contains(*name);
}

void SetConfiguredOwnNames(const std::vector<std::string>& names)
{
    TheOwnNames().Configure(names);
}

std::vector<std::string> FullNamesInHostsFile(std::string_view text, std::string_view hostName)
{
    std::vector<std::string> found;
    const auto host = PlainName(hostName);
    if (!host) {
        return found;
    }
    // A view into host, which therefore has to outlive the lambda below.
    const auto shortName = FirstLabel(*host);
    ForEachLine(text, [&](std::string_view line) {
        const auto words = Words(line);
        std::vector<std::string> names;
        bool namesHost = false;
        // Starts at 1 because the first word of a hosts line is the address.
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (auto name = PlainName(words[i])) {
                namesHost = namesHost || *name == *host || *name == shortName;
                names.push_back(std::move(*name));
            }
        }
        if (!namesHost) {
            return;
        }
        for (auto& name : names) {
            if (name.find('.') != std::string::npos && FirstLabel(name) == shortName) {
                found.push_back(std::move(name));
            }
        }
    });
    return found;
}

std::optional<std::string> DomainInResolverConfiguration(std::string_view text)
{
    std::optional<std::string> domain;
    ForEachLine(text, [&](std::string_view line) {
        // The resolver takes ';' as a comment too.
        if (const auto semicolon = line.find(';'); semicolon != std::string_view::npos) {
            line = line.substr(0, semicolon);
        }
        const auto words = Words(line);
        if (words.size() >= 2 && (words[0] == "domain" || words[0] == "search")) {
            // Each matching line overwrites the one before, so the last counts, and of a search
            // list only the first domain: "search lab.example corp.example" gives "lab.example". A
            // last line whose word is no plain name leaves nothing.
            domain = PlainName(words[1]);
        }
    });
    return domain;
}

// Changes the one object of the process and reads the new files at once; they stay in force until
// set again.
void SetOwnNameFilesForTesting(std::string hostsFile, std::string resolverFile)
{
    TheOwnNames().SetFiles(std::move(hostsFile), std::move(resolverFile));
}

}  // namespace korvan::web
