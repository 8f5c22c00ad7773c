// The pages look up every label on every drawn frame: GetText must stay a cheap lookup.
#include <benchmark/benchmark.h>

#include "core/json.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"

static void BM_GetText(benchmark::State& state) {
    SetLanguage(static_cast<int>(state.range(0)));
    TextId id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetText(id).size());
        id = id % 345 + 1;
    }
}
BENCHMARK(BM_GetText)->Arg(1)->Arg(2);

static void BM_SettingsImageDump(benchmark::State& state) {
    UI_Run_State s;
    for (int i = 0; i < 20; ++i) s.hmd_history.push_back("VO2E" + std::to_string(i));
    for (auto _ : state) benchmark::DoNotOptimize(SettingsImage(s).dump().size());
}
BENCHMARK(BM_SettingsImageDump);
