#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kesto-utils/Types.h"

namespace korvan::report {

// A reset of the trail under way: the earlier trail is being set aside as
// keptAs (a name in the trail's directory) and a new trail begun whose first
// entry is this one. Kept in the watermark from before the first file is
// moved until that entry is stored, so that a start after a crash at any
// step finishes the same reset.
struct PendingReset {
    std::string keptAs;
    int category = 0;
    std::string message;
    std::string parameter;
};

// The last entry stored, and the entries the open trail refused that no
// entry tells of yet.
struct Watermark {
    std::int64_t lastId = 0;
    kesto::DateTime lastTime = 0;
    std::uint64_t lost = 0;
    kesto::DateTime firstLost = 0;
    kesto::DateTime lastLost = 0;
    std::optional<PendingReset> reset;
};

// The watermark file. It has a fixed size and is rewritten in place, so that a
// full medium, which has no block for a new file, still takes it: two slots,
// each in a block of its own, each with a sequence number and a checksum. A
// save goes to the slot not holding the newest content and is synced before it
// returns; a save torn by a crash fails its checksum, and the other slot still
// holds the content before it. The first save, and the first after a file of
// the earlier form (one JSON document), writes the file whole.
class TrailWatermark {
public:
    static constexpr std::size_t kSlotSize = 4096;
    static constexpr std::size_t kFileSize = 2 * kSlotSize;

    explicit TrailWatermark(std::string path);
    ~TrailWatermark();
    TrailWatermark(const TrailWatermark&) = delete;
    TrailWatermark& operator=(const TrailWatermark&) = delete;

    enum class State { kMissing, kRead, kDamaged };
    // Reads the file; why it could not be used goes to *problem.
    State Read(Watermark& mark, std::string* problem);
    // True once the content is on the medium; errno tells why not.
    bool Save(const Watermark& mark);
    // Lets the file go (it is opened again by the next save).
    void Close();

private:
    bool SaveWhole(const std::string& payload);

    std::string path_;
    int fd_ = -1;
    std::uint64_t sequence_ = 0;
    int nextSlot_ = 0;
};

}  // namespace korvan::report
