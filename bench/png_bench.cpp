// Start-up decodes every preloaded image once: the decoder should stay near zlib's own speed.
#include <benchmark/benchmark.h>

#include "tests/support/png_builder.h"
#include "ui/png_decoder.h"

static testsupport::Bytes Picture(std::uint32_t size, bool interlace, int color_type) {
    testsupport::PngRecipe s;
    s.width = s.height = size;
    s.color_type = color_type;
    s.depth = 8;
    s.interlace = interlace;
    // Smooth gradients with a little texture, as logos and icons have.
    s.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return ((x * (c + 1) + y * 2) / 3 + ((x * 7 + y * 13) % 5)) & 255u;
    };
    return testsupport::BuildPng(s);
}

static void BM_PngDecode(benchmark::State& state) {
    const auto png = Picture(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0,
                             static_cast<int>(state.range(2)));
    PngDecoder decoder;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        decoder.decode(out, png.data(), png.size(), true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * state.range(0) *
                            4);
}
BENCHMARK(BM_PngDecode)
    ->ArgNames({"side", "interlace", "type"})
    ->Args({64, 0, 6})
    ->Args({512, 0, 6})
    ->Args({512, 1, 6})
    ->Args({512, 0, 2});
