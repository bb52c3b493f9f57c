#pragma once

namespace kesto {

// Pushes written data to the flash: RequestSync defers it so that a burst of
// writes costs one sync, ForceSync runs it at once.
class IFileSystemSync {
public:
    virtual void RequestSync() = 0;
    virtual void ForceSync() = 0;
    virtual ~IFileSystemSync() = default;
};

}  // namespace kesto
