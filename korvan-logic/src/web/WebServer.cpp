#include "korvan-logic/web/WebServer.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/settings/configuration/Sections.h"

namespace korvan::web {

void WebServer::Start(std::shared_ptr<IFileLocator> locator)
{
    locator_ = std::move(locator);
    started_ = true;
    LOG(WARNING) << "The REST API is not available yet: no server listens on port "
                 << (section_ != nullptr ? section_->GetRestApiPort() : 0);
}

}  // namespace korvan::web
