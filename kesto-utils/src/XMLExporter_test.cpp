/*
 * Pins down the exact text the XML exporter writes, by building small documents and comparing them
 * with expected strings byte for byte. Elements are opened, filled and closed on one exporter, and
 * the text is read back once nothing is open. Other cases cover name filtering, escaping and the
 * recorded ranges of elements with an id, and the last test feeds the output to libxml2 as an
 * independent check that it is well-formed.
 */
#include "kesto-utils/XMLExporter.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

namespace {

using kesto::XMLExporter;

// 55 characters plus the line feed make the 56 bytes the first test checks.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// With nothing open the exporter already counts as complete, and a surplus EndElement reports
// false without touching the text.
TEST(XMLExporterTest, NewDocumentIsTheDeclarationLine)
{
    XMLExporter exporter;
    EXPECT_EQ(kDeclaration.size(), 56U);
    EXPECT_EQ(exporter.GetDocument(), kDeclaration);
    EXPECT_TRUE(exporter.IsComplete());
    EXPECT_FALSE(exporter.EndElement());
    EXPECT_EQ(exporter.GetDocument(), kDeclaration);
}

TEST(XMLExporterTest, WritesOneIndentedLinePerElement)
{
    XMLExporter exporter;
    exporter.AddStylesheet("<?xml-stylesheet type=\"text/xsl\" href=\"audit.xsl\"?>\n");
    exporter.AddTopLevelText("<!-- export -->\n");
    exporter.StartElement("a");
    // Inside an open element both calls are dropped silently: neither "ignored" shows up in the
    // expected text.
    exporter.AddTopLevelText("ignored");
    exporter.AddStylesheet("ignored");
    exporter.AddElement("b", 5);
    EXPECT_EQ(exporter.GetIndentation(), "\t");
    exporter.StartElement("c", {{"unit", "l/min"}, {"kind", "flow"}});
    exporter.AddElement("text", std::string("<a & 'b'> \"q\" \xC3\xA9"));
    exporter.AddElement("float", 1.5F, 8);
    // -2.25 is exact in binary, so one decimal place is a tie; it goes to the even digit and gives
    // -2.2, not -2.3.
    exporter.AddElement("rounded", -2.25F, 1);
    // Four bytes: "foo" fills one base64 group, Zm9v, and the lone "b" becomes Yg padded with ==.
    exporter.AddElement("bytes", kesto::Binary{'f', 'o', 'o', 'b'});
    exporter.AddEmptyElement("flag", {{"set", "1"}});
    EXPECT_EQ(exporter.GetDocument(), "");  // never hands out an unbalanced document
    EXPECT_TRUE(exporter.EndElement());
    EXPECT_TRUE(exporter.EndElement());
    EXPECT_FALSE(exporter.EndElement());
    exporter.AddElement("top", 1);

    EXPECT_EQ(exporter.GetDocument(), kDeclaration +
                                          "<?xml-stylesheet type=\"text/xsl\" href=\"audit.xsl\"?>\n"
                                          "<!-- export -->\n"
                                          "<a>\n"
                                          "\t<b>5</b>\n"
                                          "\t<c unit=\"l/min\" kind=\"flow\">\n"
                                          "\t\t<text>&lt;a &amp; &apos;b&apos;&gt; &quot;q&quot; \xC3\xA9</text>\n"
                                          "\t\t<float>1.50000000</float>\n"
                                          "\t\t<rounded>-2.2</rounded>\n"
                                          "\t\t<bytes>Zm9vYg==</bytes>\n"
                                          "\t\t<flag set=\"1\"/>\n"
                                          "\t</c>\n"
                                          "</a>\n"
                                          "<top>1</top>\n");
}

TEST(XMLExporterTest, SanitizeNameKeepsAsciiNameCharactersOnly)
{
    // Some literals are split because a hex escape swallows any hex digits after it: without the
    // split, the "e" would become part of the escape before it.
    const std::pair<std::string, std::string> cases[] = {
        {"Sample Name!", "SampleName"},
        {"lid_code-2", "lid_code-2"},
        {"!? .", ""},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Gre"},           // two-byte characters dropped whole
        {"a\xE2\x82\xAC" "b", "ab"},                  // three-byte
        {"x\xF0\x9F\x98\x80y", "xy"},                 // four-byte
        {"ab\xE2\x82", "ab"},                         // sequence cut short by the end
        {"xml:id", "xmlid"},
    };
    for (const auto& [name, sanitized] : cases) {
        EXPECT_EQ(XMLExporter::SanitizeName(name), sanitized) << name;
    }
    XMLExporter exporter;
    // A name with nothing left is not rejected: the tags are written empty and the value is kept.
    exporter.AddElement("!!", 1);
    EXPECT_EQ(exporter.GetDocument(), kDeclaration + "<>1</>\n");
}

TEST(XMLExporterTest, AttributeValuesAndIdsCannotBreakOutOfTheTag)
{
    XMLExporter exporter;
    // The quote in each value must come out as &quot;, or the value would end early and the rest
    // would be read as further attributes. The attribute name is filtered like an element name,
    // and the id is written last.
    exporter.StartElement("user", "id\"x", {{"name", "eve\" admin=\"yes\"><x a='1'"}, {"bad name>", "v"}});
    exporter.EndElement();
    EXPECT_EQ(exporter.GetDocument(),
              kDeclaration +
                  "<user name=\"eve&quot; admin=&quot;yes&quot;&gt;&lt;x a=&apos;1&apos;\" badname=\"v\" "
                  "xml:id=\"id&quot;x\">\n</user>\n");
    // The lookup takes the id as the caller passed it, not its escaped form.
    EXPECT_TRUE(exporter.GetElementRange("id\"x").has_value());
}

TEST(XMLExporterTest, RecordsTheExactRangeOfElementsWithAnId)
{
    XMLExporter exporter;
    exporter.StartElement("root");
    // An empty id counts as no id: no attribute is written and no range is recorded.
    exporter.StartElement("plain", std::string());
    exporter.EndElement();
    EXPECT_FALSE(exporter.GetElementRange("").has_value());

    exporter.StartElement("first", "dup");
    exporter.EndElement();
    // Reusing an id replaces the earlier element: its range is gone as soon as the second one
    // opens, and the new range appears when that one closes.
    exporter.StartElement("entries", "dup", {{"count", "1"}});
    EXPECT_FALSE(exporter.GetElementRange("dup").has_value());  // open again
    exporter.AddElement("e", 1);
    exporter.EndElement();
    exporter.EndElement();

    const std::string document = exporter.GetDocument();
    EXPECT_EQ(document.find("<plain>\n"), document.find("<plain"));  // no xml:id written
    const auto range = exporter.GetElementRange("dup");
    ASSERT_TRUE(range.has_value());
    // The range is a pair of offsets with the end exclusive, running from the "<" of the start tag
    // to just past the ">" of the end tag, so the indentation before it and the line feed after it
    // stay outside.
    EXPECT_EQ(document.substr(range->first, range->second - range->first),
              "<entries count=\"1\" xml:id=\"dup\">\n\t\t<e>1</e>\n\t</entries>");
    EXPECT_FALSE(exporter.GetElementRange("other").has_value());
}

}  // namespace

namespace {

// Replacement goes byte by byte, not per sequence: the three bytes of an encoded surrogate give
// three U+FFFD. Reading resumes at the very next byte, so the "<" after a stray 0xFF is still
// escaped.
TEST(XMLExporterTest, BytesXmlCannotCarryAreReplacedSoTheDocumentParses)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"]C1\x1D" "0101", "]C1" + fffd + "0101"},  // GS1 group separator
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {"tab\tlf\ncr\r\x7F", "tab\tlf\ncr\r\x7F"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC3", fffd},                           // cut short
        {"\xC0\xAF", fffd + fffd},                // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},     // surrogate
        {"\xEF\xBF\xBE", fffd + fffd + fffd},     // U+FFFE
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xFF<", fffd + "&lt;"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(kesto::XMLExporter::EscapeText(input), expected);
        kesto::XMLExporter exporter;
        exporter.StartElement("a", {{"v", input}});
        exporter.AddElement("b", input);
        exporter.EndElement();
        const std::string document = exporter.GetDocument();
        // A null result means libxml2 found the text not well-formed. The input sits in both an
        // attribute and an element, so both paths are checked; xmlFreeDoc accepts null.
        xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                         XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        EXPECT_NE(parsed, nullptr) << expected;
        xmlFreeDoc(parsed);
    }
}

}  // namespace
