#pragma once

#include <string>

namespace kesto {

// A file whose changes the audit trail records is replaced only once the
// journal holds what stood under its name before: a change whose rows never
// reach the trail (the program stopped, the medium refused them) is then
// taken back, and a change no row records never stands.
class IChangeJournal {
public:
    virtual ~IChangeJournal() = default;
    // Called before file is replaced. False: what stood there could not be
    // kept, and the replacement must not go ahead.
    virtual bool BeforeReplacing(const std::string& file) = 0;
};

}  // namespace kesto
