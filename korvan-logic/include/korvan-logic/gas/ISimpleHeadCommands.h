#pragma once

#include <memory>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::gas {

// Stand-in until the head link is built: the command set of the sampling head,
// reduced to the two signals through which it reports failures.
class ISimpleHeadCommands {
public:
    explicit ISimpleHeadCommands(std::shared_ptr<kesto::IMainloop> mainloop) :
        CommunicationError(mainloop), HeadException(mainloop)
    {
    }
    virtual ~ISimpleHeadCommands() = default;
    ISimpleHeadCommands(const ISimpleHeadCommands&) = delete;
    ISimpleHeadCommands& operator=(const ISimpleHeadCommands&) = delete;

    // Communication with the head failed.
    kesto::Signal<kesto::ErrorCode> CommunicationError;
    // The head reported an exception.
    kesto::Signal<const Exception&> HeadException;
};

}  // namespace korvan::gas
