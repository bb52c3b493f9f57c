#pragma once

#include <string>
#include <vector>

namespace kesto::testing {

// Collects the messages logged while it is alive (all loggers, all levels).
class LogCapture {
public:
    struct Entry {
        std::string level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> Entries() const;
    // Number of entries whose message contains text.
    int Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }
    void Clear();
};

}  // namespace kesto::testing
