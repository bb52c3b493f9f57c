#pragma once

#include <string>
#include <vector>

#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::report {

// Keeps every audit entry in memory, in order. Stands in for the report store's
// audit-trail view until that store exists, and serves tests.
class RecordingAudittrailWriter : public IAudittrailWriter {
public:
    struct Entry {
        int category = 0;
        std::string message;
        std::string parameter;
        bool hasParameter = false;
    };

    void Write(int category, const std::string& message) override { entries_.push_back({category, message, {}, false}); }
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter) override
    {
        entries_.push_back({category, message, parameter, true});
    }

    const std::vector<Entry>& Entries() const { return entries_; }
    void Clear() { entries_.clear(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace korvan::report
