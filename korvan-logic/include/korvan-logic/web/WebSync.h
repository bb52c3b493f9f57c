#pragma once

#include <memory>

namespace korvan::core {
class AppComponents;
}

namespace korvan::web {

// Hands the work of web requests to the main loop. Stand-in until the web layer
// is built: keeps the registry without owning it (the registry reaches the web
// server through the user manager's mesh service).
class WebSync {
public:
    explicit WebSync(std::shared_ptr<core::AppComponents> components) : components_(components) {}
    std::shared_ptr<core::AppComponents> GetComponents() const { return components_.lock(); }

private:
    std::weak_ptr<core::AppComponents> components_;
};

}  // namespace korvan::web
