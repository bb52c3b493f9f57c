#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSeal.h"

namespace korvan::core {

// Stand-in until the seal break is built: hands on to the application start,
// as for a head that is not sealed.
class AppStateBreakSeal : public AppStateOf<AppStateBreakSeal, StateDomainSeal> {
public:
    static constexpr const char* kName = "BreakSeal";

    using AppStateOf::AppStateOf;
    void OnEnter() override { GetDomain().ChangeToDomainAppStart(); }
};

}  // namespace korvan::core
