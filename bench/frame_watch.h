#pragma once
// What a program draws into its windows on an X display, seen from outside it through the
// server's damage reports: for the bench tools that time a start, a window shown again and the
// frame pacing.
#include <string>
#include <vector>

namespace bench {

// Waits until a top-level window of the display shows a pixel that is not black. Only the
// damaged part of a window is read, and only when the server reports damage, so the probe
// costs the program it watches next to nothing. Returns the CLOCK_REALTIME nanoseconds of the
// damage report that showed it; 0 on time-out or when the display or its damage extension is gone.
long long WaitForLitPixel(const std::string& display, int timeout_ms);

// The milliseconds from the map of a window (one mapped after the watch began, at least
// 100 x 100) to its first pixel that is not black, both as this watcher received them from the
// server; -1 on time-out or when the display or its damage extension is gone.
double MapToFirstLitPixelMs(const std::string& display, int timeout_ms);

// The frames drawn into the first top-level window that draws, for `seconds` after its first
// frame, while the pointer circles over its middle (pointer_moves: a move every 4 ms) or rests
// there. Each frame is a damage report, at the X server's time in milliseconds (so the
// watcher's own scheduling does not move it); reports of the same millisecond are one frame.
// Empty when no window drew within timeout_ms.
std::vector<long long> WindowFrameTimes(const std::string& display, double seconds, bool pointer_moves,
                                        int timeout_ms);

}  // namespace bench
