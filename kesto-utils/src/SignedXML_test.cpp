/*
 * Tests signed XML exports end to end: documents are built and signed with freshly made Ed25519
 * keys, changed as text, and given to the verifier, whose verdict and log lines are compared with
 * the expected ones. The signature covers the bytes of one element, start tag to end tag, so the
 * cases split into edits inside it, edits around it, and markup that would show a reader something
 * other than what was signed. The later tests take parts singly: the markup check before parsing,
 * the DER key reader, the two-pass signer and the exporter that streams to a file.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/SignedXMLExporter.h"
#include "kesto-utils/SignedXMLVerifier.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using kesto::Binary;
using kesto::SignatureCheck;
using kesto::SignedXMLExporter;
using kesto::SignedXMLHelper;
using kesto::SignedXMLVerifier;

// The 12 bytes that precede a raw 32-byte public key in its 44-byte DER form. Tests append a key
// to them and read it back from offset 12, so the length matters as much as the content.
const Binary kDerPrefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

// One key pair in the forms the tests need. The public key is kept both raw and DER-encoded
// because signing takes the DER form while the verifier is tried with either.
struct KeyPair {
    // Parentheses make this a buffer of that many bytes; braces would make a single element
    // holding the number. libsodium writes into the buffer without checking its length.
    Binary secret = Binary(crypto_sign_SECRETKEYBYTES);
    Binary raw = Binary(crypto_sign_PUBLICKEYBYTES);
    Binary der;

    KeyPair()
    {
        // The library must be initialised before keys are drawn. It returns 1 when that has
        // already happened, as for the second pair of a fixture, so 0 and 1 both count as success.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(raw.data(), secret.data());
        der = kDerPrefix;
        der.insert(der.end(), raw.begin(), raw.end());
    }
};

// Text between the first <name...> and its </name>, without the tags.
std::string ElementContent(const std::string& text, const std::string& name)
{
    // The name is matched as a prefix so that start tags with attributes are found too. For
    // "<id>0</id>" and "id", open is 3 and the end tag starts at 5, so one character is taken from
    // index 4. The element must be present: the arithmetic has no check for a failed search.
    const std::size_t open = text.find('>', text.find("<" + name));
    return text.substr(open + 1, text.find("</" + name + ">", open) - open - 1);
}

// Shared ground for the tests that sign a document and check it. GoogleTest builds a new fixture
// for each test, so the directory, the captured log and both key pairs start fresh and no test
// sees another's files or messages.
class SignedXMLTest : public ::testing::Test {
protected:
    // An audit-like export: the signed entries, then the signature inside the root.
    static std::string Export(const KeyPair& keys, const std::string& comment = "calibrated\tby lab")
    {
        SignedXMLExporter exporter;
        exporter.StartElement("AuditTrail", {{"version", "2"}});
        exporter.AddElement("Instrument", std::string("unit 7"));
        // This id marks the element to be signed. Instrument stays outside it, which gives the
        // tests something they can change without touching the signed bytes.
        exporter.StartElement("entries", kesto::kSignatureContentId);
        for (int i = 0; i < 3; ++i) {
            // The quote, ampersand and angle brackets have to be escaped in an attribute. The
            // tamper test relies on the escaped spelling when it looks for "o&apos;neil".
            exporter.StartElement("entry", {{"user", "o'neil & <co>"}});
            exporter.AddElement("id", i);
            exporter.AddElement("comment", comment);
            exporter.EndElement();
        }
        exporter.EndElement();
        // The order matters: the signed element must be closed before signing, and the root must
        // still be open so that the signature block lands inside it.
        EXPECT_TRUE(exporter.Sign(kesto::kSignatureContentId, keys.secret, keys.der));
        exporter.EndElement();
        return exporter.GetDocument();
    }

    SignatureCheck CheckText(const std::string& text, const std::vector<Binary>& trusted)
    {
        // The text takes the way through a file, as a real export does. The file stays behind, and
        // some tests open export.xml again after this call, so they see the text of the latest
        // one.
        dir_.WriteFile("export.xml", text);
        return SignedXMLVerifier(dir_ / "export.xml", trusted).Check();
    }

    kesto::testing::TempDir dir_;
    kesto::testing::LogCapture log_;
    KeyPair device_;
    KeyPair foreign_;
};

TEST_F(SignedXMLTest, SignedDocumentVerifiesWithTheDevicesKey)
{
    const std::string text = Export(device_);
    EXPECT_EQ(CheckText(text, {device_.der}), SignatureCheck::kValid);
    // The trusted key may be raw as well as DER, and it need not be the first in the list.
    EXPECT_EQ(CheckText(text, {foreign_.raw, device_.raw}), SignatureCheck::kValid);
    EXPECT_TRUE(SignedXMLVerifier(dir_ / "export.xml", {device_.der}).IsSignatureValid());
    EXPECT_TRUE(log_.Contains("Signature is valid."));
}

TEST_F(SignedXMLTest, SignatureBlockHasTheEnvelopedShape)
{
    // The signed element is left empty so that the whole document can be written out below.
    // Digest, signature and key differ on each run and are therefore inserted rather than spelled
    // out.
    SignedXMLExporter exporter;
    exporter.StartElement("root");
    exporter.StartElement("entries", kesto::kSignatureContentId);
    exporter.EndElement();
    ASSERT_TRUE(exporter.Sign(kesto::kSignatureContentId, device_.secret, device_.der));
    exporter.EndElement();
    // Digest and signature can still be computed after signing and after the root is closed. An
    // Ed25519 signature is deterministic, so computing it again gives the value that Sign wrote.
    const std::string digest = kesto::EncodeBase64(*exporter.ComputeDigest(kesto::kSignatureContentId));
    const std::string signature =
        kesto::EncodeBase64(*exporter.ComputeSignature(kesto::kSignatureContentId, device_.secret));
    // A SHA-512 digest has 64 bytes, and Base64 turns each started group of 3 into 4 characters:
    // 22 groups give 88.
    EXPECT_EQ(digest.size(), 88U);

    // Compared byte for byte, including tabs and line feeds, so a change in the exporter's layout
    // shows up here even where it leaves the signature valid.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<root>\n"
        "\t<entries xml:id=\"SignatureContent\">\n"
        "\t</entries>\n"
        "\t<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
        "\t\t<SignedInfo>\n"
        "\t\t\t<CanonicalizationMethod Algorithm=\"http://www.w3.org/2006/12/xml-c14n11#WithComments\"/>\n"
        "\t\t\t<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512\"/>\n"
        "\t\t\t<Reference URI=\"#SignatureContent\">\n"
        "\t\t\t\t<Transforms>\n"
        "\t\t\t\t\t<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>\n"
        "\t\t\t\t</Transforms>\n"
        "\t\t\t\t<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha512\"/>\n"
        "\t\t\t\t<DigestValue>" + digest + "</DigestValue>\n"
        "\t\t\t</Reference>\n"
        "\t\t</SignedInfo>\n"
        "\t\t<SignatureValue>" + signature + "</SignatureValue>\n"
        "\t\t<KeyInfo>\n"
        "\t\t\t<KeyValue>\n"
        "\t\t\t\t<DEREncodedKeyValue>" + kesto::EncodeBase64(device_.der) + "</DEREncodedKeyValue>\n"
        "\t\t\t</KeyValue>\n"
        "\t\t</KeyInfo>\n"
        "\t</Signature>\n"
        "</root>\n";
    EXPECT_EQ(exporter.GetDocument(), expected);
}

TEST_F(SignedXMLTest, SignatureChecksOutWithoutTheVerifier)
{
    // Repeats the check with libsodium and OpenSSL alone, so that an error shared by exporter and
    // verifier could not hide: the bytes are cut from the file and the key and signature are read
    // from the signature block.
    const std::string text = Export(device_);
    dir_.WriteFile("export.xml", text);
    // Binary mode keeps line ends as they are on disk; a translated line feed would change the
    // signed bytes.
    std::ifstream file(dir_ / "export.xml", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    const std::size_t start = bytes.find("<entries xml:id=\"SignatureContent\">");
    // The signed range includes both tags, hence the length of the end tag is added to its
    // position.
    const std::size_t end = bytes.find("</entries>") + std::string("</entries>").size();
    ASSERT_NE(start, std::string::npos);
    const auto* content = reinterpret_cast<const unsigned char*>(bytes.data()) + start;

    const Binary der = kesto::DecodeBase64Checked(ElementContent(bytes, "DEREncodedKeyValue")).value();
    // 12 prefix bytes and 32 key bytes. The check also guards the reads at offset 12 and of 44
    // bytes further down.
    ASSERT_EQ(der.size(), 44U);
    ASSERT_TRUE(std::equal(kDerPrefix.begin(), kDerPrefix.end(), der.begin()));
    const Binary signature = kesto::DecodeBase64Checked(ElementContent(bytes, "SignatureValue")).value();
    ASSERT_EQ(signature.size(), crypto_sign_BYTES);
    // The signature is made over the element's bytes themselves, not over the digest or the
    // SignedInfo block. The raw public key starts behind the 12-byte prefix.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), content, end - start, der.data() + 12), 0);

    Binary digest(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(digest.data(), content, end - start);
    // The left side is an optional, so a value that cannot be decoded compares unequal and fails
    // the test instead of throwing.
    EXPECT_EQ(kesto::DecodeBase64Checked(ElementContent(bytes, "DigestValue")), digest);

    // The DER key is a standard SubjectPublicKeyInfo that other tools read.
    std::ofstream(dir_ / "key.der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()), 44);
    // Needs the openssl program on the path. With -noout it prints no key, and its exit status
    // tells whether the key could be read.
    const std::string command = "openssl pkey -pubin -inform DER -noout -in '" + (dir_ / "key.der") + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(SignedXMLTest, AnyChangeInsideTheSignedElementFails)
{
    const std::string text = Export(device_);
    const std::size_t start = text.find("<entries");
    const std::size_t end = text.find("</entries>") + 10;
    // Pairs of a text and its replacement. They cover element text, two kinds of white space and
    // an attribute, since even a change that looks the same on screen must break the signature.
    const std::pair<std::string, std::string> edits[] = {
        {"<id>1</id>", "<id>7</id>"},
        {"\tby lab", " by lab"},          // a tab
        {"</id>\n", "</id>\r\n"},          // a line feed
        {"o&apos;neil", "o&apos;Neil"},    // inside an attribute
    };
    for (const auto& [from, to] : edits) {
        std::string tampered = text;
        // The search starts at the signed element so that the edit cannot hit an earlier match
        // outside it.
        const std::size_t at = tampered.find(from, start);
        // A text that is not found gives npos, the largest value, so this also stops the test when
        // an edit no longer matches the export.
        ASSERT_LT(at, end) << from;
        tampered.replace(at, from.size(), to);
        log_.Clear();
        EXPECT_EQ(CheckText(tampered, {device_.der}), SignatureCheck::kInvalid) << from;
        EXPECT_TRUE(log_.Contains("Signature could not be verified with public key.")) << from;
    }
    std::string lastByte = text;
    // end is one past the end tag, so this overwrites its closing bracket: the last signed byte
    // counts as much as the others.
    lastByte[end - 1] = ' ';
    EXPECT_EQ(CheckText(lastByte, {device_.der}), SignatureCheck::kInvalid);
}

TEST_F(SignedXMLTest, ChangesOutsideTheSignedElementDoNotMatter)
{
    const std::string text = Export(device_);
    // Three changes that leave the signed bytes alone: the instrument's text, the start of the
    // digest, and a blank inside the SignedInfo tag. The verdict stays valid because it rests on
    // the signature over the element, not on the stored digest.
    std::string outside = text;
    outside.replace(outside.find("unit 7"), 6, "unit 8");
    const std::string digest = ElementContent(outside, "DigestValue");
    outside.replace(outside.find(digest), 4, "AAAA");
    outside.replace(outside.find("<SignedInfo>"), 12, "<SignedInfo >");
    EXPECT_EQ(CheckText(outside, {device_.der}), SignatureCheck::kValid);
}

TEST_F(SignedXMLTest, ReSignedWithAForeignKeyIsOnlyAnUnknownSigner)
{
    // Someone edits the export and signs it again with a key of their own.
    const std::string forged = Export(foreign_, "edited");
    // The signature matches the edited content and the key beside it, so the file is intact in
    // itself. What is missing is trust in that key, and the separate verdict tells this from
    // damage.
    EXPECT_EQ(CheckText(forged, {device_.der}), SignatureCheck::kUnknownKey);
    // Opens the file that the check above has just written; another CheckText call in between
    // would replace it.
    EXPECT_FALSE(SignedXMLVerifier(dir_ / "export.xml", {device_.der}).IsSignatureValid());
    EXPECT_TRUE(log_.Contains("signed by an unknown key"));
    // Must stay ahead of the check with the foreign key as trusted, because that one succeeds and
    // the log is not cleared in this test.
    EXPECT_FALSE(log_.Contains("Signature is valid."));
    // No trusted keys at all: nothing is valid.
    EXPECT_EQ(CheckText(Export(device_), {}), SignatureCheck::kUnknownKey);
    // The same file is valid where the foreign key is trusted.
    EXPECT_EQ(CheckText(forged, {foreign_.der}), SignatureCheck::kValid);

    // Swapping in another valid key and signature pair keeps the signature check passing.
    std::string swapped = Export(device_);
    // Both exports have the same signed content, so the foreign signature fits this document too.
    // 88 is the Base64 length of a 64-byte signature.
    swapped.replace(swapped.find(ElementContent(swapped, "SignatureValue")), 88,
                    ElementContent(Export(foreign_), "SignatureValue"));
    // 44 bytes are 15 started groups of 3, so the encoded key has 60 characters. Key and signature
    // must be swapped together, or the signature check itself would fail.
    swapped.replace(swapped.find(ElementContent(swapped, "DEREncodedKeyValue")), 60, kesto::EncodeBase64(foreign_.der));
    EXPECT_EQ(CheckText(swapped, {device_.raw}), SignatureCheck::kUnknownKey);
}

TEST_F(SignedXMLTest, SignRefusesOpenElementsAndBadKeys)
{
    SignedXMLExporter exporter;
    exporter.StartElement("root");
    exporter.StartElement("entries", kesto::kSignatureContentId);
    // An open element has no end tag yet, so the bytes to be signed are not settled.
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, device_.secret, device_.der));  // still open
    EXPECT_FALSE(exporter.ComputeDigest(kesto::kSignatureContentId).has_value());
    exporter.EndElement();
    EXPECT_FALSE(exporter.Sign("unknown", device_.secret, device_.der));

    // The secret key has 64 bytes; these two have 63 and 65, one on each side of the only accepted
    // size. The 63 appears again in the log message expected below.
    Binary shortKey(device_.secret.begin(), device_.secret.end() - 1);
    Binary longKey = device_.secret;
    longKey.push_back(0);
    Binary ecDer = device_.der;
    ecDer[8] = 0x71;  // 1.3.101.113 is Ed448, not Ed25519
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, shortKey, device_.der));
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, longKey, device_.der));
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, Binary{}, device_.der));
    // Both keys are well formed here, yet the public one belongs to another pair. Signing with
    // them would write a key that does not verify the signature next to it.
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, device_.secret, foreign_.der));  // not the pair
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, device_.secret, ecDer));
    EXPECT_FALSE(exporter.Sign(kesto::kSignatureContentId, device_.secret, Binary{}));
    EXPECT_FALSE(exporter.ComputeSignature(kesto::kSignatureContentId, shortKey).has_value());
    EXPECT_TRUE(log_.Contains("Secret key has the wrong size: 63"));

    exporter.EndElement();
    // A refused call must leave no trace in the document, not even a started signature block.
    EXPECT_EQ(exporter.GetDocument().find("<Signature"), std::string::npos);
}

TEST_F(SignedXMLTest, BrokenFilesAreInvalid)
{
    const std::string text = Export(device_);
    std::string noKey = text;
    // Only the start tag is renamed, as it is the first match, so the key element can no longer be
    // found under its name.
    noKey.replace(noKey.find("DEREncodedKeyValue>"), 2, "XX");
    std::string shortSignature = text;
    // 16 is the length of the tag, so the first 4 Base64 characters go. They stand for 3 bytes,
    // which leaves 61 of the 64.
    shortSignature.replace(shortSignature.find("<SignatureValue>") + 16, 4, "");
    std::string badBase64 = text;
    // An exclamation mark is outside the Base64 alphabet. The whole value then counts as empty,
    // which is why the message names size 0 and not a partial length.
    badBase64.replace(badBase64.find("<SignatureValue>") + 16, 1, "!");

    const std::pair<std::string, std::string> cases[] = {
        {noKey, "Public Key could not be read"},
        {shortSignature, "Wrong signature size in token: 61"},
        {badBase64, "Wrong signature size in token: 0"},
        {"", "Public Key could not be read"},
    };
    // The log is cleared for each case; otherwise the message of an earlier one could satisfy the
    // check.
    for (const auto& [content, message] : cases) {
        log_.Clear();
        EXPECT_EQ(CheckText(content, {device_.der}), SignatureCheck::kInvalid) << message;
        EXPECT_TRUE(log_.Contains(message)) << message;
    }
    log_.Clear();
    // A file that cannot be read gives the same verdict as a broken one, and only the log tells
    // them apart.
    EXPECT_EQ(SignedXMLVerifier(dir_ / "missing.xml", {device_.der}).Check(), SignatureCheck::kInvalid);
    EXPECT_TRUE(log_.Contains("Unable read file "));
}

TEST_F(SignedXMLTest, ContentFallsBackToEntriesAndMatchesNamesExactly)
{
    // Without the id the one element named "entries" is the signed content.
    std::string text = Export(device_);
    // Removes the attribute with its leading blank, 26 characters, so that a bare start tag
    // remains.
    text.replace(text.find(" xml:id=\"SignatureContent\""), 26, "");
    EXPECT_EQ(CheckText(text, {device_.der}), SignatureCheck::kInvalid);  // the start tag changed
    dir_.WriteFile("fallback.xml", text);
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // content begins with the bare tag.
    EXPECT_EQ(SignedXMLHelper(dir_ / "fallback.xml").GetContent().rfind("<entries>", 0), 0U);
    EXPECT_TRUE(log_.Contains("Unable to resolve the id to the tag"));

    // A child whose name begins with the signed element's name is just a child.
    SignedXMLExporter exporter;
    exporter.StartElement("root");
    exporter.StartElement("Item", kesto::kSignatureContentId);
    exporter.StartElement("ItemList");
    exporter.EndElement();
    // The text holds the end tag of the signed element, which the exporter escapes. Together with
    // the two longer names it checks that the signed range ends at the real end tag and not at
    // something resembling it.
    exporter.AddElement("Itemx", std::string("</Item>"));
    exporter.EndElement();
    ASSERT_TRUE(exporter.Sign(kesto::kSignatureContentId, device_.secret, device_.der));
    exporter.EndElement();
    EXPECT_EQ(CheckText(exporter.GetDocument(), {device_.der}), SignatureCheck::kValid);
}

TEST_F(SignedXMLTest, GenuineElementOutsideTheMarkupDoesNotVouchForAForgedOne)
{
    const std::string text = Export(device_);
    const std::size_t begin = text.find("<entries");
    const std::size_t end = text.find("</entries>") + 10;
    // The exact signed bytes, which still verify wherever they are found. The cases below put them
    // where a parser sees no element, or a second time, and expect the file to be refused.
    const std::string genuine = text.substr(begin, end - begin);
    std::string forged = genuine;
    forged.replace(forged.find("<id>0"), 5, "<id>9");
    auto wrapped = [&](const std::string& open, const std::string& close) {
        std::string result = text;
        // The genuine bytes go inside the given markup and the altered element takes their old
        // place. A plain text search would meet the genuine one first, while a reader would see
        // the altered one.
        result.replace(begin, end - begin, open + genuine + close + forged);
        return result;
    };
    std::string second = text;
    // Both copies are genuine, but two elements with the same id leave open which one was signed,
    // so the document is refused although neither was altered.
    second.insert(end, "<more>" + genuine + "</more>");
    std::string secondSignature = text;
    secondSignature.insert(secondSignature.find("<SignatureValue>"), "<SignatureValue>AAAA</SignatureValue>");
    std::string dtd = text;
    dtd.insert(dtd.find("<AuditTrail"), "<!DOCTYPE AuditTrail [<!ENTITY e \"x\">]>");

    // Each text comes with a short label that names the case in a failure message. The truncated
    // one loses three characters because the last is a line feed: the cut has to reach into the
    // root's end tag.
    const std::pair<std::string, std::string> cases[] = {
        {wrapped("<!--", "-->"), "comment"},
        {wrapped("<![CDATA[", "]]>"), "CDATA"},
        {wrapped("<?note ", "?>"), "processing instruction"},
        {second, "signed element twice"},
        {secondSignature, "two signatures"},
        {dtd, "document type declaration"},
        {text.substr(0, text.size() - 3), "truncated"},
    };
    for (const auto& [content, what] : cases) {
        EXPECT_EQ(CheckText(content, {device_.der}), SignatureCheck::kInvalid) << what;
    }
}

TEST_F(SignedXMLTest, LargeAndHostileFilesAreRefusedOrCheckedInOnePass)
{
    // A file above the cap is refused from its size alone (sparse: no disk used).
    const std::string big = dir_ / "big.xml";
    dir_.WriteFile("big.xml", "");
    // Growing the empty file this way gives it a size of 100 MiB without writing its content.
    ASSERT_EQ(::truncate(big.c_str(), 100L * 1024 * 1024), 0);
    EXPECT_EQ(SignedXMLVerifier(big, {device_.der}).Check(), SignatureCheck::kInvalid);
    EXPECT_TRUE(log_.Contains("XML file too large"));
    // The cap is an argument, here 100 bytes, and holds for text passed in directly as well as for
    // files.
    EXPECT_EQ(SignedXMLVerifier(dir_ / "export.xml", {device_.der}, 100).CheckText(Export(device_)),
              SignatureCheck::kInvalid);

    // Two megabytes of tag names without a "<": a backward search for the
    // start of every match would be quadratic here. One pass reaches the verdict.
    std::string hostile = Export(device_);
    // The noise holds the names the verifier looks for, with the quotes escaped, so that it is
    // plain text. It is inserted ahead of the signed element, hence the verdict remains valid.
    std::string noise;
    while (noise.size() < 2U * 1024 * 1024) {
        noise += "SignatureValue entries xml:id=&quot;SignatureContent&quot; ";
    }
    hostile.insert(hostile.find("<Instrument"), "<n>" + noise + "</n>");
    EXPECT_EQ(CheckText(hostile, {device_.der}), SignatureCheck::kValid);
}

// The exports carry an internal subset that declares the id attribute of their
// embedded stylesheet; nothing that fetches, expands or changes what a reader of
// the signed element sees passes.
TEST_F(SignedXMLTest, OnlyAnInternalSubsetWithoutEntitiesOrSignedDeclarationsIsAccepted)
{
    const std::string text = Export(device_);
    // Puts a document type in front of the root and, for the entity cases, a reference in place of
    // the instrument's text. Both lie outside the signed element, so a refusal comes from the
    // declaration and not from a broken signature.
    const auto with = [&text](const std::string& doctype, const std::string& instrument = "unit 7") {
        std::string result = text;
        result.replace(result.find("unit 7"), 6, instrument);
        result.insert(result.find("<AuditTrail"), doctype + "\n");
        return result;
    };
    const std::string stylesheet =
        "<?xml-stylesheet type=\"text/xsl\" href=\"#stylesheet\"?>\n"
        "<!DOCTYPE doc [<!ATTLIST xsl:stylesheet id ID #REQUIRED>]>";
    kesto::SignedDocumentView view;
    // An accepted instruction is listed by its content, the text between the target name and the
    // closing question mark. Without this entry the stylesheet instruction would be refused.
    view.stylesheetInstructions = {"type=\"text/xsl\" href=\"#stylesheet\""};
    EXPECT_EQ(SignedXMLVerifier(dir_ / "export.xml", {device_.der}, kesto::kDefaultSignedXMLMaxSize, view)
                  .CheckText(with(stylesheet)),
              SignatureCheck::kValid);
    // Comments, processing instructions and declarations without a default value pass, as long as
    // they concern elements outside the signed one.
    EXPECT_EQ(CheckText(with("<!DOCTYPE AuditTrail [<!-- ours --><!ELEMENT Instrument (#PCDATA)>"
                             "<!ATTLIST Instrument serial CDATA #IMPLIED><?note x?>]>"),
                        {device_.der}),
              SignatureCheck::kValid);

    // Nested entities in which each level refers ten times to the one below. Expanding l9 would
    // give a thousand million copies of "lol", about 3 GB from a few hundred bytes, so the
    // document must be refused before expansion.
    std::string laughs = "<!DOCTYPE AuditTrail [<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            laughs += "&l" + std::to_string(level - 1) + ";";
        }
        laughs += "\">";
    }
    laughs += "]>";
    // The refused declarations fall into three groups: those that load or expand something, those
    // that add attribute values absent from the bytes, and those that touch the signed element or
    // its children. The last case has two document types, which XML does not allow.
    const std::pair<std::string, std::string> refused[] = {
        {with("<!DOCTYPE AuditTrail SYSTEM \"http://127.0.0.1:9/audit.dtd\">"), "external subset"},
        {with("<!DOCTYPE AuditTrail PUBLIC \"-//x//audit\" \"file:///etc/hostname\" []>"), "public external subset"},
        {with("<!DOCTYPE AuditTrail [<!ENTITY host SYSTEM \"file:///etc/hostname\">]>", "&host;"),
         "external entity"},
        {with(laughs, "&l9;"), "entity bomb"},
        {with("<!DOCTYPE AuditTrail [<!ENTITY unit \"unit 7\">]>", "&unit;"), "internal entity"},
        {with("<!DOCTYPE AuditTrail [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>"), "parameter entity"},
        {with("<!DOCTYPE AuditTrail [%undeclared;]>"), "undeclared parameter entity"},
        {with("<!DOCTYPE AuditTrail [<!NOTATION png SYSTEM \"png\"><!ENTITY p SYSTEM \"p\" NDATA png>]>"),
         "unparsed entity"},
        {with("<!DOCTYPE AuditTrail [<!ATTLIST Instrument serial CDATA \"7\">]>"), "default attribute value"},
        {with("<!DOCTYPE AuditTrail [<!ATTLIST Instrument serial CDATA #FIXED \"7\">]>"), "fixed attribute value"},
        {with("<!DOCTYPE AuditTrail [<!ATTLIST entry user NMTOKENS #IMPLIED>]>"), "declared signed attribute"},
        {with("<!DOCTYPE AuditTrail [<!ELEMENT comment EMPTY>]>"), "declared signed element"},
        {with("<!DOCTYPE AuditTrail [<!ATTLIST entries count CDATA #IMPLIED>]>"), "declared signed root"},
        {with(stylesheet + "<!DOCTYPE doc []>"), "second document type"},
    };
    for (const auto& [content, what] : refused) {
        EXPECT_EQ(CheckText(content, {device_.der}), SignatureCheck::kInvalid) << what;
    }
}

// An export as a browser shows it: a stylesheet instruction and the embedded
// stylesheet outside the signed list, which the stylesheet renders row by row.
class SignedViewTest : public SignedXMLTest {
protected:
    // Used both to write the instruction and to list it as accepted, so the two cannot drift
    // apart.
    static constexpr const char* kInstruction = "type=\"text/xsl\" href=\"#stylesheet\"";
    // The path in for-each takes rows from any entries element in the document, signed or not.
    // That is why an unsigned list elsewhere would appear in the view and has to be refused.
    static constexpr const char* kStylesheet =
        "<xsl:stylesheet id=\"stylesheet\" version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
        "\t<xsl:template match=\"/\"><table><xsl:for-each select=\"//entries/entry\">"
        "<tr><td><xsl:value-of select=\"action\"/></td></tr></xsl:for-each></table></xsl:template>\n"
        "</xsl:stylesheet>";

    static std::string ViewExport(const KeyPair& keys, bool stylesheetInside = false)
    {
        SignedXMLExporter exporter;
        exporter.AddTopLevelText(std::string("<?xml-stylesheet ") + kInstruction +
                                 "?>\n<!DOCTYPE doc [<!ATTLIST xsl:stylesheet id ID #REQUIRED>]>\n");
        exporter.StartElement("AuditTrail");
        // The line feed is part of the stylesheet as it is accepted, so CheckView appends the same
        // one.
        exporter.AddStylesheet(std::string(kStylesheet) + "\n");
        // The edits below look for "<entries Timezone", so this attribute has to stay directly
        // behind the element name.
        exporter.StartElement("entries", kesto::kSignatureContentId, {{"Timezone", "UTC"}});
        for (const char* action : {"Sampling FAILED", "Sampling done"}) {
            exporter.StartElement("entry");
            exporter.AddElement("action", std::string(action));
            exporter.EndElement();
        }
        if (stylesheetInside) {
            // An HTML element with an xsl:version attribute is a stylesheet in its own right.
            // Inside the signed element it is covered by the signature, whereas the same construct
            // outside is among the refused cases.
            exporter.AddEmptyElement(
                "html", {{"xmlns:xsl", "http://www.w3.org/1999/XSL/Transform"}, {"xsl:version", "1.0"}});
        }
        exporter.EndElement();
        EXPECT_TRUE(exporter.Sign(kesto::kSignatureContentId, keys.secret, keys.der));
        exporter.EndElement();
        return exporter.GetDocument();
    }

    SignatureCheck CheckView(const std::string& text)
    {
        // Accepts exactly the one stylesheet and the one instruction that ViewExport writes. The
        // text is passed directly, so no file has to exist at the given path.
        kesto::SignedDocumentView view;
        view.stylesheets = {std::string(kStylesheet) + "\n"};
        view.stylesheetInstructions = {kInstruction};
        return SignedXMLVerifier(dir_ / "export.xml", {device_.der}, kesto::kDefaultSignedXMLMaxSize, view)
            .CheckText(text);
    }
};

TEST_F(SignedViewTest, AValidCheckMeansTheViewShowsOnlyWhatWasSigned)
{
    const std::string genuine = ViewExport(device_);
    EXPECT_EQ(CheckView(genuine), SignatureCheck::kValid);
    EXPECT_EQ(CheckView("\xEF\xBB\xBF" + genuine), SignatureCheck::kValid);  // saved by an editor with a BOM
    // A stylesheet inside the signed element is covered by the signature.
    EXPECT_EQ(CheckView(ViewExport(device_, true)), SignatureCheck::kValid);
    // Without the instrument's stylesheet among the accepted ones, no stylesheet passes.
    EXPECT_EQ(SignedXMLVerifier(dir_ / "export.xml", {device_.der}).CheckText(genuine), SignatureCheck::kInvalid);

    // A search text that is missing fails the test and returns the text unchanged, because replace
    // would throw on npos. The untouched export would then verify, so the case cannot pass by
    // accident.
    const auto edit = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const auto edited = [&](const std::string& from, const std::string& to) { return edit(genuine, from, to); };
    // Ends with the words it replaces, so the signed element keeps its bytes and merely gets an
    // unsigned list in front of it.
    const std::string forgedList =
        "<entries><entry><action>Sampling approved by QA</action></entry></entries>\n\t<entries Timezone";
    const std::string xsl = "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"";
    // None of these edits touches the signed bytes, so the signature alone would still match. What
    // must refuse them is the check of everything around the element: rows, stylesheets,
    // instructions, namespaces and ids.
    const std::pair<std::string, std::string> forgeries[] = {
        {edited("<entries Timezone", forgedList), "an unsigned list before the signed one"},
        {edited("\t<Signature", "<entry><action>approved</action></entry><Signature"), "an entry beside it"},
        {edited("\t<Signature", "<x><sampling/></x><Signature"), "a sampling deeper down"},
        {edited("//entries/entry\"", "//entries/entry[not(contains(., 'FAILED'))]\""), "rows hidden by the stylesheet"},
        {edited("<xsl:template match", "<xsl:template  match"), "one blank more in the stylesheet"},
        {edited("<entries Timezone", "<html xsl:version=\"1.0\" " + xsl + ">approved</html><entries Timezone"),
         "a literal stylesheet"},
        {edited("<entries Timezone", "<xsl:stylesheet id=\"s2\" " + xsl + "/><entries Timezone"),
         "a second stylesheet"},
        {edited("href=\"#stylesheet\"", "href=\"http://127.0.0.1:9/view.xsl\""), "an outside stylesheet"},
        {edited("<!DOCTYPE", "<?xml-stylesheet type=\"text/css\" href=\"#s\"?>\n<!DOCTYPE"), "a CSS instruction"},
        {edited("<AuditTrail>", "<AuditTrail xmlns=\"urn:hidden\">"), "the list moved into another namespace"},
        {edit(edited("<xsl:stylesheet", "<n xmlns:x=\"urn:x\"><xsl:stylesheet"), "</xsl:stylesheet>",
              "</xsl:stylesheet></n>"),
         "a namespace around the stylesheet"},
        {edited("<entries Timezone",
                "<n xmlns:x=\"http://www.w3.org/XML/1998/namespace\" x:id=\"SignatureContent\"/><entries Timezone"),
         "an id in the XML namespace under another prefix"},
        {edited("<AuditTrail>", "<AuditTrail><n xml:id=\"stylesheet\"/>"), "an element taking the stylesheet's id"},
        {edited("<entries Timezone", "<n xml:id=\" SignatureContent \"/><entries Timezone"), "a blank-padded id"},
        {edited("<entries Timezone", "<n xml:id=\"SignatureContent\t\"/><entries Timezone"), "a tab-padded id"},
        {edit(edited("#REQUIRED>", "#REQUIRED><!ATTLIST n ref ID #IMPLIED>"), "<entries Timezone",
              "<n ref=\"SignatureContent\"/><entries Timezone"),
         "an id the document type declares"},
    };
    for (const auto& [text, what] : forgeries) {
        log_.Clear();
        EXPECT_EQ(CheckView(text), SignatureCheck::kInvalid) << what;
        // The log must not claim success either, even though the signature by itself matches.
        EXPECT_FALSE(log_.Contains("Signature is valid.")) << what;
    }
}

// The root element is not signed, yet its name picks how a viewer shows the
// document: it must be the kind the signed list names, or, in documents
// signed before the list named it, the kind its rows show.
TEST_F(SignedXMLTest, TheRootElementMustBeTheKindTheSignatureVouchesFor)
{
    // extra: further attributes of the signed list; otherRow: a row of that
    // name after the others.
    const auto document = [this](const std::string& root, std::optional<std::string> kind, int rows,
                                 const std::string& row, const kesto::XMLAttributes& extra = {},
                                 const std::string& otherRow = "") {
        SignedXMLExporter exporter;
        exporter.StartElement(root);
        kesto::XMLAttributes attributes = {{"Timezone", "UTC"}};
        // The kind is an attribute of the signed list, so it is covered by the signature and can
        // vouch for the root name, which is not.
        if (kind) {
            attributes.push_back({kesto::kSignedKindAttribute, *kind});
        }
        attributes.insert(attributes.end(), extra.begin(), extra.end());
        exporter.StartElement("entries", kesto::kSignatureContentId, attributes);
        for (int i = 0; i < rows; ++i) {
            exporter.StartElement(row);
            exporter.AddElement("id", i);
            exporter.EndElement();
        }
        if (!otherRow.empty()) {
            exporter.StartElement(otherRow);
            exporter.EndElement();
        }
        exporter.EndElement();
        EXPECT_TRUE(exporter.Sign(kesto::kSignatureContentId, device_.secret, device_.der));
        exporter.EndElement();
        return exporter.GetDocument();
    };
    // Only the unsigned root element's name changes.
    const auto renamed = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find("<" + from + ">"), from.size() + 2, "<" + to + ">");
        text.replace(text.find("</" + from + ">"), from.size() + 3, "</" + to + ">");
        return text;
    };
    kesto::SignedDocumentView kinds;
    // Gives the row name that belongs to each known kind. It decides where the list names no kind,
    // and it limits which kinds are accepted.
    kinds.rowsByKind = {{"AuditTrail", "entry"}, {"Samplings", "sampling"}};
    const std::string trail = document("AuditTrail", "AuditTrail", 2, "entry");
    const std::string emptySamplings = document("Samplings", "Samplings", 0, "sampling");
    const std::string earlierTrail = document("AuditTrail", std::nullopt, 2, "entry");
    const std::string earlierSamplings = document("Samplings", std::nullopt, 1, "sampling");
    // withKinds tells whether the verifier gets the table of kinds. Without it a kind named by the
    // list must still equal the root name, so a renamed trail fails, but an unknown kind such as
    // Report passes. An earlier list without rows has nothing to vouch for its root and is
    // refused. A kind attribute under a foreign prefix counts neither for nor against the root.
    const struct {
        const char* name;
        std::string text;
        bool withKinds;
        SignatureCheck expected;
    } cases[] = {
        {"a trail", trail, true, SignatureCheck::kValid},
        {"an empty list of samplings", emptySamplings, true, SignatureCheck::kValid},
        {"a trail renamed", renamed(trail, "AuditTrail", "Samplings"), true, SignatureCheck::kInvalid},
        {"a trail renamed, kinds not asked for", renamed(trail, "AuditTrail", "Samplings"), false,
         SignatureCheck::kInvalid},
        {"empty samplings renamed", renamed(emptySamplings, "Samplings", "AuditTrail"), true,
         SignatureCheck::kInvalid},
        {"a trail of an earlier build", earlierTrail, true, SignatureCheck::kValid},
        {"samplings of an earlier build", earlierSamplings, true, SignatureCheck::kValid},
        {"a trail of an earlier build renamed", renamed(earlierTrail, "AuditTrail", "Samplings"), true,
         SignatureCheck::kInvalid},
        {"samplings of an earlier build renamed", renamed(earlierSamplings, "Samplings", "AuditTrail"), true,
         SignatureCheck::kInvalid},
        {"an empty list of an earlier build", document("Samplings", std::nullopt, 0, "sampling"), true,
         SignatureCheck::kInvalid},
        {"rows of another kind", document("AuditTrail", std::nullopt, 1, "sampling"), true, SignatureCheck::kInvalid},
        {"rows of two kinds", document("AuditTrail", std::nullopt, 2, "entry", {}, "sampling"), true,
         SignatureCheck::kInvalid},
        {"a kind in a foreign namespace", document("Samplings", std::nullopt, 1, "entry",
                                                   {{"xmlns:x", "urn:x"}, {"x:Kind", "Samplings"}}),
         true, SignatureCheck::kInvalid},
        {"a trail with a kind in a foreign namespace", document("AuditTrail", std::nullopt, 1, "entry",
                                                                {{"xmlns:x", "urn:x"}, {"x:Kind", "Samplings"}}),
         true, SignatureCheck::kValid},
        {"an unknown kind", document("Report", "Report", 1, "entry"), true, SignatureCheck::kInvalid},
        {"an unknown kind, kinds not asked for", document("Report", "Report", 1, "entry"), false,
         SignatureCheck::kValid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is empty because only CheckText is used, which works on the text it is given.
        const SignedXMLVerifier verifier("", {device_.raw}, kesto::kDefaultSignedXMLMaxSize,
                                         c.withKinds ? kinds : kesto::SignedDocumentView{});
        EXPECT_EQ(verifier.CheckText(c.text), c.expected);
    }
}

TEST(SignedXMLMarkupTest, MarkupTheParserWouldTakeQuadraticTimeOverIsRefusedBeforeParsing)
{
    // Makes one empty element with numbered attributes: for 2 and "b" it gives <a b0="v" b1="v"/>.
    // The numbers keep the names distinct, so the count is what gets a tag refused and not a
    // duplicate.
    const auto tag = [](int attributes, const std::string& name) {
        std::string result = "<a";
        for (int i = 0; i < attributes; ++i) {
            result += " " + name + std::to_string(i) + "=\"v\"";
        }
        return result + "/>";
    };
    const std::string inside = "<r>" + tag(64, "b") + "</r>";
    // Pairs of a markup and whether it is accepted. 64 attributes pass and 65 do not, with
    // namespace declarations counted alike. The length limit applies to tags and declarations: a
    // value of 8200 characters is refused, while 20000 characters of plain text pass. Quotes or
    // comments left open are refused as well.
    const std::pair<std::string, bool> cases[] = {
        {inside, true},
        {"<r>" + tag(65, "b") + "</r>", false},
        {"<r>" + tag(65, "xmlns:p") + "</r>", false},
        {"<r><a b='" + std::string(8200, 'x') + "'/></r>", false},
        {"<r><a b='never closed/></r>", false},
        {"<!DOCTYPE r [<!ATTLIST r b CDATA #IMPLIED>]><r>" + std::string(20000, 'x') + "</r>", true},
        {"<!DOCTYPE r [<!ATTLIST r b CDATA '" + std::string(8200, 'x') + "'>]><r/>", false},
        // Markup characters inside text, comments, CDATA and values are no tags.
        {"<r>a > b<!-- <a " + std::string(9000, '=') + " --><![CDATA[<" + std::string(9000, '=') +
             "]]><a b='>" + std::string(60, '=') + "'/><?pi <" + std::string(9000, '=') + "?></r>",
         true},
        {"\xEF\xBB\xBF<r/>", true},
        {"<r><!-- open", false},
    };
    for (const auto& [text, accepted] : cases) {
        // The check returns a reason for refusal, so an empty result means accepted. Messages show
        // the first 80 characters, as some cases are thousands long.
        EXPECT_EQ(!kesto::CheckSignedXMLMarkup(text).has_value(), accepted) << text.substr(0, 80);
    }
    // Declarations spread over many small tags are counted for the whole document.
    std::string spread = "<r>";
    // Each tag declares a single prefix and stays far below the limit per tag, so it is the total
    // of 257 that gets the document refused.
    for (int i = 0; i < 257; ++i) {
        spread += "<a xmlns:p=\"urn:" + std::to_string(i) + "\"/>";
    }
    EXPECT_TRUE(kesto::CheckSignedXMLMarkup(spread + "</r>").has_value());

    // A 2 MiB export with one hostile tag reaches a verdict without the parser.
    kesto::testing::LogCapture log;
    std::string hostile = "<AuditTrail>" + tag(60000, "xmlns:p") + "<entries Timezone=\"SignatureContent\"/></AuditTrail>";
    // The tag takes about one million characters, so this pads the text with blanks to 2 MiB and
    // cuts nothing off.
    hostile.resize(2U * 1024 * 1024, ' ');
    // Refused markup yields empty content, and the log line checked next shows that the number of
    // attributes was the reason.
    EXPECT_EQ(SignedXMLHelper::FromText(hostile).GetContent(), "");
    EXPECT_TRUE(log.Contains("attributes"));
}

TEST(Ed25519KeyTest, ReadsOnlyEd25519SubjectPublicKeyInfo)
{
    Binary key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The bytes run from 1 to 32, so a key read from a shifted position or in the wrong order
        // would not compare equal.
        key[i] = static_cast<std::uint8_t>(i + 1);
    }
    Binary der = kDerPrefix;
    der.insert(der.end(), key.begin(), key.end());
    EXPECT_EQ(kesto::GetEd25519PublicKeyFromDer(der), key);

    // BIT STRING of 32 bytes without the unused-bits byte.
    Binary bare{0x30, 0x29, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x20};
    bare.insert(bare.end(), key.begin(), key.end());
    EXPECT_EQ(kesto::GetEd25519PublicKeyFromDer(bare), key);

    // A P-256 key: id-ecPublicKey with the prime256v1 curve.
    Binary ec{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
              0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    // Fills up the 27 header bytes to 91, so that the input is refused for its algorithm and not
    // for a missing end.
    ec.resize(91, 0x11);
    EXPECT_FALSE(kesto::GetEd25519PublicKeyFromDer(ec).has_value());

    Binary truncated(der.begin(), der.end() - 1);
    Binary wrongLength = der;
    // The length in front of the key now claims 34 bytes where 33 follow, so a reader that
    // believed it would run past the end.
    wrongLength[11 - 1] = 0x22;
    Binary notSequence = der;
    notSequence[0] = 0x31;
    for (const Binary& bad : {truncated, wrongLength, notSequence, Binary{}, Binary{0x30}, Binary{0x30, 0x00}}) {
        EXPECT_FALSE(kesto::GetEd25519PublicKeyFromDer(bad).has_value());
    }

    // Arbitrary bytes never read outside the buffer (checked under the sanitizer build).
    std::mt19937 random(11);
    // The fixed seed makes the 2000 rounds repeatable. Each cuts or extends the valid key to
    // between 0 and 49 bytes and then overwrites up to three of them at random.
    for (int round = 0; round < 2000; ++round) {
        Binary noise = der;
        noise.resize(random() % 50);
        // The loop stops on an empty buffer, because the modulo below would divide by zero.
        for (int flips = 0; flips < 3 && !noise.empty(); ++flips) {
            noise[random() % noise.size()] = static_cast<std::uint8_t>(random());
        }
        const auto result = kesto::GetEd25519PublicKeyFromDer(noise);
        // Some rounds may still leave a readable key, so both outcomes are allowed; a key that is
        // returned must have its full 32 bytes.
        if (result) {
            EXPECT_EQ(result->size(), 32U);
        }
    }
}

// The two-pass signer gives the bytes of the one-pass signature for every
// message length around the hash's block sizes, however the message is cut,
// and refuses keys and call orders it cannot sign with.
TEST(Ed25519KeyTest, TwoPassSignatureIsTheOnePassSignature)
{
    const KeyPair keys;
    std::mt19937 random(5);
    // SHA-512 works in blocks of 128 bytes, and Ed25519 hashes 32 bytes ahead of the message in
    // the first pass and 64 in the second. A message of 64 bytes therefore fills a block exactly
    // in the second pass.
    for (const std::size_t size : {0, 1, 63, 64, 111, 112, 127, 128, 129, 1000, 70000}) {
        Binary message(size);
        for (auto& byte : message) {
            byte = static_cast<std::uint8_t>(random());
        }
        kesto::Ed25519TwoPassSigner signer(keys.secret);
        ASSERT_TRUE(signer.IsValid());
        // Cuts the message at a random place to show that the pieces do not matter. The empty
        // message is handled apart to avoid a modulo by zero, and a cut at 0 makes the first piece
        // empty.
        const std::size_t cut = size == 0 ? 0 : random() % size;
        // The signer needs the whole message twice, because the second hash includes a value
        // derived from the first. StartSecond marks the change and has to come between the passes.
        for (int pass = 1; pass <= 2; ++pass) {
            auto update = [&](const std::uint8_t* data, std::size_t n) {
                pass == 1 ? signer.UpdateFirst(data, n) : signer.UpdateSecond(data, n);
            };
            update(message.data(), cut);
            update(message.data() + cut, size - cut);
            if (pass == 1) {
                ASSERT_TRUE(signer.StartSecond());
            }
        }
        const auto twoPass = signer.Finish();
        Binary onePass(crypto_sign_BYTES);
        // Ed25519 uses no random number when signing, so the two results can be compared byte for
        // byte.
        crypto_sign_detached(onePass.data(), nullptr, message.data(), message.size(), keys.secret.data());
        EXPECT_EQ(twoPass, onePass) << size;
        EXPECT_EQ(kesto::SignEd25519(keys.secret, message.data(), message.size()), onePass) << size;
    }

    Binary mismatched = keys.secret;
    // In libsodium the second half of a secret key is the public key. Flipping one bit there keeps
    // the size right but breaks the pair, which a check of the length alone would miss.
    mismatched.back() ^= 1;
    for (const Binary& bad : {Binary(32), Binary(65), mismatched}) {
        kesto::Ed25519TwoPassSigner signer(bad);
        EXPECT_FALSE(signer.IsValid());
        // A signer with a refused key stays usable as an object: its calls report failure and
        // produce no signature.
        EXPECT_FALSE(signer.StartSecond());
        EXPECT_FALSE(signer.Finish());
    }
    kesto::Ed25519TwoPassSigner early(keys.secret);
    EXPECT_FALSE(early.Finish()) << "finished without a second pass";
}

// A document written to its file as it grows, and signed from there, is byte
// for byte the document built in memory: the signed element spans many pieces
// and starts and ends inside them.
TEST_F(SignedXMLTest, StreamedDocumentIsTheDocumentBuiltInMemory)
{
    // The same calls go to both exporters, so a difference in the result can only come from the
    // way the document is stored.
    const auto build = [this](SignedXMLExporter& writer) {
        writer.AddTopLevelText("<?xml-stylesheet type=\"text/xsl\" href=\"#stylesheet\"?>\n");
        writer.StartElement("AuditTrail");
        writer.AddStylesheet(std::string(5000, ' ') + "<style/>\n");
        writer.StartElement("entries", kesto::kSignatureContentId, {{"Timezone", "Europe/Zurich"}});
        for (int i = 0; i < 12000; ++i) {
            writer.StartElement("entry");
            writer.AddElement("id", i);
            // Brackets and ampersands bring escaping into the stream, and the varying number of
            // digits makes the entries differ in length, so they do not line up with any fixed
            // piece size. The largest product is about 95 million and fits an int.
            writer.AddElement("action", "entry <" + std::to_string(i * 7919) + "> & more");
            writer.EndElement();
        }
        writer.EndElement();
        EXPECT_TRUE(writer.Sign(kesto::kSignatureContentId, device_.secret, device_.der));
        writer.EndElement();
    };
    SignedXMLExporter inMemory;
    build(inMemory);
    const std::string expected = inMemory.GetDocument();
    // Makes sure the document is larger than 786432 bytes, so that it really is written in several
    // pieces.
    ASSERT_GT(expected.size(), 3U * 256 * 1024);

    const std::string path = dir_ / "streamed.xml";
    // The file must be new, as O_EXCL makes the call fail on an existing one. It is opened for
    // reading as well as writing because the document is signed from the file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    {
        // The streaming exporter needs the id and the secret key from the start, since it hashes
        // the signed element while writing it. The inner scope destroys the exporter before the
        // descriptor is closed.
        SignedXMLExporter streamed(fd, kesto::kSignatureContentId, device_.secret);
        build(streamed);
        // Flushing comes first, so that the remaining bytes are in the file before it is read
        // back.
        EXPECT_TRUE(streamed.Flush());
        EXPECT_EQ(streamed.Size(), expected.size());
        // The document lives in the file alone, so there is no text to return from memory.
        EXPECT_EQ(streamed.GetDocument(), "");
    }
    ::close(fd);
    EXPECT_EQ(dir_.ReadFile("streamed.xml"), expected);

    // Signed with another key than the one it was hashed with, or another id:
    // no signature, rather than one that does not verify.
    const int other = ::open((dir_ / "other.xml").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(other, 0);
    SignedXMLExporter streamed(other, kesto::kSignatureContentId, foreign_.secret);
    streamed.StartElement("root");
    streamed.StartElement("entries", kesto::kSignatureContentId);
    // A second element with an id sits inside the signed one. It is closed and could be signed by
    // an exporter in memory, but this one was set up for another id.
    streamed.StartElement("second", "OtherId");
    streamed.EndElement();
    streamed.EndElement();
    EXPECT_FALSE(streamed.Sign(kesto::kSignatureContentId, device_.secret, device_.der));
    EXPECT_FALSE(streamed.Sign("OtherId", foreign_.secret, foreign_.der));
    // The refused calls before this one do no harm: with the key and id given at the start,
    // signing still succeeds.
    EXPECT_TRUE(streamed.Sign(kesto::kSignatureContentId, foreign_.secret, foreign_.der));
    ::close(other);
}

}  // namespace
