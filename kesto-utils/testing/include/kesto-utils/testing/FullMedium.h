#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kesto::testing {

// The medium is full for this process while the object lives: no file grows
// past limit bytes, and a write beyond fails (EFBIG) instead of raising
// SIGXFSZ. Applies to every thread of the process, so it is kept short.
class FullMedium {
public:
    explicit FullMedium(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit full{limit, old_.rlim_max};
        active_ = setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    ~FullMedium()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FullMedium(const FullMedium&) = delete;
    FullMedium& operator=(const FullMedium&) = delete;
    bool IsActive() const { return active_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace kesto::testing
