#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "web/NetworkShares.h"

namespace korvan::web {

// Places that calls of one kind share (the main loop's places for calls of
// routes anyone may call). A call that finds them all taken waits for one
// rather than being refused: a client alone gets every place, however many
// connections it keeps busy. A freed place goes to the first waiting call of
// the network that holds the fewest places, and within it of the address
// that holds the fewest, so that a share bites only when another network or
// another address waits. Only when the waiting line is full is a call
// refused: the newest one of the address with the most calls waiting in the
// network with the most (GivingWay), when they have more waiting than the
// newcomer's; otherwise the newcomer.
// Safe to use from several threads; start and refuse run outside the lock.
class FairPlaces {
public:
    using Start = std::function<void()>;
    using Refuse = std::function<void()>;

    FairPlaces(std::size_t places, std::size_t waitingAtMost) : places_(places), waitingAtMost_(waitingAtMost) {}

    // Runs start now or once a place is free, or refuse; each call that
    // started gives its place back with Leave.
    void Enter(const CallSource& source, Start start, Refuse refuse);
    void Leave(const CallSource& source);

private:
    struct Waiting {
        CallSource source;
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
    SourceCounts held_;
    SourceCounts waitingBy_;
    std::deque<Waiting> waiting_;
};

}  // namespace korvan::web
