// Signed XML documents: any bytes are either refused or checked, in one pass,
// without reading outside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kesto-utils/SignedXMLVerifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    kesto::CheckSignedXMLMarkup(text);
    const kesto::SignedXMLHelper helper = kesto::SignedXMLHelper::FromText(text);
    if (helper.GetContent().size() > text.size()) {
        __builtin_trap();
    }
    static const kesto::SignedXMLVerifier verifier("", {kesto::Binary(32, 1)});
    verifier.CheckText(text);
    // With a stylesheet to compare against, as the instrument checks its exports.
    static const kesto::SignedXMLVerifier viewing("", {kesto::Binary(32, 1)}, kesto::kDefaultSignedXMLMaxSize, [] {
        kesto::SignedDocumentView view;
        view.stylesheets = {
            "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\" id=\"stylesheet\"/>"};
        view.stylesheetInstructions = {"type=\"text/xsl\" href=\"#stylesheet\""};
        view.rowsByKind = {{"AuditTrail", "entry"}, {"Samplings", "sampling"}};
        return view;
    }());
    viewing.CheckText(text);
    return 0;
}
