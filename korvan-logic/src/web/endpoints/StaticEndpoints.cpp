#include <string>

#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/StaticFiles.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {

namespace {

// A path under /api/ that no row took names a route this instrument does not
// have: a client must learn that, not get the landing page with 200.
bool IsApiPath(const std::string& decodedTail)
{
    const auto start = decodedTail.find_first_not_of('/');
    if (start == std::string::npos || decodedTail.compare(start, 3, "api") != 0) {
        return false;
    }
    return start + 3 == decodedTail.size() || decodedTail[start + 3] == '/' || decodedTail[start + 3] == '?';
}

}  // namespace

// The landing page and the browser interface's files. "/*" catches every GET
// that no earlier row took, so this group is the last of the table.
EndpointList StaticEndpoints(const RouteContext& context)
{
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

    // Served to anyone, whatever the power state. The file locator belongs to
    // the main loop, so the lookup and the read run there.
    Endpoint files;
    files.method = Method::kGet;
    files.path = "/*";
    files.name = "staticFiles";
    files.auth = Auth::kOpen;
    files.crossSite = CrossSite::kAllow;
    files.handOff.name = "ServeStaticFiles";
    files.doc.documented = false;
    files.doc.summary = "Serve static files";
    files.doc.responses = {{200, "*/*", "String"}};
    files.work = [locator = context.locator](core::AppComponents*, const Request& request) {
        if (IsApiPath(BaseApi::UrlDecode(request.tail))) {
            return Response::Error(404, "Current url has no mapping");
        }
        if (!locator) {
            return Response::File(std::string(kBuiltInNotFoundPage));
        }
        StaticFile file = ServeStaticFile(*locator, BaseApi::UrlDecode(request.tail));
        return Response::File(std::move(file.body), file.contentType
                                                        ? std::optional<std::string>(*file.contentType)
                                                        : std::nullopt);
    };
    rows.push_back(std::move(files));

    return rows;
}

}  // namespace korvan::web
