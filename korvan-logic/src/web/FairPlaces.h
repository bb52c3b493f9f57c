#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvan::web {

// Places that calls of one kind share (the main loop's places for calls of
// routes anyone may call). A call that finds them all taken waits for one
// rather than being refused: a client alone gets every place, however many
// connections it keeps busy. A freed place goes to the first waiting call of
// the host that holds the fewest places, so that a host's share bites only
// when another host waits. Only when the waiting line is full is a call
// refused: the newest one of the host with the most calls waiting, when
// that host has more waiting than the newcomer's; otherwise the newcomer.
// Safe to use from several threads; start and refuse run outside the lock.
class FairPlaces {
public:
    using Start = std::function<void()>;
    using Refuse = std::function<void()>;

    FairPlaces(std::size_t places, std::size_t waitingAtMost) : places_(places), waitingAtMost_(waitingAtMost) {}

    // Runs start now or once a place is free, or refuse; each call that
    // started gives its place back with Leave.
    void Enter(const std::string& host, Start start, Refuse refuse);
    void Leave(const std::string& host);

private:
    struct Waiting {
        std::string host;
        Start start;
        Refuse refuse;
    };

    // Under the lock: the waiting call that takes the freed place, if any.
    Start NextLocked();
    // Runs a start and, rather than nesting, the starts its own end frees.
    static void Run(Start start);

    const std::size_t places_;
    const std::size_t waitingAtMost_;
    std::mutex mutex_;
    std::size_t taken_ = 0;
    std::unordered_map<std::string, std::size_t> held_;
    std::unordered_map<std::string, std::size_t> waitingByHost_;
    std::deque<Waiting> waiting_;
};

}  // namespace korvan::web
