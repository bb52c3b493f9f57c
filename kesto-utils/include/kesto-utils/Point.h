#pragma once

namespace kesto {

// A touch position in screen pixels.
struct Point {
    int x = 0;
    int y = 0;
};

}  // namespace kesto
