#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvan::web {

// Who a call is from where calls share places: its network (HostGroup) and
// its address within it. Shares are counted per network first, then per
// address within the network: a colleague's one address on the network of
// someone who floods it is not behind that neighbour's hundred calls.
struct CallSource {
    std::string network;
    std::string address;
};

// Calls counted by network and by address (an address belongs to one network).
class SourceCounts {
public:
    using Count = std::pair<std::size_t, std::size_t>;

    void Add(const CallSource& source)
    {
        ++networks_[source.network];
        ++addresses_[source.address];
        networkOf_.emplace(source.address, source.network);
    }

    void Remove(const CallSource& source)
    {
        Drop(networks_, source.network);
        if (Drop(addresses_, source.address)) {
            networkOf_.erase(source.address);
        }
    }

    // The lowest count of a source: the network's fewest, then the fewest of
    // an address within such a network. FewestFirst stops at the first call
    // with it rather than looking at every call.
    Count Lowest() const
    {
        Count lowest{0, 0};
        bool found = false;
        for (const auto& [network, count] : networks_) {
            if (!found || count < lowest.first) {
                lowest.first = count;
                found = true;
            }
        }
        found = false;
        for (const auto& [address, count] : addresses_) {
            const auto network = networkOf_.find(address);
            if (network != networkOf_.end() && Find(networks_, network->second) == lowest.first &&
                (!found || count < lowest.second)) {
                lowest.second = count;
                found = true;
            }
        }
        return lowest;
    }

    // The network's count and the address's.
    Count Of(const CallSource& source) const { return {Find(networks_, source.network), Find(addresses_, source.address)}; }
    std::size_t Address(const std::string& address) const { return Find(addresses_, address); }
    // How many addresses have calls counted.
    std::size_t AddressCount() const { return addresses_.size(); }
    // The most calls any network holds.
    std::size_t MostOfNetworks() const
    {
        std::size_t most = 0;
        for (const auto& [network, count] : networks_) {
            most = std::max(most, count);
        }
        return most;
    }
    // The most calls any address of the network holds.
    std::size_t MostOfAddressesIn(const std::string& network) const
    {
        std::size_t most = 0;
        for (const auto& [address, count] : addresses_) {
            if (count > most) {
                if (const auto found = networkOf_.find(address); found != networkOf_.end() && found->second == network) {
                    most = count;
                }
            }
        }
        return most;
    }
    void Clear()
    {
        networks_.clear();
        addresses_.clear();
        networkOf_.clear();
    }

private:
    using Map = std::unordered_map<std::string, std::size_t>;
    static std::size_t Find(const Map& map, const std::string& key)
    {
        const auto found = map.find(key);
        return found == map.end() ? 0 : found->second;
    }
    // True when the key's count went to zero.
    static bool Drop(Map& map, const std::string& key)
    {
        if (const auto found = map.find(key); found != map.end() && --found->second == 0) {
            map.erase(found);
            return true;
        }
        return false;
    }

    Map networks_;
    Map addresses_;
    std::unordered_map<std::string, std::string> networkOf_;
};

// Of the calls in [first, last) (oldest first), the first one of the source
// whose count is the lowest, the network's before the address's; `lowest`
// ends the search early. last when the range is empty.
template <typename Iterator, typename CountOf>
Iterator FewestFirst(Iterator first, Iterator last, CountOf countOf, SourceCounts::Count lowest)
{
    Iterator chosen = last;
    SourceCounts::Count fewest{};
    for (auto candidate = first; candidate != last; ++candidate) {
        const auto count = countOf(*candidate);
        if (chosen == last || count < fewest) {
            chosen = candidate;
            fewest = count;
            if (fewest <= lowest) {
                break;
            }
        }
    }
    return chosen;
}

// The call that gives its place up to a newcomer when places are full: the
// newest call of the address with the most calls within the network with the
// most, when that network has more than one call more than the newcomer's;
// else, within the newcomer's own network, the newest call of its address
// with the most when that address has more than one call more than the
// newcomer's address. With `outranks` (a newcomer of a class above the calls
// that may give way) the network and address with the most give way
// whatever the newcomer's hold. Only calls for which mayGive holds count and
// give way. last when none gives way.
template <typename Iterator, typename SourceOf, typename MayGive>
Iterator GivingWay(Iterator first, Iterator last, const CallSource& newcomer, bool outranks, SourceOf sourceOf,
                   MayGive mayGive)
{
    SourceCounts counts;
    for (auto call = first; call != last; ++call) {
        if (mayGive(*call)) {
            counts.Add(sourceOf(*call));
        }
    }
    // The network with the most.
    std::string most;
    std::size_t mostCount = 0;
    for (auto call = first; call != last; ++call) {
        if (mayGive(*call)) {
            if (const auto count = counts.Of(sourceOf(*call)).first; count > mostCount) {
                most = sourceOf(*call).network;
                mostCount = count;
            }
        }
    }
    if (mostCount == 0) {
        return last;
    }
    const auto [ownNetwork, ownAddress] = counts.Of(newcomer);
    std::string network;
    if (outranks || mostCount > ownNetwork + 1) {
        network = most;
    } else if (ownNetwork > 0) {
        network = newcomer.network;
    } else {
        return last;
    }
    // Its address with the most.
    std::string address;
    std::size_t addressCount = 0;
    for (auto call = first; call != last; ++call) {
        const auto& source = sourceOf(*call);
        if (mayGive(*call) && source.network == network && counts.Address(source.address) > addressCount) {
            address = source.address;
            addressCount = counts.Address(source.address);
        }
    }
    if (!outranks && network == newcomer.network && addressCount <= ownAddress + 1) {
        return last;
    }
    for (auto call = last; call != first;) {
        --call;
        if (mayGive(*call) && sourceOf(*call).address == address && sourceOf(*call).network == network) {
            return call;
        }
    }
    return last;
}

}  // namespace korvan::web
