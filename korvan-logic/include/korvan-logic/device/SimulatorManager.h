#pragma once

#include <memory>

namespace korvan {
namespace core {
class AppComponents;
}
namespace gas {
class SimpleHeadCommandsSim;
}

// Reaches into the simulated instrument for the web's simulation endpoints.
// Stand-in until the simulator endpoints are built: keeps the registry (without
// owning it, since the registry holds this object) and the simulated head.
class SimulatorManager {
public:
    void Initialize(std::shared_ptr<core::AppComponents> components,
                    std::shared_ptr<gas::SimpleHeadCommandsSim> simulatedHead)
    {
        components_ = components;
        simulatedHead_ = std::move(simulatedHead);
    }
    std::shared_ptr<gas::SimpleHeadCommandsSim> GetSimulatedHead() const { return simulatedHead_; }
    bool IsInitialized() const { return simulatedHead_ != nullptr; }

private:
    std::weak_ptr<core::AppComponents> components_;
    std::shared_ptr<gas::SimpleHeadCommandsSim> simulatedHead_;
};

}  // namespace korvan
