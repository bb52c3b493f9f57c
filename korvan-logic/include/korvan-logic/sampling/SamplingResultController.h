#pragma once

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

// Holds the current result of one sampling run. Only reading is here so far; the
// checked transitions arrive with the sampling records.
class SamplingResultController {
public:
    SamplingResultController() = default;
    explicit SamplingResultController(SamplingResult result) : result_(result) {}

    SamplingResult GetResult() const { return result_; }
    bool IsResult(SamplingResult result) const { return result_ == result; }

private:
    SamplingResult result_ = SamplingResult::UNKNOWN;
};

}  // namespace korvan
