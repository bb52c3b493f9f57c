/*
 * Times both ends of a signed audit trail: building and signing the document, and checking one.
 * Each benchmark makes a new Ed25519 key pair with libsodium and puts the public key into DER
 * form, which goes to the exporter with the signature and to the verifier as its key. The export
 * benchmark times the whole life of an exporter, while the check prepares its text beforehand and
 * times only CheckText. In both, the signed element is closed before Sign and the root element
 * after it.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/SignedXMLExporter.h"
#include "kesto-utils/SignedXMLVerifier.h"

namespace {

// An audit-trail export of a full instrument: 100 000 entries written, closed,
// signed, and the finished document taken out.
void BM_SignedXmlExport(benchmark::State& state)
{
    const auto entries = static_cast<int>(state.range(0));
    // sodium_init gives 0 the first time and 1 when already initialised, so only a negative result
    // is a failure; the library may call this function several times.
    if (sodium_init() < 0) {
        state.SkipWithError("crypto library unavailable");
        return;
    }
    // crypto_sign_keypair gets no lengths and writes the full size of both keys, so the buffers
    // must be allocated at these sizes.
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    // DER SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte header, then the key.
    constexpr std::uint8_t kDerHeader[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    // 12 header bytes and 32 key bytes make 44.
    kesto::Binary der(sizeof(kDerHeader) + publicKey.size());
    std::copy(std::begin(kDerHeader), std::end(kDerHeader), der.begin());
    std::copy(publicKey.begin(), publicKey.end(), der.begin() + sizeof(kDerHeader));

    std::size_t size = 0;
    for (auto _ : state) {
        // A new exporter for each iteration, as a signed and closed document is not continued; its
        // construction and destruction are timed too.
        kesto::SignedXMLExporter exporter;
        exporter.StartElement("AuditTrail", {{"version", "2"}});
        // This id marks the content to be signed; Sign below must be given the same one.
        exporter.StartElement("entries", kesto::kSignatureContentId);
        for (int i = 0; i < entries; ++i) {
            exporter.StartElement("entry", {{"user", "operator"}});
            exporter.AddElement("id", i);
            exporter.AddElement("time", std::string("2024-05-17 10:42:07"));
            // The angle brackets cannot stand raw in XML text, so this entry also makes the
            // exporter handle markup characters.
            exporter.AddElement("event", std::string("Sampling finished: 1000 l at 100 l/min <ok>"));
            exporter.AddElement("flow", 99.87F, 2);
            exporter.EndElement();
        }
        exporter.EndElement();
        // Called when entries is complete but AuditTrail is still open.
        if (!exporter.Sign(kesto::kSignatureContentId, secretKey, der)) {
            state.SkipWithError("Sign failed");
            return;
        }
        exporter.EndElement();
        const std::string document = exporter.GetDocument();
        size = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    // The length of the last document, not a sum over the iterations.
    state.counters["bytes"] = static_cast<double>(size);
    // Counts entries, so the reported rate is entries per second and not documents per second.
    state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(BM_SignedXmlExport)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The check of an uploaded export of a given size: a genuine signed audit
// trail with its stylesheet, or a hostile file of the same size that is one
// start tag with many attributes or many namespace declarations (markup the
// XML parser takes time quadratic in before any callback could stop it).
// Arguments: size in MiB; 0 genuine, 1 attributes, 2 namespace declarations.
void BM_SignedXmlCheck(benchmark::State& state)
{
    // Widened before multiplying, so the product is computed in size_t: 2 MiB gives 2097152 bytes.
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    const auto kind = state.range(1);
    if (sodium_init() < 0) {
        state.SkipWithError("crypto library unavailable");
        return;
    }
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    constexpr std::uint8_t kDerHeader[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    kesto::Binary der(std::begin(kDerHeader), std::end(kDerHeader));
    der.insert(der.end(), publicKey.begin(), publicKey.end());
    // The one string goes both into the document and into the view given to the verifier, so the
    // two stay identical.
    const std::string stylesheet =
        "<xsl:stylesheet id=\"stylesheet\" version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
        "\t<xsl:template match=\"/\"><table><xsl:for-each select=\"//entries/entry\">"
        "<tr><td><xsl:value-of select=\"action\"/></td></tr></xsl:for-each></table></xsl:template>\n"
        "</xsl:stylesheet>\n";
    kesto::SignedDocumentView view;
    view.stylesheets = {stylesheet};
    // Must stay the same as the text of the xml-stylesheet instruction written at the top of the
    // genuine document.
    view.stylesheetInstructions = {"type=\"text/xsl\" href=\"#stylesheet\""};

    std::string text;
    if (kind == 0) {
        kesto::SignedXMLExporter exporter;
        // The href points at the stylesheet by its id. The DOCTYPE declares that attribute as an
        // ID, which is what lets a fragment find the element.
        exporter.AddTopLevelText("<?xml-stylesheet type=\"text/xsl\" href=\"#stylesheet\"?>\n"
                                 "<!DOCTYPE doc [<!ATTLIST xsl:stylesheet id ID #REQUIRED>]>\n");
        exporter.StartElement("AuditTrail");
        exporter.AddStylesheet(stylesheet);
        exporter.StartElement("entries", kesto::kSignatureContentId, {{"Timezone", "Europe/Berlin"}});
        // About 230 bytes an entry; the signature block adds a few hundred.
        for (std::size_t i = 0; i < size / 230; ++i) {
            // With 2 MiB asked for, 2097152 / 230 gives 9118 entries; the real size is reported in
            // the MiB counter.
            exporter.StartElement("entry");
            exporter.AddElement("time", std::string("2024-05-17 10:42:07"));
            exporter.AddElement("timezone", std::string("Europe/Berlin"));
            exporter.AddElement("category", std::string("Sampling"));
            exporter.AddElement("username", std::string("N/A"));
            exporter.AddElement("uniquename", std::string("N/A"));
            exporter.AddElement("userrole", std::string("Operator"));
            exporter.AddElement("action", std::string("Sampling finished"));
            exporter.EndElement();
        }
        exporter.EndElement();
        if (!exporter.Sign(kesto::kSignatureContentId, secretKey, der)) {
            state.SkipWithError("Sign failed");
            return;
        }
        exporter.EndElement();
        text = exporter.GetDocument();
    } else {
        // Leaves the start tag of entries open for the loop to fill. The number makes each name
        // distinct (a0, a1 or p0, p1), since a repeated attribute would already be a
        // well-formedness error. Stopping 64 bytes short leaves room for the last piece and the
        // closing tags, so the text stays below the size asked for.
        text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AuditTrail><entries xml:id=\"SignatureContent\"";
        for (std::size_t i = 0; text.size() < size - 64; ++i) {
            text += (kind == 1 ? " a" : " xmlns:p") + std::to_string(i) + (kind == 1 ? "=\"v\"" : "=\"urn:x\"");
        }
        text += "/></AuditTrail>\n";
    }
    // Logging is off before the timed loop, so messages written during a check do not add to its
    // time.
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
    const kesto::SignedXMLVerifier verifier("", {der}, kesto::kDefaultSignedXMLMaxSize, view);
    // Starts as kInvalid, so only a check that really answered kValid can pass the genuine case.
    kesto::SignatureCheck result = kesto::SignatureCheck::kInvalid;
    for (auto _ : state) {
        result = verifier.CheckText(text);
        benchmark::DoNotOptimize(result);
    }
    // The genuine text has to end as kValid and the other two kinds as anything else: kind 1 with
    // kValid compares false with true and is reported. Only the last iteration's result is looked
    // at.
    if ((kind == 0) != (result == kesto::SignatureCheck::kValid)) {
        state.SkipWithError(kind == 0 ? "the genuine file did not check valid" : "the hostile file was not refused");
    }
    state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Two sizes by three kinds give six runs. From 2 to 20 MiB a linear check takes about ten times as
// long, a quadratic one about a hundred times.
BENCHMARK(BM_SignedXmlCheck)
    ->ArgsProduct({{2, 20}, {0, 1, 2}})
    ->ArgNames({"MiB", "hostile"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
