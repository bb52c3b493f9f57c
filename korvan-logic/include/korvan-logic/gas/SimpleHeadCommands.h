#pragma once

#include <memory>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::gas {

// The head's command client over the raw transceiver. Stand-in until the head
// link is built: owns the transceiver and the head power and sends nothing.
class SimpleHeadCommands : public ISimpleHeadCommands {
public:
    SimpleHeadCommands(const settings::configuration::gascontrol::HeadCommunication& section,
                       std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadPower> headPower,
                       std::shared_ptr<kesto::IRawDataTransceiver> transceiver,
                       std::shared_ptr<report::IAudittrailWriter> writer) :
        ISimpleHeadCommands(mainloop),
        section_(section),
        headPower_(std::move(headPower)),
        transceiver_(std::move(transceiver)),
        writer_(std::move(writer))
    {
    }

    std::shared_ptr<ISimpleHeadPower> GetHeadPower() const { return headPower_; }
    std::shared_ptr<kesto::IRawDataTransceiver> GetTransceiver() const { return transceiver_; }

private:
    settings::configuration::gascontrol::HeadCommunication section_;
    std::shared_ptr<ISimpleHeadPower> headPower_;
    std::shared_ptr<kesto::IRawDataTransceiver> transceiver_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
};

}  // namespace korvan::gas
