#pragma once

#include <cstddef>

namespace korvan {

// The archive of finished sampling runs. Stand-in until the sampling archive is
// built: it only tells how many runs it holds.
class ISamplingArchive {
public:
    virtual ~ISamplingArchive() = default;
    virtual std::size_t GetSamplingCount() = 0;
};

}  // namespace korvan
