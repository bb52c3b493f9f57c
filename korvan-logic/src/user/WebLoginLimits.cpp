/*
 * Works out how long a web login has to wait after wrong passwords. Wait only reads the counts;
 * CountFailure and CountSuccess change them once the password has been checked, so a caller asks
 * Wait first and reports the outcome after. Callers with a device have a streak of their own,
 * while the others share the name's streak and also use up tries of their address. Saved and
 * Restore carry the shared streaks and the address tries over a restart by turning monotonic times
 * into wall clock times and back.
 */
#include "user/WebLoginLimits.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace korvan::user {

namespace {

constexpr kesto::Duration kFirstWait = std::chrono::seconds(1);
constexpr kesto::Duration kLongestWait = std::chrono::seconds(60);
// A count without a wrong password for this long starts over: a guesser who
// waits so long between bursts gets fewer than one try a minute all the same.
constexpr kesto::Duration kForgetAfter = std::chrono::minutes(10);
// Together with the interval below this forms an allowance: ten tries when full, one coming back
// each minute, full again ten minutes after the last of ten quick failures.
constexpr kesto::Duration::rep kAddressTriesAtOnce = 10;
constexpr kesto::Duration kAddressTryEvery = std::chrono::minutes(1);
// Devices remembered per name; the one unused longest gives way.
constexpr std::size_t kKnownDevicesPerName = 16;
// Smaller address tables are not swept, as there is little to gain from it.
constexpr std::size_t kSweepAbove = 1024;
// Keeps the counter from growing without end. The wait reaches its maximum at 8 in a row, so the
// cap does not shorten it.
constexpr unsigned int kMostInRow = 32;
// What a restart keeps at most: the names guessed and the addresses that
// spent tries most recently.
constexpr Json::ArrayIndex kMostKept = 1024;

std::int64_t WallMilliseconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

kesto::Duration WebLoginLimits::Remaining(const Streak& streak, kesto::Duration now)
{
    return streak.notBefore > now ? streak.notBefore - now : kesto::Duration::zero();
}

// Two in a row give 1 s, three 2 s, four 4 s, and seven 32 s. Eight would give 64 s and is cut to
// 60 s. The loop ends once the longest wait is reached, so a high count cannot overflow the
// duration.
kesto::Duration WebLoginLimits::WaitAfter(unsigned int inRow)
{
    if (inRow < 2) {
        return kesto::Duration::zero();
    }
    auto wait = kFirstWait;
    for (unsigned int i = 2; i < inRow && wait < kLongestWait; ++i) {
        wait *= 2;
    }
    return std::min(wait, kLongestWait);
}

void WebLoginLimits::Fail(Streak& streak, kesto::Duration now)
{
    // This comes before the increment, so a failure after a long pause counts as the first in a
    // row. The old notBefore may stay: it lies at most a minute after last and has passed by then.
    if (now - streak.last >= kForgetAfter) {
        streak.inRow = 0;
    }
    streak.last = now;
    streak.inRow = std::min(streak.inRow + 1, kMostInRow);
    if (streak.inRow >= 2) {
        streak.notBefore = now + WaitAfter(streak.inRow);
    }
}

WebLoginLimits::Known* WebLoginLimits::KnownDevice(const std::string& name, const std::string& device)
{
    // The cast only takes away the const added here for the call, as this overload runs on a
    // non-const object.
    return const_cast<Known*>(static_cast<const WebLoginLimits*>(this)->KnownDevice(name, device));
}

// The pointer leads into the name's vector and holds only until a device is added to or removed
// from it.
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
    // Creates the name's entry if there is none. Room is made before the new device is added, so
    // the vector never exceeds its bound.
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
    // The stored time is when the allowance is full again. After nine quick failures it is 9 min
    // ahead, and 9 - 9 leaves no wait; after the tenth it is 10 min ahead and the wait is 1 min. A
    // negative result means that tries are left.
    const auto beyond = found->second - now - (kAddressTriesAtOnce - 1) * kAddressTryEvery;
    return std::max(beyond, kesto::Duration::zero());
}

void WebLoginLimits::SpendAddress(const std::string& address, kesto::Duration now)
{
    // Swept when the table has doubled since the last sweep: each entry is
    // looked at a bounded number of times however many addresses come.
    if (addressDue_.size() > sweepAbove_) {
        // A time that has passed means the same as no entry, so erasing it changes no wait.
        for (auto entry = addressDue_.begin(); entry != addressDue_.end();) {
            entry = entry->second <= now ? addressDue_.erase(entry) : std::next(entry);
        }
        // With 1500 addresses left the next sweep comes above 3000; with few left the threshold
        // goes back to 1024.
        sweepAbove_ = std::max(kSweepAbove, 2 * addressDue_.size());
    }
    auto& due = addressDue_[address];
    // max drops unused time from the past, so a long quiet spell earns no more than the full ten
    // tries. min caps the debt at ten minutes, so failures counted while a wait is running cannot
    // lengthen it further.
    due = std::min(std::max(due, now) + kAddressTryEvery, now + kAddressTriesAtOnce * kAddressTryEvery);
}

kesto::Duration WebLoginLimits::Wait(const std::string& name, const std::string& device, const std::string& address,
                                     kesto::Duration now) const
{
    // A device without an entry has no failures yet and may go at once. The address is not looked
    // at for devices.
    if (!device.empty()) {
        const auto* known = KnownDevice(name, device);
        return known ? Remaining(known->streak, now) : kesto::Duration::zero();
    }
    const auto found = names_.find(name);
    const auto nameWait = found == names_.end() ? kesto::Duration::zero() : Remaining(found->second.strangers, now);
    // Both limits must have run out, so the longer one counts.
    return std::max(nameWait, AddressWait(address, now));
}

void WebLoginLimits::CountFailure(const std::string& name, const std::string& device, const std::string& address,
                                  kesto::Duration now)
{
    // Returns without calling changed_, because Saved does not include device streaks and there is
    // nothing new to store.
    if (!device.empty()) {
        Fail(RememberDevice(name, device, now).streak, now);
        return;
    }
    SpendAddress(address, now);
    Fail(names_[name].strangers, now);
    if (changed_) {
        changed_();
    }
}

void WebLoginLimits::CountSuccess(const std::string& name, const std::string& device, kesto::Duration now)
{
    // A success without a device leaves the strangers' streak standing; otherwise one good login
    // would clear the count for everyone guessing the name.
    if (!device.empty()) {
        RememberDevice(name, device, now).streak = {};
    }
}

Json::Value WebLoginLimits::Saved(WallClock::time_point wall, kesto::Duration now) const
{
    // Works for times ahead of now too: for a due time 3 min ahead, now - time is -180000 ms, and
    // subtracting it gives a wall time 3 min later.
    const auto wallAt = [wall, now](kesto::Duration time) {
        return WallMilliseconds(wall) - std::chrono::duration_cast<std::chrono::milliseconds>(now - time).count();
    };
    Json::Value saved(Json::objectValue);
    Json::Value& names = saved["names"] = Json::Value(Json::objectValue);
    for (const auto& [name, counts] : names_) {
        const auto& streak = counts.strangers;
        // Leaves out what Restore would drop as run out anyway.
        if (streak.inRow > 0 && now - streak.last < kForgetAfter && names.size() < kMostKept) {
            Json::Value& entry = names[name];
            // notBefore is not stored, since Restore derives it from the count and the last
            // failure.
            entry["inRow"] = streak.inRow;
            entry["last"] = Json::Int64(wallAt(streak.last));
        }
    }
    Json::Value& addresses = saved["addresses"] = Json::Value(Json::objectValue);
    for (const auto& [address, due] : addressDue_) {
        if (due > now && addresses.size() < kMostKept) {
            addresses[address] = Json::Int64(wallAt(due));
        }
    }
    return saved;
}

void WebLoginLimits::Restore(const Json::Value& saved, WallClock::time_point wall, kesto::Duration now)
{
    if (!saved.isObject()) {
        return;
    }
    // The age is never negative, so a restored failure cannot lie after now.
    const auto sinceWall = [wall](const Json::Value& at) {
        const auto ago = WallMilliseconds(wall) - at.asInt64();
        return kesto::Duration(std::chrono::milliseconds(std::max<std::int64_t>(ago, 0)));
    };
    const Json::Value& names = saved["names"];
    // Saved writes at most kMostKept names, so a larger section did not come from it and is
    // skipped whole. The addresses are handled alike.
    if (names.isObject() && names.size() <= kMostKept) {
        for (const auto& name : names.getMemberNames()) {
            const Json::Value& entry = names[name];
            if (!entry.isObject() || !entry["inRow"].isUInt() || !entry["last"].isInt64()) {
                continue;
            }
            const auto ago = sinceWall(entry["last"]);
            if (ago >= kForgetAfter) {
                continue;
            }
            auto& streak = names_[name].strangers;
            streak.inRow = std::min(entry["inRow"].asUInt(), kMostInRow);
            streak.last = now - ago;
            // With 5 in a row and the last failure 3 s ago, the wait of 8 s counts from that
            // failure and 5 s are left.
            streak.notBefore = streak.last + WaitAfter(streak.inRow);
        }
    }
    const Json::Value& addresses = saved["addresses"];
    if (addresses.isObject() && addresses.size() <= kMostKept) {
        for (const auto& address : addresses.getMemberNames()) {
            if (!addresses[address].isInt64()) {
                continue;
            }
            // Zero or less means that the allowance has filled up again meanwhile, and the address
            // needs no entry.
            const auto ahead = std::chrono::milliseconds(addresses[address].asInt64() - WallMilliseconds(wall));
            if (ahead.count() > 0) {
                // Capped as in SpendAddress: a wall clock set back during the restart would
                // otherwise leave the address waiting far longer than ten minutes.
                addressDue_[address] = now + std::min<kesto::Duration>(ahead, kAddressTriesAtOnce * kAddressTryEvery);
            }
        }
    }
}

// Drops the strangers' streak and the devices of the name together. The tries its guessers spent
// stay with their addresses.
void WebLoginLimits::Forget(const std::string& name)
{
    if (names_.erase(name) != 0 && changed_) {
        changed_();
    }
}

}  // namespace korvan::user
