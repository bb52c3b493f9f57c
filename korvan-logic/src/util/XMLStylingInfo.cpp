#include "korvan-logic/util/XMLStylingInfo.h"

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"

namespace korvan::util {

std::string XMLStylingInfo::GetStylesheetFromFile(const std::string& path)
{
    const auto text = kesto::ReadFileToString(path);
    if (!text) {
        LOG(ERROR) << "Unable to read stylesheet from " << path;
        return {};
    }
    return *text;
}

std::string XMLStylingInfo::GetAuditTrailStylesheet(const std::shared_ptr<IFileLocator>& locator)
{
    return GetStylesheetFromFile(locator->GetResourceFilePath("xml-stylesheets/audit-trail.stylesheet"));
}

std::string XMLStylingInfo::GetSamplingsStylesheet(const std::shared_ptr<IFileLocator>& locator)
{
    return GetStylesheetFromFile(locator->GetResourceFilePath("xml-stylesheets/samplings.stylesheet"));
}

kesto::SignedDocumentView XMLStylingInfo::GetExportView(const std::shared_ptr<IFileLocator>& locator)
{
    kesto::SignedDocumentView view;
    for (std::string stylesheet : {GetAuditTrailStylesheet(locator), GetSamplingsStylesheet(locator)}) {
        if (!stylesheet.empty()) {
            view.stylesheets.push_back(std::move(stylesheet));
        }
    }
    view.stylesheetInstructions = {"type=\"text/xsl\" href=\"#stylesheet\""};
    return view;
}

}  // namespace korvan::util
