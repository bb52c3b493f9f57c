#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace korvan::gas {

// Stand-in until the calibration procedures are built: what the web's progress
// query reads of a running procedure (its name, its step list and the step
// being executed).
class ProcedureBase {
public:
    explicit ProcedureBase(std::string name) : name_(std::move(name)) {}
    virtual ~ProcedureBase() = default;
    ProcedureBase(const ProcedureBase&) = delete;
    ProcedureBase& operator=(const ProcedureBase&) = delete;

    std::string GetName() const { return name_; }
    std::size_t GetStepCount() const { return stepCount_; }
    // Empty while no step is executed.
    std::optional<std::size_t> GetCurrentStepIndex() const { return currentStep_; }

    // Set as the procedure's steps run.
    void SetStepCount(std::size_t count) { stepCount_ = count; }
    void SetCurrentStepIndex(std::optional<std::size_t> index) { currentStep_ = index; }

private:
    std::string name_;
    std::size_t stepCount_ = 0;
    std::optional<std::size_t> currentStep_;
};

}  // namespace korvan::gas
