#include <optional>
#include <string>

#include "kesto-linux/Iptables.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/HeldStarts.h"
#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/util/IDevicePowerState.h"
#include "korvan-logic/web/BaseApi.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

OutgoingResponsePtr UpdateButtonClicked(core::AppComponents* components, const Request&)
{
    if (const auto writer = components->GetReportWriter()) {
        writer->Write(kesto::IReportWriter::kCategoryTechnical, "'Update' buttton on webUI was clicked");
    }
    // The firewall opens only once the click's row is on the medium; one that
    // refuses is audited, and the page still gets its answer.
    kesto::HeldStarts::StartOrHold([writer = components->GetReportWriter()]() -> std::optional<std::string> {
        if (!kesto::iptables::AllowUpdateAccess()) {
            LOG(ERROR) << "Unable to open firewall for software update";
            if (writer) {
                writer->WriteCode(static_cast<kesto::ErrorCode>(28758));
            }
        }
        return std::nullopt;
    });
    return Response::Text(200, "OK");
}

OutgoingResponsePtr ConfirmLocalDialog(core::AppComponents* components, const Request&)
{
    components->GetAppController()->OnWebConfirmDialog();
    return Response::Text(200, "OK");
}

OutgoingResponsePtr HardwareButtonPressed(core::AppComponents* components, const Request& request)
{
    // While the instrument is on, a press switches it off or to stand-by, in
    // the middle of a run too: only a user who proved who they are may. Off
    // or in stand-by, everybody was logged out, and a press only wakes it.
    const auto power = components->GetDevicePowerState();
    if (!power || power->GetDeviceState() == DeviceState::On) {
        if (auto refusal = BaseApi::CheckLoggedIn(components, request.session)) {
            return refusal;
        }
    }
    PressPowerButton(*components);
    return Response::Text(200, "OK");
}

Endpoint ActionRow(Method method, std::string path, std::string name, std::string summary, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.doc.summary = std::move(summary);
    row.doc.responses = {{200, "text/plain", "String"}};
    row.work = std::move(work);
    return row;
}

}  // namespace

// The buttons the browser presses for a person at the instrument. All need a
// logged-in session (the userless one in userless mode): the power button
// switches the instrument, so no page may press it for a name alone.
EndpointList WebActionEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    Endpoint update = ActionRow(Method::kPost, "/api/web-action/update-button-clicked", "UpdateButtonClicked",
                                "This POST endpoint creates an audit entry when the 'Update' button is clicked.",
                                UpdateButtonClicked);
    update.check = Check::kAccessRights;
    update.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
    rows.push_back(std::move(update));
    // Pressed while the instrument is off, it switches it on: any known
    // session may then.
    Endpoint button = ActionRow(Method::kGet, "/api/hardware-button", "HardwareButtonPressed",
                                "This GET endpoint corresponds to pressing the power button.", HardwareButtonPressed);
    button.doc.responses.push_back({400, "text/plain", "String",
                                    std::string("\"") + kNotLoggedInText +
                                        "\": the instrument is on and the session is not logged in"});
    rows.push_back(std::move(button));
    Endpoint confirm = ActionRow(Method::kPost, "/api/confirm-dialog", "ConfirmLocalDialog",
                                 "This endpoint corresponds to pressing the ok button of a local ui dialog.",
                                 ConfirmLocalDialog);
    confirm.check = Check::kAccessRights;
    confirm.userTypes = {kesto::UserType::kServiceEngineer};
    rows.push_back(std::move(confirm));
    return rows;
}

}  // namespace korvan::web
