/*
 * Supplies an empty reaction to a dialog confirmation from the web.
 */
#include "korvan-logic/core/mixins/AppStateGas.h"

namespace korvan::core {

AppStateGas::AppStateGas() = default;

AppStateGas::~AppStateGas() = default;

void AppStateGas::OnWebConfirmDialog() {}

}  // namespace korvan::core
