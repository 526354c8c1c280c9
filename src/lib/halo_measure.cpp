#include "halo_measure.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// Sums kept for every window: alpha, R, G and B premultiplied by alpha (original), and R,
// G and B as they are (result).
constexpr std::size_t sums = 7;
constexpr int largest_scale = halo_scales.back();

struct Accumulated {
    double weighted_error = 0;
    double weight = 0;
};

}  // namespace

HaloError measure_halo(const std::uint8_t* original, std::size_t original_stride, const std::uint8_t* result,
                       std::size_t result_stride, int width, int height) {
    // Summed-area tables make every window a few lookups. Only the last largest_scale + 1
    // rows of the table are kept, in a ring, so memory stays a few rows whatever the size;
    // 64-bit sums cannot overflow for any image halofix accepts.
    const std::size_t columns = static_cast<std::size_t>(width) + 1;
    constexpr std::size_t ring_rows = largest_scale + 1;
    std::vector<std::int64_t> ring(ring_rows * columns * sums, 0);
    const auto table_row = [&](int row) { return ring.data() + static_cast<std::size_t>(row) % ring_rows * columns * sums; };

    std::array<Accumulated, 4> every_offset{};
    std::array<Accumulated, 4> aligned{};
    std::int64_t row_sum[sums];
    for (int y = 0; y < height; ++y) {
        // Table row y + 1: sums over rows 0 to y, columns 0 to x - 1.
        const std::int64_t* above = table_row(y);
        std::int64_t* row = table_row(y + 1);
        for (std::size_t k = 0; k < sums; ++k) {
            row_sum[k] = 0;
            row[k] = 0;
        }
        const std::uint8_t* original_row = original + static_cast<std::size_t>(y) * original_stride;
        const std::uint8_t* result_row = result + static_cast<std::size_t>(y) * result_stride;
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const std::uint8_t* in = original_row + x * 4;
            const std::uint8_t* out = result_row + x * 4;
            const std::int64_t alpha = in[3];
            const std::int64_t values[sums] = {alpha, alpha * in[0], alpha * in[1], alpha * in[2], out[0], out[1], out[2]};
            for (std::size_t k = 0; k < sums; ++k) {
                row_sum[k] += values[k];
                row[(x + 1) * sums + k] = above[(x + 1) * sums + k] + row_sum[k];
            }
        }
        // Every window whose bottom row is y.
        for (std::size_t scale_index = 0; scale_index < halo_scales.size(); ++scale_index) {
            const int s = halo_scales[scale_index];
            if (y + 1 < s || width < s) {
                continue;
            }
            const int top = y + 1 - s;
            const std::int64_t* upper = table_row(top);
            const double area = static_cast<double>(s) * s;
            for (int x0 = 0; x0 + s <= width; ++x0) {
                const std::size_t left = static_cast<std::size_t>(x0) * sums;
                const std::size_t right = static_cast<std::size_t>(x0 + s) * sums;
                std::int64_t window[sums];
                for (std::size_t k = 0; k < sums; ++k) {
                    window[k] = row[right + k] - row[left + k] - upper[right + k] + upper[left + k];
                }
                const double alpha = static_cast<double>(window[0]) / (255.0 * area);
                if (!(alpha > 0.02 && alpha < 0.98)) {
                    continue;
                }
                double error = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    const double truth = static_cast<double>(window[1 + c]) / static_cast<double>(window[0]);
                    error += std::fabs(truth - static_cast<double>(window[4 + c]) / area);
                }
                error /= 3;
                every_offset[scale_index].weighted_error += alpha * error;
                every_offset[scale_index].weight += alpha;
                if (x0 % s == 0 && top % s == 0) {
                    aligned[scale_index].weighted_error += alpha * error;
                    aligned[scale_index].weight += alpha;
                }
            }
        }
    }

    HaloError measured;
    for (std::size_t i = 0; i < halo_scales.size(); ++i) {
        measured.measured[i] = every_offset[i].weight > 0;
        measured.every_offset[i] = measured.measured[i] ? every_offset[i].weighted_error / every_offset[i].weight : 0;
        measured.aligned_measured[i] = aligned[i].weight > 0;
        measured.aligned[i] = measured.aligned_measured[i] ? aligned[i].weighted_error / aligned[i].weight : 0;
    }
    return measured;
}
