#include <ctime>
#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {
namespace {

std::string Compact(const Json::Value& json)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, json);
}

OutgoingResponsePtr NoMesh()
{
    return Response::Error(503, "The mesh is not available on this instrument");
}

Endpoint MeshRow(std::string path, std::string name, std::string summary, std::string typeName)
{
    Endpoint row;
    row.method = Method::kGet;
    row.path = std::move(path);
    row.name = std::move(name);
    // Peers and tools call these without a login; the store itself is guarded
    // by the site secret below.
    row.auth = Auth::kOpen;
    row.doc.summary = std::move(summary);
    row.doc.responses = {{200, "application/json", std::move(typeName)}};
    return row;
}

}  // namespace

// The mesh store routes, answered on the network thread: they touch only the
// store and the receiver, both of which lock for themselves.
EndpointList MeshEndpoints(const RouteContext& context)
{
    EndpointList rows;

    Endpoint neighbors = MeshRow("api/known-neighbors", "KnownNeighbors", "Return all neighbors we know of",
                                 "NeighborListDto");
    neighbors.networkWork = [receiver = context.discoveryReceiver](const Request&) -> OutgoingResponsePtr {
        if (!receiver) {
            return NoMesh();
        }
        kesto::mesh::NeighborListDto list;
        for (const auto& host : receiver->GetDiscoveredHosts()) {
            list.neighbors.push_back({host.GetIpAddress(), host.GetVersion()});
        }
        return Response::Json(200, Compact(list.ToJson()));
    };
    rows.push_back(std::move(neighbors));

    Endpoint hash = MeshRow("api/get-hash", "GetHash", "Return the hash of our store", "HashDto");
    hash.networkWork = [store = context.meshStore](const Request&) -> OutgoingResponsePtr {
        if (!store) {
            return NoMesh();
        }
        return Response::Json(200, Compact(kesto::mesh::HashDto{store->GetHash()}.ToJson()));
    };
    rows.push_back(std::move(hash));

    // The store holds every user record of the site with its password hash, so
    // it is given only to a request that answers one of our recent challenges
    // with the site secret, and the answer carries a code over the request's
    // nonce and the body, so the peer can tell it came from the site.
    Endpoint elements = MeshRow("api/get-all-store-elements", "GetAllStoreElements",
                                "Return all store elements contained in our store", "StoreElementsDto");
    elements.doc.description =
        "Given only to an instrument of the same site: the request carries the headers X-Mesh-Challenge (a challenge "
        "of this instrument's recent discovery datagrams), X-Mesh-Nonce and X-Mesh-Auth (the code of both with the "
        "site secret); the answer's X-Mesh-Auth is the code of the nonce and the body.";
    elements.doc.responses.push_back({403, "application/json", "String"});
    elements.networkWork = [store = context.meshStore,
                            auth = context.meshAuth](const Request& request) -> OutgoingResponsePtr {
        if (!store) {
            return NoMesh();
        }
        const std::string challenge = request.headers.Get(kesto::mesh::MeshAuth::kChallengeHeader).value_or("");
        const std::string nonce = request.headers.Get(kesto::mesh::MeshAuth::kNonceHeader).value_or("");
        const std::string code = request.headers.Get(kesto::mesh::MeshAuth::kAuthHeader).value_or("");
        if (!auth || !auth->CheckFetch(challenge, nonce, code)) {
            LOG(WARNING) << "Store request from " << request.remoteAddress
                         << " does not prove the site secret, refused";
            return Response::Error(403, "The request does not prove the site secret");
        }
        const auto answer = kesto::mesh::StoreElementsDto::FromStoreElements(store->GetAllElements(),
                                                                             static_cast<std::int64_t>(std::time(nullptr)));
        std::string body = Compact(answer.ToJson());
        auto response = Response::Json(200, body);
        response->headers.emplace_back(kesto::mesh::MeshAuth::kAuthHeader, auth->SignAnswer(nonce, body));
        return response;
    };
    rows.push_back(std::move(elements));

    return rows;
}

}  // namespace korvan::web
