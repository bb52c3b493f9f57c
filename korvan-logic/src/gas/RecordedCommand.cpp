#include "korvan-logic/gas/RecordedCommand.h"

#include <optional>
#include <string>
#include <utility>

#include "kesto-utils/HeldStarts.h"

namespace korvan::gas {

bool SendRecorded(std::shared_ptr<report::IAudittrailWriter> writer, std::function<bool()> send,
                  const std::function<void()>& recordSent, const char* failure)
{
    const auto refused = [writer = std::move(writer), failure] {
        if (writer) {
            writer->Write(report::IAudittrailWriter::kCategoryWarning, failure);
        }
    };
    if (!kesto::HeldStarts::Holding()) {
        if (!send()) {
            refused();
            return false;
        }
        recordSent();
        return true;
    }
    // The head is told only once the row is on the medium; a command it then
    // refuses is told by a row of its own and by the request's answer.
    recordSent();
    kesto::HeldStarts::StartOrHold([send = std::move(send), refused, failure]() -> std::optional<std::string> {
        if (send()) {
            return std::nullopt;
        }
        refused();
        return std::string(failure);
    });
    return true;
}

}  // namespace korvan::gas
