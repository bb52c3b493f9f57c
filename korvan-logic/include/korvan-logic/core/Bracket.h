#pragma once

#include <functional>
#include <utility>

namespace korvan::core {

// The closing half of something a domain opened (a sampling or calibration
// period of the power manager, suppressed head warnings). It runs its closing
// call exactly once: when closed, or when destroyed still open, so a domain
// destroyed without its exit (paused under a subroutine when the stack is
// cleared) still leaves nothing open.
class Bracket {
public:
    Bracket() = default;
    explicit Bracket(std::function<void()> close) : close_(std::move(close)) {}
    ~Bracket() { Close(); }

    Bracket(Bracket&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
    Bracket& operator=(Bracket&& other) noexcept
    {
        if (this != &other) {
            Close();
            close_ = std::exchange(other.close_, nullptr);
        }
        return *this;
    }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

    void Close()
    {
        if (auto close = std::exchange(close_, nullptr)) {
            close();
        }
    }
    bool IsOpen() const { return static_cast<bool>(close_); }

private:
    std::function<void()> close_;
};

}  // namespace korvan::core
