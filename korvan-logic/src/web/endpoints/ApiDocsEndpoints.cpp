#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/web/OpenApi.h"
#include "korvan-logic/web/StaticFiles.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {

namespace {

// The document is made from the whole table at its first request (the table is
// complete only once every group has returned) and then kept: the table does
// not change while the server runs.
class LazyDocument {
public:
    explicit LazyDocument(std::function<const EndpointList&()> table) : table_(std::move(table)) {}

    const std::string& Text()
    {
        std::call_once(once_, [this] { text_ = BuildOpenApiDocument(table_ ? table_() : EndpointList{}, KORVAN_VERSION); });
        return text_;
    }

private:
    std::function<const EndpointList&()> table_;
    std::once_flag once_;
    std::string text_;
};

Endpoint OpenGet(std::string path, std::string name)
{
    Endpoint row;
    row.method = Method::kGet;
    row.path = std::move(path);
    row.name = std::move(name);
    row.auth = Auth::kOpen;
    row.crossSite = CrossSite::kAllow;
    row.doc.documented = false;
    return row;
}

}  // namespace

// The API document and the Swagger UI that shows it. All three answer on the
// network thread: they touch nothing of the main loop.
EndpointList ApiDocsEndpoints(const RouteContext& context)
{
    EndpointList rows;

    auto document = std::make_shared<LazyDocument>(context.table);
    Endpoint api = OpenGet("/api-docs/oas-3.0.0.json", "ApiDocument");
    // Every answer sends the kept text a part at a time: none holds a copy.
    api.networkWork = [document](const Request&) {
        return Response::Streamed(SharedTextSource(document, document->Text()), "application/json");
    };
    rows.push_back(std::move(api));

    // The files are read once, as the server is made, on a thread of their
    // own: reading and deflating some 7 MB would hold the main loop for a
    // good part of a second. A request that comes before they are kept waits
    // for them. The thread touches only its own copy of the directory's name.
    std::string directory;
    if (context.locator) {
        directory = context.locator->GetResourcePath("korvan-swagger-res/");
        if (directory.empty()) {
            LOG(ERROR) << "No resource directory holds korvan-swagger-res: the Swagger UI is not served";
        }
    }
    // With no directory there is nothing to read and no thread to start.
    std::shared_future<SwaggerResources> resources =
        std::async(directory.empty() ? std::launch::deferred : std::launch::async, [directory] {
            const auto work = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kApiDocsFiles);
            return directory.empty() ? SwaggerResources() : SwaggerResources(directory);
        }).share();

    // A file is inflated a part at a time as it is sent: an answer holds no
    // whole copy of it (the largest is some 1.8 MB).
    auto kept = std::make_shared<const std::shared_future<SwaggerResources>>(std::move(resources));
    const auto streamed = [kept](std::string_view name) -> OutgoingResponsePtr {
        auto file = kept->get().Stream(name, kept);
        if (!file) {
            return Response::Error(404, "Resource file not found");
        }
        return Response::Streamed(std::move(file->body), file->contentType
                                                              ? std::optional<std::string>(*file->contentType)
                                                              : std::nullopt);
    };

    Endpoint ui = OpenGet("/swagger/ui", "SwaggerUi");
    ui.networkWork = [streamed](const Request&) { return streamed("index.html"); };
    rows.push_back(std::move(ui));

    Endpoint file = OpenGet("/swagger/{filename}", "SwaggerResource");
    file.params = {Param{"filename", ParamKind::kPath, ParamType::kString}};
    file.networkWork = [streamed](const Request& request) {
        const auto name = request.pathVariables.find("filename");
        return name == request.pathVariables.end() ? Response::Error(404, "Resource file not found")
                                                   : streamed(name->second);
    };
    rows.push_back(std::move(file));

    return rows;
}

}  // namespace korvan::web
