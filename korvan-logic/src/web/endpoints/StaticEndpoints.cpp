#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// The landing page and the browser interface's files. "/*" catches every GET
// that no earlier row took, so this group is the last of the table.
EndpointList StaticEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;

    Endpoint landing;
    landing.method = Method::kGet;
    landing.path = "/";
    landing.name = "landing";
    landing.auth = Auth::kOpen;
    landing.crossSite = CrossSite::kAllow;
    landing.doc.documented = false;
    landing.doc.summary = "Redirect to index.html";
    landing.doc.responses = {{200, "*/*", "String"}};
    // Answered at once, also while a work holds the main loop.
    landing.networkWork = [](const Request&) { return Response::Redirect("/index.html"); };
    rows.push_back(std::move(landing));

    return rows;
}

}  // namespace korvan::web
