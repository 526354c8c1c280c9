// The pixel operations alone, beside a memcpy of the same buffer, on generated images.
//
//   build/bench/bench/halofix_ops_bench [--benchmark_filter=...]
#include "pixel_ops.h"
#include "smooth_fill.h"
#include "test_images.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

const char* const kinds[] = {"atlas", "photo", "sparse"};

// Images are large, so each is made once and shared by the benchmarks that use it.
const Pixels& cached_image(const std::string& kind, int size) {
    static std::map<std::pair<std::string, int>, Pixels> cache;
    auto [entry, added] = cache.try_emplace({kind, size});
    if (added) {
        entry->second = make_image(kind, size, size, 1);
    }
    return entry->second;
}

template <typename Operation>
void run_in_place(benchmark::State& state, Operation operation) {
    const std::string kind = kinds[state.range(0)];
    const int size = static_cast<int>(state.range(1));
    Pixels pixels = cached_image(kind, size);
    for (auto _ : state) {
        operation(pixels.data(), size);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
    state.SetLabel(kind);
}

// memcpy of the same number of bytes: the floor that any pass over the image pays. The
// destination is touched before timing, as the operations' buffer is.
void BM_memcpy(benchmark::State& state) {
    const std::string kind = kinds[state.range(0)];
    const int size = static_cast<int>(state.range(1));
    const Pixels& pixels = cached_image(kind, size);
    Pixels copy(pixels.size(), 1);
    for (auto _ : state) {
        std::memcpy(copy.data(), pixels.data(), pixels.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
    state.SetLabel(kind);
}

// Every operation gives the same result when run again on its own output and does the
// same work, so the buffer need not be restored between iterations.
void BM_dilate(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) { dilate_colors(pixels, size, size); });
}

void BM_dilate_radius_all(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) { dilate_colors_repeated(pixels, size, size, all_passes); });
}

void BM_dilate_radius_8(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) { dilate_colors_repeated(pixels, size, size, 8); });
}

void BM_dilate_smooth(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) {
        dilate_colors_smooth(pixels, size, size, static_cast<std::size_t>(size) * 4, all_passes);
    });
}

void BM_dilate_smooth_radius_8(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) {
        dilate_colors_smooth(pixels, size, size, static_cast<std::size_t>(size) * 4, 8);
    });
}

void BM_premultiply(benchmark::State& state) {
    run_in_place(state, [](std::uint8_t* pixels, int size) { premultiply_alpha(pixels, size, size); });
}

// A 16384² atlas is 1 GB, held twice while it is measured (the original and the copy
// worked on), beside the smaller images: run it only where memory is ample.
bool memory_allows_16k() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 && static_cast<double>(pages) * static_cast<double>(page_size) >= 8e9;
}

void image_arguments(benchmark::internal::Benchmark* benchmark) {
    for (int kind = 0; kind < 3; ++kind) {
        for (const int size : {256, 1024, 4096, 8192}) {
            benchmark->Args({kind, size});
        }
    }
    if (memory_allows_16k()) {
        benchmark->Args({0, 16384});  // the atlas only: the largest size the tool accepts
    }
    benchmark->ArgNames({"image", "size"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_memcpy)->Apply(image_arguments);
BENCHMARK(BM_dilate)->Apply(image_arguments);
BENCHMARK(BM_dilate_radius_all)->Apply(image_arguments);
BENCHMARK(BM_dilate_radius_8)->Apply(image_arguments);
BENCHMARK(BM_dilate_smooth)->Apply(image_arguments);
BENCHMARK(BM_dilate_smooth_radius_8)->Apply(image_arguments);
BENCHMARK(BM_premultiply)->Apply(image_arguments);

}  // namespace

BENCHMARK_MAIN();
