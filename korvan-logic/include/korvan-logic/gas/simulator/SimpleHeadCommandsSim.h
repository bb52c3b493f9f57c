#pragma once

#include <memory>
#include <vector>

#include "kesto-utils/SelfTest.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::gas {

// The simulated sampling head. Stand-in until the head simulator is built: keeps
// its model parameters and passes its self-test.
class SimpleHeadCommandsSim : public ISimpleHeadCommands, public kesto::ISelfTestable {
public:
    SimpleHeadCommandsSim(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadPower> headPower,
                          std::shared_ptr<FileRepository> repository, float firstModelParameter,
                          float secondModelParameter, std::shared_ptr<report::IAudittrailWriter> writer) :
        ISimpleHeadCommands(mainloop),
        headPower_(std::move(headPower)),
        repository_(std::move(repository)),
        firstModelParameter_(firstModelParameter),
        secondModelParameter_(secondModelParameter),
        writer_(std::move(writer))
    {
    }

    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override
    {
        results->push_back({true, "Simulated sampling head"});
    }

    std::shared_ptr<ISimpleHeadPower> GetHeadPower() const { return headPower_; }
    float GetFirstModelParameter() const { return firstModelParameter_; }
    float GetSecondModelParameter() const { return secondModelParameter_; }

private:
    std::shared_ptr<ISimpleHeadPower> headPower_;
    std::shared_ptr<FileRepository> repository_;
    float firstModelParameter_;
    float secondModelParameter_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
};

}  // namespace korvan::gas
