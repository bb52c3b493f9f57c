/*
 * Gives a power press to the main window if there is one, otherwise to the controller; with
 * neither present the press has no effect.
 */
#include "web/endpoints/ServiceEndpointSupport.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/local_ui/MainWindow.h"

namespace korvan::web {

void PressPowerButton(core::AppComponents& components)
{
    if (const auto window = components.GetMainWindow()) {
        window->EmitPowerButtonPressed();
    } else if (const auto controller = components.GetAppController()) {
        controller->OnPowerButtonPressed();
    }
}

}  // namespace korvan::web
