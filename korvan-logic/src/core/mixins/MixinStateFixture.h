#pragma once

// A state without a screen on components that hold only a main loop whose
// timers follow virtual time.

#include <memory>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"

namespace korvan::core::testing {

template <class State>
class MixinStateFixture : public ::testing::Test {
protected:
    MixinStateFixture()
    {
        AppComponents::Members members;
        members.mainloop = mainloop;
        components = std::make_shared<AppComponents>(std::move(members));
        state = std::make_unique<State>(components);
    }
    // The state goes first, then what it left on the loop runs out.
    ~MixinStateFixture() override
    {
        state.reset();
        kesto::testing::RunUntilIdle();
    }

    kesto::testing::LogCapture log;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<AppComponents> components;
    std::unique_ptr<State> state;
};

}  // namespace korvan::core::testing
