#include "platform/exit_handlers.h"

#include <array>
#include <cstddef>
#include <mutex>

extern "C" int __real_atexit(void (*handler)());

namespace {

// No allocation and nothing to destroy: registrations may come before and after any other
// static object's life.
constinit std::mutex registered_mutex;
constinit std::array<void (*)(), 64> registered{};
constinit std::size_t registered_count = 0;

}  // namespace

extern "C" int __wrap_atexit(void (*handler)()) {
    std::lock_guard lock(registered_mutex);
    for (std::size_t i = 0; i < registered_count; ++i)
        if (registered[i] == handler) return 0;
    if (registered_count < registered.size()) registered[registered_count++] = handler;
    return __real_atexit(handler);
}
