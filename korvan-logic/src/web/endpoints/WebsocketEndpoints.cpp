#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebSocketListener.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {
namespace {

// The one socket a browser may relay the anemometer through. Main loop only:
// the listener is made by the route's work and released here when its socket
// is gone, never on a network thread.
struct OpenSocket {
    std::shared_ptr<WebSocketListener> listener;
    // Watches for the end of the login the socket was opened by.
    std::weak_ptr<user::UserManager> users;
    std::optional<std::uint64_t> loginWatch;

    void StopWatching()
    {
        const auto manager = users.lock();
        if (manager && loginWatch) {
            manager->LogoutSignal.Disconnect(*loginWatch);
        }
        loginWatch.reset();
    }
};

bool HasToken(const std::string& list, const std::string& token)
{
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string item = list.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool IsUpgrade(const Request& request)
{
    const auto upgrade = request.headers.Get("Upgrade");
    const auto connection = request.headers.Get("Connection");
    return upgrade && connection && HasToken(*upgrade, "websocket") && HasToken(*connection, "upgrade") &&
           request.headers.Has("Sec-WebSocket-Key") && request.headers.Get("Sec-WebSocket-Version") == "13";
}

OutgoingResponsePtr CreateWebsocket(const std::shared_ptr<OpenSocket>& open, core::AppComponents* components,
                                    const Request& request)
{
    if (!IsUpgrade(request)) {
        return Response::Error(400, "Invalid WebSocket upgrade request");
    }
    if (!request.session.id) {
        return Response::Error(401, "Authorization Required");
    }
    if (open->listener) {
        LOG(ERROR) << "WebServer tried to open another WebSocket while one was open! Ignoring the request...";
        return Response::Text(409, "ErrMsg:Another WebSocket is open");
    }
    const auto anemometer = components->GetAnemometerController();
    if (!anemometer) {
        return Response::Text(500, "ErrMsg:No anemometer controller");
    }
    const auto session = *request.session.id;
    const std::string peer = request.remoteAddress;
    if (const auto refusal = anemometer->WebSocketRefusal(session)) {
        anemometer->RefuseWebSocket(session, peer, *refusal);
        return Response::Text(403, "ErrMsg:Anemometer link refused: " + *refusal);
    }
    auto listener = WebSocketListener::Create();
    open->listener = listener;
    const std::weak_ptr<WebSocketListener> weak = listener;
    // The socket relays for its session's login only: once that ends (logged
    // out, its user's record changed, every login ended) it is closed.
    if (const auto users = components->GetUserManager()) {
        open->users = users;
        open->loginWatch = users->LogoutSignal.Connect([weak, session](std::uint64_t ended) {
            if (ended != session && ended != 0) {
                return;
            }
            if (const auto link = weak.lock()) {
                link->Close();
            }
        });
    }
    const std::weak_ptr<AnemometerController> controller = anemometer;
    listener->SetOpenedCallback([weak, controller, session, peer] {
        const auto link = weak.lock();
        const auto owner = controller.lock();
        // The calibration may have ended while the handshake went out.
        if (link && (!owner || !owner->SetWebSocketCommunication(link, session, peer))) {
            link->Close();
        }
    });
    listener->SetClosedCallback([weakOpen = std::weak_ptr<OpenSocket>(open), raw = listener.get()] {
        if (const auto state = weakOpen.lock(); state && state->listener.get() == raw) {
            state->StopWatching();
            // The task that runs this holds the listener until it returns.
            state->listener.reset();
        }
    });
    auto answer = Response::Empty(101);
    answer->webSocket = listener->GetChannel();
    return answer;
}

}  // namespace

// The anemometer's WebSocket: a browser relays the reference anemometer
// during a flow calibration it started. Refused before the handshake unless a
// system administrator or service engineer's session (token as Bearer header
// or as an entry of "Sec-WebSocket-Protocol") started the running calibration
// from the web, no other socket is open and the anemometer is not plugged
// into the instrument; a foreign page's request is refused as cross-site.
EndpointList WebsocketEndpoints(const RouteContext& /*context*/)
{
    const auto open = std::make_shared<OpenSocket>();
    Endpoint row;
    row.method = Method::kGet;
    row.path = "anemometer/ws";
    row.name = "ws";
    row.handOff.name = "CreateWebsocket";
    row.check = Check::kAccessRights;
    row.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
    row.webSocket = true;
    row.doc.documented = false;
    row.work = [open](core::AppComponents* components, const Request& request) {
        return CreateWebsocket(open, components, request);
    };
    EndpointList rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace korvan::web
