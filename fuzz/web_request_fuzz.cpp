// Raw request bytes through the HTTP parser, the router and the network side
// of the request pipeline (routes, Bearer header, body limit, JSON body
// checks, declared parameters): every input is answered or dropped, never
// crashes, and never reads past its bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvan-logic/web/WebServer.h"

namespace {

using namespace korvan::web;

EndpointList MakeTable()
{
    EndpointList table;
    auto network = [](const Request& request) { return Response::Text(200, request.tail + request.query); };

    Endpoint qr;
    qr.method = Method::kGet;
    qr.path = "/api/measurement-archive/qr-code/{index}";
    qr.name = "GetQRCodeSvg";
    qr.params = {{"index", ParamKind::kPath, ParamType::kUInt64}};
    qr.networkWork = network;
    table.push_back(qr);

    Endpoint json;
    json.method = Method::kPost;
    json.path = "api/service/start-blower";
    json.name = "StartBlower";
    json.body = {"start_blower_data", BodyKind::kJson, "StartBlowerData"};
    json.body.beforeAuth = true;
    json.params = {{"speed", ParamKind::kQuery, ParamType::kInt32, false},
                   {"X-Id", ParamKind::kHeader, ParamType::kFloat64, false}};
    json.networkWork = network;
    table.push_back(json);

    Endpoint handOff;
    handOff.method = Method::kPost;
    handOff.path = "/api/upload/*";
    handOff.name = "Upload";
    handOff.auth = Auth::kOpen;
    handOff.body = {"file", BodyKind::kText, "String", 1024};
    handOff.work = [](korvan::core::AppComponents*, const Request&) { return Response::Text(200, "OK"); };
    table.push_back(handOff);

    Endpoint files;
    files.method = Method::kGet;
    files.path = "/*";
    files.name = "staticFiles";
    files.auth = Auth::kOpen;
    files.networkWork = network;
    table.push_back(files);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const EndpointList table = MakeTable();
    AnswerRawRequests(table, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
