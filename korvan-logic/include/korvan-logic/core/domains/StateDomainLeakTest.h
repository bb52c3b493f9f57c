#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Leak test of the sampling head, from the menu.
class StateDomainLeakTest : public StateDomainRegular {
public:
    static constexpr const char* kName = "LeakTest";

    StateDomainLeakTest(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
    // false: the preparation starts the test without waiting for the operator.
    virtual bool IsInteractive() const { return true; }

    void ChangeToStateRunLeakTest();
    void ChangeToStateShowLeakTestResult();

protected:
    StateDomainLeakTest(std::shared_ptr<AppComponents> components, AppController* controller, const std::string& name);
};

// The leak test started from the web.
class StateDomainLeakTestNonInteractive : public StateDomainLeakTest {
public:
    static constexpr const char* kName = "LeakTestNonInteractive";

    StateDomainLeakTestNonInteractive(std::shared_ptr<AppComponents> components, AppController* controller);
    bool IsInteractive() const override { return false; }
};

}  // namespace korvan::core
