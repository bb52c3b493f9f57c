#include "user/WebLoginLimits.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace korvan::user {

namespace {

constexpr kesto::Duration kFirstWait = std::chrono::seconds(1);
constexpr kesto::Duration kLongestWait = std::chrono::seconds(60);
// A count without a wrong password for this long starts over: a guesser who
// waits so long between bursts gets fewer than one try a minute all the same.
constexpr kesto::Duration kForgetAfter = std::chrono::minutes(10);
constexpr kesto::Duration::rep kAddressTriesAtOnce = 10;
constexpr kesto::Duration kAddressTryEvery = std::chrono::minutes(1);
// Devices remembered per name; the one unused longest gives way.
constexpr std::size_t kKnownDevicesPerName = 16;
constexpr std::size_t kSweepAbove = 1024;

}  // namespace

kesto::Duration WebLoginLimits::Remaining(const Streak& streak, kesto::Duration now)
{
    return streak.notBefore > now ? streak.notBefore - now : kesto::Duration::zero();
}

void WebLoginLimits::Fail(Streak& streak, kesto::Duration now)
{
    if (now - streak.last >= kForgetAfter) {
        streak.inRow = 0;
    }
    streak.last = now;
    streak.inRow = std::min(streak.inRow + 1, 32U);
    if (streak.inRow < 2) {
        return;
    }
    auto wait = kFirstWait;
    for (unsigned int i = 2; i < streak.inRow && wait < kLongestWait; ++i) {
        wait *= 2;
    }
    streak.notBefore = now + std::min(wait, kLongestWait);
}

WebLoginLimits::Known* WebLoginLimits::KnownDevice(const std::string& name, const std::string& device)
{
    return const_cast<Known*>(static_cast<const WebLoginLimits*>(this)->KnownDevice(name, device));
}

const WebLoginLimits::Known* WebLoginLimits::KnownDevice(const std::string& name, const std::string& device) const
{
    const auto found = names_.find(name);
    if (found == names_.end()) {
        return nullptr;
    }
    const auto& known = found->second.known;
    const auto entry =
        std::find_if(known.begin(), known.end(), [&device](const Known& each) { return each.device == device; });
    return entry == known.end() ? nullptr : &*entry;
}

// Only the instrument makes tokens, so only devices that logged in as the name
// come here; past the bound, the one unused longest starts over as new.
WebLoginLimits::Known& WebLoginLimits::RememberDevice(const std::string& name, const std::string& device,
                                                      kesto::Duration now)
{
    if (auto* known = KnownDevice(name, device)) {
        known->used = now;
        return *known;
    }
    auto& known = names_[name].known;
    if (known.size() >= kKnownDevicesPerName) {
        known.erase(std::min_element(known.begin(), known.end(),
                                     [](const Known& a, const Known& b) { return a.used < b.used; }));
    }
    known.push_back({device, {}, now});
    return known.back();
}

kesto::Duration WebLoginLimits::AddressWait(const std::string& address, kesto::Duration now) const
{
    const auto found = addressDue_.find(address);
    if (found == addressDue_.end()) {
        return kesto::Duration::zero();
    }
    const auto beyond = found->second - now - (kAddressTriesAtOnce - 1) * kAddressTryEvery;
    return std::max(beyond, kesto::Duration::zero());
}

void WebLoginLimits::SpendAddress(const std::string& address, kesto::Duration now)
{
    // Swept when the table has doubled since the last sweep: each entry is
    // looked at a bounded number of times however many addresses come.
    if (addressDue_.size() > sweepAbove_) {
        for (auto entry = addressDue_.begin(); entry != addressDue_.end();) {
            entry = entry->second <= now ? addressDue_.erase(entry) : std::next(entry);
        }
        sweepAbove_ = std::max(kSweepAbove, 2 * addressDue_.size());
    }
    auto& due = addressDue_[address];
    due = std::min(std::max(due, now) + kAddressTryEvery, now + kAddressTriesAtOnce * kAddressTryEvery);
}

kesto::Duration WebLoginLimits::Wait(const std::string& name, const std::string& device, const std::string& address,
                                     kesto::Duration now) const
{
    if (!device.empty()) {
        const auto* known = KnownDevice(name, device);
        return known ? Remaining(known->streak, now) : kesto::Duration::zero();
    }
    const auto found = names_.find(name);
    const auto nameWait = found == names_.end() ? kesto::Duration::zero() : Remaining(found->second.strangers, now);
    return std::max(nameWait, AddressWait(address, now));
}

void WebLoginLimits::CountFailure(const std::string& name, const std::string& device, const std::string& address,
                                  kesto::Duration now)
{
    if (!device.empty()) {
        Fail(RememberDevice(name, device, now).streak, now);
        return;
    }
    SpendAddress(address, now);
    Fail(names_[name].strangers, now);
}

void WebLoginLimits::CountSuccess(const std::string& name, const std::string& device, kesto::Duration now)
{
    if (!device.empty()) {
        RememberDevice(name, device, now).streak = {};
    }
}

void WebLoginLimits::Clear()
{
    names_.clear();
    addressDue_.clear();
    sweepAbove_ = kSweepAbove;
}

}  // namespace korvan::user
