// Every benchmark runs under the program's own start-up settings (allocator
// thresholds, arenas): a figure taken under other settings would not be the
// program's figure.
#include <benchmark/benchmark.h>

#include "korvan-logic/Startup.h"

int main(int argc, char** argv)
{
    korvan::ApplyProcessSettings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
