// The intervals between the frames that the first window of the display draws, as the X
// server sees them (its damage reports, to the millisecond), for bench/frame_pacing:
//   frame_intervals [seconds] [refresh_hz] [moving|resting]   (default: 10 60 moving)
// The first second after the window's first frame is left out: it covers the start.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/frame_watch.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const int hz = argc > 2 ? std::atoi(argv[2]) : 60;
    const bool moving = !(argc > 3 && std::strcmp(argv[3], "resting") == 0);
    const std::vector<long long> frames = bench::WindowFrameTimes("", seconds + 1, moving, 20000);
    if (frames.empty()) {
        std::fprintf(stderr, "frame_intervals: no window drew within 20 s\n");
        return 1;
    }
    std::vector<double> intervals;  // milliseconds
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i - 1] - frames.front() >= 1000) intervals.push_back(static_cast<double>(frames[i] - frames[i - 1]));
    if (intervals.size() < 2) {
        std::fprintf(stderr, "frame_intervals: too few frames (%zu)\n", intervals.size());
        return 1;
    }
    const double period = 1000.0 / hz;
    double sum = 0;
    int under_15 = 0, under_09 = 0, after_late = 0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const double ms = intervals[i];
        sum += ms;
        under_15 += ms < 15.0 ? 1 : 0;
        under_09 += ms < 0.9 * period ? 1 : 0;
        // A short one right after a late one: two frames that reached the server together.
        after_late += ms < 0.9 * period && i > 0 && intervals[i - 1] + ms >= 1.8 * period ? 1 : 0;
    }
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
    const double n = static_cast<double>(intervals.size());
    std::printf("pointer %s, %zu intervals over %.1f s at a %.2f ms period (%d Hz)\n", moving ? "moving" : "resting",
                intervals.size(), sum / 1000, period, hz);
    std::printf("  frames/s %.1f; interval ms: shortest %.2f, 1st percentile %.2f, median %.2f, longest %.2f\n",
                1000 * n / sum, sorted.front(), at(0.01), at(0.5), sorted.back());
    std::printf("  under 15 ms: %.1f %%; under 0.9 of the period: %d (%d right after a late one); shortest / period: %.2f\n",
                100 * under_15 / n, under_09, after_late, sorted.front() / period);
    return 0;
}
