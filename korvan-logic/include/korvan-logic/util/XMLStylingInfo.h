#pragma once

#include <memory>
#include <string>

#include "kesto-utils/SignedXMLVerifier.h"

namespace korvan {
class IFileLocator;
}

namespace korvan::util {

// The stylesheets a browser applies to the exported documents. The header goes
// before the root element: it points the viewer at the embedded stylesheet
// element with the id "stylesheet" and declares that id attribute as an ID.
class XMLStylingInfo {
public:
    static constexpr const char* StylesheetHeader =
        "<?xml-stylesheet type=\"text/xsl\" href=\"#stylesheet\"?>\n"
        "<!DOCTYPE doc [<!ATTLIST xsl:stylesheet id ID #REQUIRED>]>\n";

    // The whole file; empty (and logged) when it cannot be read.
    static std::string GetStylesheetFromFile(const std::string& path);
    static std::string GetAuditTrailStylesheet(const std::shared_ptr<IFileLocator>& locator);
    static std::string GetSamplingsStylesheet(const std::shared_ptr<IFileLocator>& locator);
    // What an export may carry outside its signed list and still check as
    // valid: the instrument's own stylesheet of the document's kind (the audit
    // trail's for "AuditTrail", the samplings' for "Samplings"), byte for byte,
    // and the instruction of the header that applies it; the root element must
    // be the kind the signed list names (or, in exports of earlier builds,
    // shows by its rows). A stylesheet that cannot be
    // read is left out, so exports carrying it do not check as valid.
    static kesto::SignedDocumentView GetExportView(const std::shared_ptr<IFileLocator>& locator);
};

}  // namespace korvan::util
