#pragma once
#include <ctime>

namespace platform {

// Broken-down local time of t (thread-safe).
std::tm LocalTime(std::time_t t);

}  // namespace platform
