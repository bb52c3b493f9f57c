// Showing a screen whose text did not change, against rasterising it the first
// time: the picture cache of the screen widget makes the first the cheap one.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gdkmm/wrap_init.h>
#include <giomm/init.h>

#include "korvan-logic/local_ui/PictureCache.h"

namespace {

std::string ProgressScreenText()
{
    static const std::string text = [] {
        Gio::init();
        Gdk::wrap_init();
        // Next to this file, or below the directory the benchmark runs in.
        const std::filesystem::path relative = std::filesystem::path("korvan-logic") / "resources" / "images" /
                                               "ProgressScreen.svg";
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

void BM_ScreenFirstRender(benchmark::State& state)
{
    const std::string svg = ProgressScreenText();
    for (auto _ : state) {
        korvan::local_ui::PictureCache cache(320, 214);
        benchmark::DoNotOptimize(cache.Get(svg));
    }
}
BENCHMARK(BM_ScreenFirstRender)->Unit(benchmark::kMicrosecond);

void BM_ScreenShownAgainUnchanged(benchmark::State& state)
{
    const std::string svg = ProgressScreenText();
    korvan::local_ui::PictureCache cache(320, 214);
    cache.Get(svg);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.Get(svg));
    }
}
BENCHMARK(BM_ScreenShownAgainUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
