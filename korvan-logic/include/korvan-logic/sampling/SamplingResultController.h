#pragma once

#include <string>

namespace korvan {

// The outcome of one sampling run.
enum class SamplingResult : int {
    UNKNOWN = 0,
    INITIALIZED = 1,
    STARTED = 2,
    WARNING = 3,
    SUCCESS = 4,
    SUCCESS_WITH_WARNING = 5,
    FAILED = 6,
    FAILED_TO_START_HEAD = 7,
    FAILED_ON_HEAD_ERROR = 8,
    FAILED_USER_INDICATED = 9,
    ABORTED = 10,
};

// "INITIALIZED" … "ABORTED"; "UNKNOWN" for 0 and any value outside 1 to 10.
std::string SamplingResultToString(SamplingResult result);
// The value whose text is exactly text; any other text gives 0.
SamplingResult SamplingResultFromString(const std::string& text);
// FAILED, FAILED_TO_START_HEAD and FAILED_ON_HEAD_ERROR.
bool IsFailedSamplingResult(SamplingResult result);

// The result of one sampling run, changed only along the allowed transitions:
// forward from not set through INITIALIZED and STARTED to one final result,
// never back. Main loop only.
class SamplingResultController {
public:
    SamplingResultController() = default;
    // A result read back from a stored record, taken without a check.
    explicit SamplingResultController(SamplingResult result) : result_(result) {}

    SamplingResult GetResult() const { return result_; }
    bool IsResult(SamplingResult result) const { return result_ == result; }
    // Whether (current, target) is an allowed transition; false for the current result.
    bool CanTransitionTo(SamplingResult target) const;
    // Moves to target when allowed; the current result itself is accepted and
    // changes nothing. A refusal is logged and leaves the result.
    bool TransitionTo(SamplingResult target);

private:
    SamplingResult result_ = SamplingResult::UNKNOWN;
};

}  // namespace korvan
