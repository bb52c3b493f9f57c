#pragma once

#include <memory>

namespace korvan {
class IFileLocator;
namespace settings::configuration {
class WebServer;
}
}  // namespace korvan

namespace korvan::web {

class WebSync;

// The HTTP server of the REST API. Stand-in until the web server is built:
// Start opens no socket (nothing could answer on it) and logs that the REST API
// is not available yet.
class WebServer {
public:
    WebServer(const settings::configuration::WebServer* section, std::shared_ptr<WebSync> webSync) :
        section_(section), webSync_(std::move(webSync))
    {
    }

    void Start(std::shared_ptr<IFileLocator> locator);
    bool IsStarted() const { return started_; }
    std::shared_ptr<WebSync> GetWebSync() const { return webSync_; }

private:
    const settings::configuration::WebServer* section_;
    std::shared_ptr<WebSync> webSync_;
    std::shared_ptr<IFileLocator> locator_;
    bool started_ = false;
};

}  // namespace korvan::web
