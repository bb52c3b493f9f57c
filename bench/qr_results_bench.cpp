// The result screen's QR code of a typical run: the size of its sampling XML,
// and encoding plus path building plus rasterising the screen against
// encoding alone; beside it the earlier drawing (a square per dark module,
// smoothed edges) in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gdkmm/wrap_init.h>
#include <giomm/init.h>
#include <glib.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/PictureCache.h"
#include "korvan-logic/local_ui/ScreenText.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Settings.h"

namespace {

using Qr = korvan::core::AppStateShowQRResults;
using namespace std::chrono_literals;

// A run as operators make them: three scanned barcodes, a named user, a label
// and an SQS run of three cycles.
struct TypicalRun {
    // The order matters: parameters and barcodes go into the record first, then the run is played
    // through, and the summary is taken from the finished record last.
    TypicalRun()
    {
        record.SetParameters(60s, 1000.0F, std::make_shared<korvan::gas::CalibrationPoint>("STANDARD", 100.0F), 600s,
                             3);
        record.SetPlateBarcode("TSA-2026-11-0042-0815");
        record.SetLidBarcode("LID-S1-000734");
        record.SetLocationBarcode("BUILDING 4 / CLEAN ROOM B / GRADE A / POINT 17");
        record.Start();
        // Start and two Continue calls walk through the three cycles set above; another cycle
        // count needs another number of Continue calls before Success.
        record.Continue();
        record.Continue();
        record.Success();
        // Held by pointer because it can be built only once the record is complete, after the
        // members have been initialised.
        summary = std::make_unique<korvan::SamplingSummary>(record, "KV50-2026-001234", "Filling line 3",
                                                             kesto::UserName{"Maria-Theresia", "Oberhuber-Lindqvist"},
                                                             "moberhuber", "Europe/Vienna",
                                                             kesto::UserType::kOperator);
    }
    // Has to stay above settings: members are initialised in the order of their declaration, and
    // settings takes the loop.
    std::shared_ptr<kesto::glib::Mainloop> loop = std::make_shared<kesto::glib::Mainloop>();
    // Makes a new JsonFile at each call, so the four files given to settings are separate objects.
    std::shared_ptr<kesto::JsonFile> File() { return std::make_shared<kesto::JsonFile>(nullptr); }
    korvan::Settings settings{loop, File(), File(), File(), File(),
                              std::make_shared<korvan::report::RecordingAudittrailWriter>(), nullptr};
    korvan::WritableSamplingStatus record;
    std::unique_ptr<korvan::SamplingSummary> summary;
};

TypicalRun& Run()
{
    // Built at the first call and shared by all benchmarks of the process, so each works on the
    // same run. The first caller pays for building it.
    static TypicalRun run;
    return run;
}

std::string TypicalXml()
{
    // Exported once and then copied out, so benchmarks that fetch it before their loop do not time
    // the export.
    static const std::string xml = korvan::ExportSamplingSummaryToXmlString(*Run().summary, Run().settings);
    return xml;
}

std::string QrScreenText()
{
    static const std::string text = [] {
        // The rendering benchmarks fetch this text before they make a PictureCache, so Gio and Gdk
        // are initialised by then, and only once.
        Gio::init();
        Gdk::wrap_init();
        const std::filesystem::path relative =
            std::filesystem::path("korvan-logic") / "resources" / "images" / "QRCodeScreen.svg";
        // Two steps up from this source file is the root of the source tree. Where that tree is
        // not present at run time, the path is taken relative to the working directory instead.
        std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() / relative;
        if (!std::filesystem::exists(path)) {
            path = relative;
        }
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }();
    return text;
}

// The state's choice: MEDIUM, or LOW when that is too wide.
Qr::QrModules Encode(const std::string& xml)
{
    auto code = Qr::EncodeText(xml, Qr::QrLevel::Medium);
    // Two cases lead to LOW: no code at all, or one wider than kMaxModules. LOW spends less on
    // error correction, so the same text needs no more modules. Its width is not compared again
    // here.
    if (!code || code->size > Qr::kMaxModules) {
        code = Qr::EncodeText(xml, Qr::QrLevel::Low);
    }
    // When LOW gives no code either, the caller gets a default-constructed QrModules instead of an
    // exception.
    return code.value_or(Qr::QrModules{});
}

void BM_QrEncodeOnly(benchmark::State& state)
{
    const std::string xml = TypicalXml();
    int modules = 0;
    for (auto _ : state) {
        const Qr::QrModules code = Encode(xml);
        // The text is the same in each pass, so the last width stands for all of them.
        modules = code.size;
        benchmark::DoNotOptimize(code.dark.size());
    }
    state.counters["xml_bytes"] = static_cast<double>(xml.size());
    state.counters["modules"] = modules;
}
BENCHMARK(BM_QrEncodeOnly)->Unit(benchmark::kMicrosecond);

void BM_QrEncodePathAndRender(benchmark::State& state)
{
    const std::string xml = TypicalXml();
    const std::string screen = QrScreenText();
    std::size_t pathBytes = 0;
    for (auto _ : state) {
        const Qr::QrModules code = Encode(xml);
        const std::string path = Qr::BuildQrCodePath(0, code);
        const korvan::local_ui::QrPlacement placement = korvan::local_ui::PlaceQrCode(code.size, Qr::kMargin);
        // One number serves both axes, written as a pair "s,s", so the modules stay square; the
        // position is written the same way.
        const std::string scale = std::to_string(placement.scale);
        const std::string position = std::to_string(placement.position);
        const std::string svg = korvan::local_ui::ExpandPlaceholders(
            screen, {{"QRCode", path}, {"scale", scale + "," + scale}, {"position", position + "," + position},
                     {"button", "OK"}});
        // A new cache each time: the screen is rasterised, not taken from a cache.
        korvan::local_ui::PictureCache cache(320, 240);
        benchmark::DoNotOptimize(cache.Get(svg));
        pathBytes = path.size();
    }
    // To be read beside the path_bytes of the square-per-module benchmark, which encodes the same
    // text.
    state.counters["path_bytes"] = static_cast<double>(pathBytes);
}
BENCHMARK(BM_QrEncodePathAndRender)->Unit(benchmark::kMicrosecond);

// The earlier drawing: one square per dark module, edges smoothed.
std::string SquarePerModulePath(const Qr::QrModules& code)
{
    std::string path;
    for (int y = 0; y < code.size; ++y) {
        for (int x = 0; x < code.size; ++x) {
            if (code.IsDark(x, y)) {
                // Each dark module becomes a closed subpath of its own, row by row: dark modules
                // at 0,0 and 2,0 give "M0,0h1v1h-1z M2,0h1v1h-1z". Neighbours are not joined, so
                // the text grows with the number of dark modules.
                path += (path.empty() ? "M" : " M") + std::to_string(x) + "," + std::to_string(y) + "h1v1h-1z";
            }
        }
    }
    return path;
}

void BM_QrEncodePathAndRenderSquarePerModule(benchmark::State& state)
{
    const std::string xml = TypicalXml();
    std::string screen = QrScreenText();
    // The leading space belongs to the searched text, so the attribute goes without leaving a gap
    // in its tag. A screen without the attribute is used as it is.
    const std::string crisp = " shape-rendering=\"crispEdges\"";
    if (const auto at = screen.find(crisp); at != std::string::npos) {
        screen.erase(at, crisp.size());
    }
    std::size_t pathBytes = 0;
    for (auto _ : state) {
        const Qr::QrModules code = Encode(xml);
        const std::string path = SquarePerModulePath(code);
        const korvan::local_ui::QrPlacement placement = korvan::local_ui::PlaceQrCode(code.size, Qr::kMargin);
        const std::string scale = std::to_string(placement.scale);
        const std::string position = std::to_string(placement.position);
        const std::string svg = korvan::local_ui::ExpandPlaceholders(
            screen, {{"QRCode", path}, {"scale", scale + "," + scale}, {"position", position + "," + position},
                     {"button", "OK"}});
        // Same size and again a new cache per pass, as in BM_QrEncodePathAndRender, so the two
        // differ only in the path and the edge setting.
        korvan::local_ui::PictureCache cache(320, 240);
        benchmark::DoNotOptimize(cache.Get(svg));
        pathBytes = path.size();
    }
    state.counters["path_bytes"] = static_cast<double>(pathBytes);
}
BENCHMARK(BM_QrEncodePathAndRenderSquarePerModule)->Unit(benchmark::kMicrosecond);

// The turns from OK on the plate reminder to the result screen: the archive's
// commit of the run to a real trail, then the document, the code and the
// screen's picture. Before, both were one turn with the square per module;
// now they are two, the longest of which is held against an idle loop turn.
void BM_ResultScreenTurns(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    // mkdtemp writes the final name into the string's own buffer, so pattern itself holds the
    // directory afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    auto store = std::make_unique<korvan::report::ReportStore>(dir + "/korvan-report.sqlite");
    const std::string screen = QrScreenText();
    std::string oldScreen = screen;
    const std::string crisp = " shape-rendering=\"crispEdges\"";
    if (const auto at = oldScreen.find(crisp); at != std::string::npos) {
        oldScreen.erase(at, crisp.size());
    }
    // Does all the work of the picture turn, including a fresh XML export rather than the copy
    // kept by TypicalXml. The flag selects the path alone, so the caller has to pass the matching
    // screen text: screen with false, oldScreen with true.
    const auto show = [&](const std::string& svg, bool squares) {
        const std::string xml = korvan::ExportSamplingSummaryToXmlString(*Run().summary, Run().settings);
        const Qr::QrModules code = Encode(xml);
        const std::string path = squares ? SquarePerModulePath(code) : Qr::BuildQrCodePath(0, code);
        const korvan::local_ui::QrPlacement placement = korvan::local_ui::PlaceQrCode(code.size, Qr::kMargin);
        const std::string scale = std::to_string(placement.scale);
        const std::string position = std::to_string(placement.position);
        korvan::local_ui::PictureCache cache(320, 240);
        benchmark::DoNotOptimize(cache.Get(korvan::local_ui::ExpandPlaceholders(
            svg, {{"QRCode", path}, {"scale", scale + "," + scale}, {"position", position + "," + position},
                  {"button", "OK"}})));
    };
    double archive = 0;
    double picture = 0;
    double before = 0;
    double longest = 0;
    double idle = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // Each pass hands the same summary to the store twice, here and in the combined turn
        // below, so that both ways of splitting the work include a commit.
        store->AddSampling(*Run().summary);
        const double archiveTurn = ms(start);
        start = Clock::now();
        show(screen, false);
        const double pictureTurn = ms(start);
        start = Clock::now();
        store->AddSampling(*Run().summary);
        show(oldScreen, true);
        before += ms(start);
        archive += archiveTurn;
        picture += pictureTurn;
        // The worst single turn of all passes, not a mean: turns of 4 ms and 30 ms leave 30. The
        // combined turn is left out, as it is the figure to compare with.
        longest = std::max({longest, archiveTurn, pictureTurn});
        // Queued before the clock starts, so only the loop turn is timed. The callback removes its
        // source, so none pile up over the passes, and FALSE below keeps the turn from blocking.
        const guint source = g_idle_add([](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        start = Clock::now();
        g_main_context_iteration(nullptr, FALSE);
        idle += ms(start);
        static_cast<void>(source);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["archive_turn_ms"] = archive / n;
    state.counters["picture_turn_ms"] = picture / n;
    state.counters["one_turn_before_ms"] = before / n;
    state.counters["longest_turn_ms"] = longest;
    // The sums are in milliseconds, hence the factor: 0.06 ms over 30 passes is 0.002 ms, shown as
    // 2 us. The ratio below divides milliseconds by milliseconds and needs none.
    state.counters["idle_turn_us"] = 1e3 * idle / n;
    state.counters["longest_per_idle_turn"] = longest / (idle / n);
    // The store is destroyed before its directory is deleted. The error_code overload keeps a
    // failed removal from throwing.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
// The count is fixed, so the means and the maximum rest on 30 passes in every run. The library's
// own time per pass covers both ways and the idle turn together; the counters hold the separate
// figures.
BENCHMARK(BM_ResultScreenTurns)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
