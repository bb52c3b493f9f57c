#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "kesto-utils/SignedXMLExporter.h"

namespace {

// An audit-trail export of a full instrument: 100 000 entries written, closed,
// signed, and the finished document taken out.
void BM_SignedXmlExport(benchmark::State& state)
{
    const auto entries = static_cast<int>(state.range(0));
    if (sodium_init() < 0) {
        state.SkipWithError("crypto library unavailable");
        return;
    }
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    // DER SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte header, then the key.
    constexpr std::uint8_t kDerHeader[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    kesto::Binary der(sizeof(kDerHeader) + publicKey.size());
    std::copy(std::begin(kDerHeader), std::end(kDerHeader), der.begin());
    std::copy(publicKey.begin(), publicKey.end(), der.begin() + sizeof(kDerHeader));

    std::size_t size = 0;
    for (auto _ : state) {
        kesto::SignedXMLExporter exporter;
        exporter.StartElement("AuditTrail", {{"version", "2"}});
        exporter.StartElement("entries", kesto::kSignatureContentId);
        for (int i = 0; i < entries; ++i) {
            exporter.StartElement("entry", {{"user", "operator"}});
            exporter.AddElement("id", i);
            exporter.AddElement("time", std::string("2024-05-17 10:42:07"));
            exporter.AddElement("event", std::string("Sampling finished: 1000 l at 100 l/min <ok>"));
            exporter.AddElement("flow", 99.87F, 2);
            exporter.EndElement();
        }
        exporter.EndElement();
        if (!exporter.Sign(kesto::kSignatureContentId, secretKey, der)) {
            state.SkipWithError("Sign failed");
            return;
        }
        exporter.EndElement();
        const std::string document = exporter.GetDocument();
        size = document.size();
        benchmark::DoNotOptimize(document.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(BM_SignedXmlExport)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
