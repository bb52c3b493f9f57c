/*
 * Loads the stylesheets for exported XML documents and builds the view settings that tie each kind
 * of document to its stylesheet and row element. The root element's name is the key throughout. A
 * file that cannot be read gives an empty string, which GetExportView leaves out of the accepted
 * stylesheets.
 */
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
    // Each kind of document with the stylesheet written for it, by its root element.
    const std::pair<const char*, std::string> kinds[] = {{"AuditTrail", GetAuditTrailStylesheet(locator)},
                                                         {"Samplings", GetSamplingsStylesheet(locator)}};
    for (const auto& [root, stylesheet] : kinds) {
        // The subscript creates the entry even when no stylesheet was read, so the root is still
        // listed, with nothing accepted for it.
        auto& accepted = view.stylesheetsByRoot[root];
        if (!stylesheet.empty()) {
            accepted.push_back(stylesheet);
        }
    }
    view.stylesheetInstructions = {"type=\"text/xsl\" href=\"#stylesheet\""};
    // The root element is held to the kind the signature vouches for.
    view.rowsByKind = {{"AuditTrail", "entry"}, {"Samplings", "sampling"}};
    return view;
}

}  // namespace korvan::util
