#include "korvan-logic/core/AppComponents.h"

#include <utility>

namespace korvan::core {

AppComponents::AppComponents(Members members) : members_(std::move(members)) {}

AppComponents::~AppComponents() = default;

void AppComponents::SetAppController(std::shared_ptr<AppController> controller)
{
    appController_ = std::move(controller);
}

}  // namespace korvan::core
