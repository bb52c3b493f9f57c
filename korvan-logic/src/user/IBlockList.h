#pragma once

#include <memory>
#include <string>

namespace korvan::user {

// Who is blocked after failed logins, as user administration sees it: it
// refuses blocked names and lets an unblocked user start counting again.
class IBlockList {
public:
    virtual ~IBlockList() = default;
    virtual bool IsUserBlocked(const std::string& uniqueName) = 0;
    // An administrator unblocked the user: the failures counted outside the
    // local list are forgotten with the block.
    virtual void Forgive(const std::string& uniqueName) = 0;
};

}  // namespace korvan::user
