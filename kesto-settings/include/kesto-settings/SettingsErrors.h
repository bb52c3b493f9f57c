#pragma once

#include <exception>

namespace kesto::detail {

// Runs element loads one after the other, keeps the first error and raises it
// once all have run, so one unreadable member leaves the others loaded.
class FirstError {
public:
    template <typename Function>
    void Run(Function&& function)
    {
        try {
            function();
        } catch (...) {
            if (!first_) {
                first_ = std::current_exception();
            }
        }
    }

    void Rethrow() const
    {
        if (first_) {
            std::rethrow_exception(first_);
        }
    }

private:
    std::exception_ptr first_;
};

}  // namespace kesto::detail
