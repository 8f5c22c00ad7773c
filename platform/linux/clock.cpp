/*
 * Converts a time_t to local calendar fields with localtime_r; if that fails, the zeroed struct
 * comes back.
 */
#include "platform/clock.h"

namespace platform {

std::tm LocalTime(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

}  // namespace platform
