#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kesto {

// One outcome of a self-test: whether the check passed and a short description of
// the test and the value found.
struct SelfTestResult {
    bool passed = false;
    std::string text;
};

// A component that can check its own hardware. RunSelfTest appends one or more
// outcomes to results; a check that cannot reach its hardware is a failed outcome,
// never an exception.
class ISelfTestable {
public:
    virtual ~ISelfTestable() = default;
    virtual void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) = 0;
};

}  // namespace kesto
