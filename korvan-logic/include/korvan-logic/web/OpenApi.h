#pragma once

#include <string>
#include <string_view>

#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// The OpenAPI 3.0.0 document of the REST API: one operation per documented row
// of the endpoint table, the data objects those rows read and answer as
// schemas, and the Bearer scheme "token_auth". Compact JSON text.
std::string BuildOpenApiDocument(const EndpointList& table, std::string_view version);

// The document's path of a row: its declared path with one leading "/", a
// "*" tail named by the row's Doc::tailName.
std::string DocumentPath(const Endpoint& row);

}  // namespace korvan::web
