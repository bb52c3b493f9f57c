#pragma once

#include <functional>
#include <memory>

#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::gas {

// Sends a command that sets the head going (send: whether the head took it)
// and records it (recordSent); a command refused is recorded as the warning
// failure. While this thread's starts are held (kesto::HeldStarts, a web
// request's work) the record is written first and the command waits with the
// other starts until the record is on the medium; it then counts as taken.
// Whether the command was taken.
bool SendRecorded(std::shared_ptr<report::IAudittrailWriter> writer, std::function<bool()> send,
                  const std::function<void()>& recordSent, const char* failure);

}  // namespace korvan::gas
