#include "web/endpoints/Endpoints.h"

#include <set>
#include <string>

namespace korvan::web {

namespace {

void Append(EndpointList& table, EndpointList rows)
{
    for (auto& row : rows) {
        table.push_back(std::move(row));
    }
}

// The Bearer rows of a settings restore made while the instrument stands
// stopped on a damaged settings file: the login's steps (the session itself is
// opened on an open row), the own password changes that complete a login whose
// password expired, the two steps of the restore, the logout, and the user
// state its client reads.
const std::set<std::string>& RestoreWay()
{
    static const std::set<std::string> names = {"GetNonce",       "LoginWithPassword", "UpdateLocalPassword",
                                                "UpdateTokenPassword", "GetUserState", "PrepareRestore",
                                                "Restore",        "LogoutSession"};
    return names;
}

}  // namespace

// Routing order: for each method the first matching row wins. The mesh store
// comes first, the API document before the static files, "/*" last.
EndpointList AllEndpoints(const RouteContext& context)
{
    EndpointList table;
    Append(table, MeshEndpoints(context));
    Append(table, WebsocketEndpoints(context));
    Append(table, AnemometerEndpoints(context));
    Append(table, SimulatorEndpoints(context));
    Append(table, ServiceEndpoints(context));
    Append(table, DeviceManagerEndpoints(context));
    Append(table, UserManagerEndpoints(context));
    Append(table, SettingsEndpoints(context));
    Append(table, UserSettingsEndpoints(context));
    Append(table, InformationEndpoints(context));
    Append(table, LeakTestEndpoints(context));
    Append(table, FlushModeEndpoints(context));
    Append(table, FlowCalibrationEndpoints(context));
    Append(table, TimeCalibrationEndpoints(context));
    Append(table, ReportEndpoints(context));
    Append(table, ArchiverEndpoints(context));
    Append(table, SamplingEndpoints(context));
    Append(table, MeasurementArchiveEndpoints(context));
    Append(table, WebActionEndpoints(context));
    Append(table, ApiDocsEndpoints(context));
    Append(table, StaticEndpoints(context));
    for (auto& row : table) {
        row.onRestoreWay = row.onRestoreWay || RestoreWay().contains(row.name);
    }
    return table;
}

}  // namespace korvan::web
