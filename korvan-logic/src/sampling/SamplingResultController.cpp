/*
 * Guards the result of a sampling run, letting TransitionTo move it along a fixed set of from-to
 * pairs. The set is built on first use and shared by the controllers. An allowed move changes the
 * state, a move to the current state succeeds without change, and the rest are logged and refused.
 * The text conversions use an array indexed by the enum's numeric value.
 */
#include "korvan-logic/sampling/SamplingResultController.h"

#include <array>
#include <set>
#include <utility>

#include "kesto-utils/Log.h"

namespace korvan {

namespace {

using R = SamplingResult;

// The position is the numeric value of the result, so the order must follow the enum. A new entry
// also needs the upper bound of 10 in SamplingResultToString raised.
const std::array<const char*, 11> kTexts{"UNKNOWN",
                                         "INITIALIZED",
                                         "STARTED",
                                         "WARNING",
                                         "SUCCESS",
                                         "SUCCESS_WITH_WARNING",
                                         "FAILED",
                                         "FAILED_TO_START_HEAD",
                                         "FAILED_ON_HEAD_ERROR",
                                         "FAILED_USER_INDICATED",
                                         "ABORTED"};

std::set<std::pair<R, R>> BuildAllowedTransitions()
{
    const auto failures = {R::FAILED, R::FAILED_USER_INDICATED, R::FAILED_TO_START_HEAD, R::FAILED_ON_HEAD_ERROR,
                           R::ABORTED};
    std::set<std::pair<R, R>> allowed;
    const auto add = [&allowed](R from, std::initializer_list<R> targets) {
        for (const R to : targets) {
            allowed.emplace(from, to);
        }
    };
    add(R::UNKNOWN, {R::INITIALIZED});
    add(R::UNKNOWN, failures);
    add(R::INITIALIZED, {R::STARTED});
    add(R::INITIALIZED, failures);
    add(R::STARTED, {R::WARNING, R::SUCCESS, R::SUCCESS_WITH_WARNING});
    add(R::STARTED, failures);
    add(R::WARNING, {R::SUCCESS_WITH_WARNING});
    add(R::WARNING, failures);
    add(R::SUCCESS, {R::SUCCESS_WITH_WARNING});
    add(R::SUCCESS, failures);
    add(R::SUCCESS_WITH_WARNING, failures);
    // A plain failure can still be made more specific, but not turned into ABORTED. The three
    // specific failures and ABORTED have no pairs of their own, which makes them final.
    add(R::FAILED, {R::FAILED_USER_INDICATED, R::FAILED_TO_START_HEAD, R::FAILED_ON_HEAD_ERROR});
    return allowed;
}

const std::set<std::pair<R, R>>& AllowedTransitions()
{
    // A function-local static is initialized once, on the first call, even with several threads.
    static const std::set<std::pair<R, R>> allowed = BuildAllowedTransitions();
    return allowed;
}

}  // namespace

std::string SamplingResultToString(SamplingResult result)
{
    const int value = static_cast<int>(result);
    // A value outside 1 to 10, such as 11, reads as UNKNOWN instead of indexing past the array.
    return value >= 1 && value <= 10 ? kTexts[static_cast<std::size_t>(value)] : kTexts[0];
}

SamplingResult SamplingResultFromString(const std::string& text)
{
    // Starts at 1 because a text without a match, "UNKNOWN" included, gives UNKNOWN anyway. The
    // comparison is case-sensitive.
    for (std::size_t i = 1; i < kTexts.size(); ++i) {
        if (text == kTexts[i]) {
            return static_cast<SamplingResult>(i);
        }
    }
    return SamplingResult::UNKNOWN;
}

bool IsFailedSamplingResult(SamplingResult result)
{
    // A failure indicated by the user and an abort do not count as failed here.
    return result == R::FAILED || result == R::FAILED_TO_START_HEAD || result == R::FAILED_ON_HEAD_ERROR;
}

bool SamplingResultController::CanTransitionTo(SamplingResult target) const
{
    return AllowedTransitions().count({result_, target}) != 0;
}

bool SamplingResultController::TransitionTo(SamplingResult target)
{
    // The set holds no pair of equal results, so without this check repeating the current result
    // would be refused.
    if (target == result_) {
        LOG(DEBUG) << "Already correct sampling result: " << SamplingResultToString(result_);
        return true;
    }
    if (CanTransitionTo(target)) {
        LOG(DEBUG) << "Transtion from " << SamplingResultToString(result_) << " to " << SamplingResultToString(target);
        result_ = target;
        return true;
    }
    LOG(ERROR) << "Forbidden transition from " << SamplingResultToString(result_) << " to "
               << SamplingResultToString(target);
    return false;
}

}  // namespace korvan
