#pragma once

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/gas/SimpleHeadController.h"

// What the head controller's source files share, for them alone: the codes it
// answers and audits with, and two short names.
namespace korvan::gas {

using Job = SimpleHeadControllerAsyncJob;
using report::IAudittrailWriter;

constexpr int kHeadError = -82047;
constexpr int kHeadCommunicationFailed = -82923;
constexpr int kInstrumentNotReady = -74779;

inline kesto::ErrorCode HeadCode(int code)
{
    return static_cast<kesto::ErrorCode>(code);
}

}  // namespace korvan::gas
