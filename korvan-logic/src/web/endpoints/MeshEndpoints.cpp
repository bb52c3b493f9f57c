#include <ctime>
#include <memory>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"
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

const char* RefusalText(kesto::mesh::MeshAuth::FetchCheck check)
{
    using Check = kesto::mesh::MeshAuth::FetchCheck;
    switch (check) {
    case Check::kStaleChallenge:
        return "no recent challenge of ours";
    case Check::kSpentNonce:
        return "its nonce was used before";
    case Check::kNotForUs:
        return "the proof names another instrument";
    case Check::kNotProven:
    case Check::kAccepted:
        break;
    }
    return "no valid code";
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
    // with the site secret, names the address it comes from and ours, and
    // carries a nonce not used before; the answer carries a code over the
    // request's nonce, our clock and the body, so the peer can tell it came
    // from the site.
    Endpoint elements = MeshRow("api/get-all-store-elements", "GetAllStoreElements",
                                "Return all store elements contained in our store", "StoreElementsDto");
    elements.doc.description =
        "Given only to an instrument of the same site: the request carries the headers X-Mesh-Challenge (a challenge "
        "of this instrument's recent discovery datagrams), X-Mesh-Nonce (used once) and X-Mesh-Auth (the code with "
        "the site secret of the challenge, the nonce, the requester's address and this instrument's address); the "
        "answer's X-Mesh-Time is this instrument's clock that the ages count back from, and its X-Mesh-Auth the code "
        "of the nonce, that time and the body.";
    elements.doc.responses.push_back(
        {403, "application/json", "ErrorStatusDto", "\"The request does not prove the site secret\""});
    elements.networkWork = [store = context.meshStore,
                            auth = context.meshAuth](const Request& request) -> OutgoingResponsePtr {
        if (!store) {
            return NoMesh();
        }
        using kesto::mesh::MeshAuth;
        const std::string challenge = request.headers.Get(MeshAuth::kChallengeHeader).value_or("");
        const std::string nonce = request.headers.Get(MeshAuth::kNonceHeader).value_or("");
        const std::string code = request.headers.Get(MeshAuth::kAuthHeader).value_or("");
        // The target named in the proof: the address the requester asked us at.
        const std::string host = request.headers.Get("Host").value_or("");
        const std::string target = host.substr(0, host.rfind(':'));
        const auto check = auth ? auth->CheckFetch(challenge, nonce, code, request.remoteAddress, target,
                                                   [](std::string_view address) {
                                                       return kesto::mesh::NetworkInterfaceFinder::List()
                                                           ->ContainsIpAddress(std::string(address));
                                                   })
                                : MeshAuth::FetchCheck::kNotProven;
        if (check != MeshAuth::FetchCheck::kAccepted) {
            LOG(WARNING) << "Store request from " << request.remoteAddress
                         << " does not prove the site secret, refused (" << RefusalText(check) << ")";
            return Response::Error(403, "The request does not prove the site secret");
        }
        const auto elements = store->GetAllElements();
        const std::int64_t reference =
            kesto::mesh::StoreElementsDto::ReferenceTime(elements, static_cast<std::int64_t>(std::time(nullptr)));
        const auto answer = kesto::mesh::StoreElementsDto::FromStoreElements(elements, reference);
        std::string body = kesto::mesh::StoreAnswerText(answer);
        const std::string time = std::to_string(reference);
        auto response = Response::Json(200, body);
        // A member behind a slow link takes it at its link's pace.
        response->minBytesPerSecond = kesto::mesh::Store::kLeastAnswerBytesPerSecond;
        response->headers.emplace_back(MeshAuth::kTimeHeader, time);
        response->headers.emplace_back(MeshAuth::kAuthHeader, auth->SignAnswer(nonce, time, body));
        return response;
    };
    rows.push_back(std::move(elements));

    return rows;
}

}  // namespace korvan::web
