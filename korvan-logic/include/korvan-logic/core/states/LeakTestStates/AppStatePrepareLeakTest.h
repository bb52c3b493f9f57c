#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateLeakTestAbortBase.h"

namespace korvan::core {

// The first state of a leak test: marks the head's leak-test record as running,
// so the web sees the test from now on, and asks for the lid and the dust
// cover. OK or the web's confirmation starts the run; the test started from the
// web without user input starts it at once. Left any other way (abort, another
// domain), the record does not stay "running".
class AppStatePrepareLeakTest
    : public AppStateOf<AppStatePrepareLeakTest, StateDomainLeakTest, AppStateGas, AppStateLeakTestAbortBase> {
public:
    static constexpr const char* kName = "PrepareLeakTest";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    void OnExit() override;
    void OnWebConfirmDialog() override;
    void ShowStateScreen() override;

private:
    void StartRun();

    bool runRequested_ = false;
};

}  // namespace korvan::core
