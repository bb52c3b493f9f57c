#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Types.h"

namespace korvan::user {

// What wrong web passwords cost, counted per user name and per address.
//
// - Per name: the first wrong password in a row is free, then the name's next
//   login waits 1 s, doubling to a minute. Every caller without a device token
//   for the name (a stranger) shares that one count, so any number of
//   addresses together guess a name about once a minute.
// - Known devices: a caller holding a valid device token for the name (the
//   device is the token's id, see DeviceTokens) has a count of its own for
//   that name, with the same waits; the strangers' waits never keep it out,
//   nor do they reset when it logs in.
// - Per address: ten wrong passwords at once, then one a minute, for every
//   stranger's password from the address: one host cannot try one password on
//   every name. Two people's typos behind one address cost the others nothing.
//
// A count that has seen no wrong password for ten minutes starts over. Only
// names of users that exist reach a password check; addresses with nothing
// left to wait for are forgotten. Times are a monotonic clock's.
//
// The strangers' counts of the names and the addresses' tries are kept
// across a restart (Saved, Restore), with their times on the wall clock: a
// start of the instrument gives a guesser no new burst.
class WebLoginLimits {
public:
    // How long a web login of the name from the address must still wait (zero
    // when it may go now); device: the id of the caller's valid device token
    // for the name, empty for a stranger.
    kesto::Duration Wait(const std::string& name, const std::string& device, const std::string& address,
                         kesto::Duration now) const;
    void CountFailure(const std::string& name, const std::string& device, const std::string& address,
                      kesto::Duration now);
    // The caller proved the name's password: its device's count starts over.
    void CountSuccess(const std::string& name, const std::string& device, kesto::Duration now);
    void Forget(const std::string& name);

    using WallClock = std::chrono::system_clock;
    // The counts a restart must keep; wall: the wall clock's time at now.
    Json::Value Saved(WallClock::time_point wall, kesto::Duration now) const;
    // Takes up counts Saved gave (before a restart); what does not read as
    // such, or has run out, is left out. A wall clock that went back counts
    // the time between as none.
    void Restore(const Json::Value& saved, WallClock::time_point wall, kesto::Duration now);
    // Called after every counted wrong password and every count forgotten.
    void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

private:
    struct Streak {
        unsigned int inRow = 0;
        kesto::Duration last{};
        kesto::Duration notBefore{};
    };
    struct Known {
        std::string device;
        Streak streak;
        kesto::Duration used{};
    };
    struct Name {
        Streak strangers;
        std::vector<Known> known;
    };

    static kesto::Duration Remaining(const Streak& streak, kesto::Duration now);
    static kesto::Duration WaitAfter(unsigned int inRow);
    static void Fail(Streak& streak, kesto::Duration now);
    Known* KnownDevice(const std::string& name, const std::string& device);
    const Known* KnownDevice(const std::string& name, const std::string& device) const;
    Known& RememberDevice(const std::string& name, const std::string& device, kesto::Duration now);
    kesto::Duration AddressWait(const std::string& address, kesto::Duration now) const;
    void SpendAddress(const std::string& address, kesto::Duration now);

    std::map<std::string, Name> names_;
    // Per address: the time at which it has every try back.
    std::map<std::string, kesto::Duration> addressDue_;
    std::size_t sweepAbove_ = 1024;
    std::function<void()> changed_;
};

}  // namespace korvan::user
