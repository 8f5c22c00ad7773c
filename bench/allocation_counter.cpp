/*
 * Replaces the C allocation functions with versions that add one to a process-wide counter and
 * then forward to glibc's own entry points, so every allocation call is counted. While recording
 * is on, each counted allocation also takes a backtrace and thread name into a fixed table of
 * sites, merging repeats, guarded by a spin flag so that recording never allocates into the table.
 * PrintAllocationSites stops recording, sorts the table, prints the top sites and empties it.
 */
#include "bench/allocation_counter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// glibc's own entry points, which the definitions below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {
// Relaxed ordering: only the running total is read, through AllocationCount.
std::atomic<long> allocations{0};

constexpr int kDepth = 32;
constexpr int kMaxSites = 64;
struct Site {
    void* frames[kDepth];
    int depth;
    char thread[16];
    long count;
};
// Filled under the flag, in place: recording must not allocate.
Site sites[kMaxSites];
int site_count = 0;
long unrecorded = 0;  // sites beyond kMaxSites
std::atomic_flag sites_busy = ATOMIC_FLAG_INIT;
std::atomic<bool> recording{false};
// The allocations that recording itself causes (backtrace's first load of the unwinder).
thread_local bool in_record = false;

// The thread-local guard makes a nested allocation from backtrace or pthread_getname_np on this
// thread return at once: it is still counted by Count but not recorded. A site matches only on
// equal depth, thread name and frames.
void Record() {
    if (in_record) return;
    in_record = true;
    Site site{};
    site.depth = backtrace(site.frames, kDepth);
    pthread_getname_np(pthread_self(), site.thread, sizeof site.thread);
    // A spin instead of a lock; it is held only for the scan and insert below.
    while (sites_busy.test_and_set(std::memory_order_acquire)) {
    }
    bool known = false;
    for (int i = 0; i < site_count && !known; ++i) {
        Site& s = sites[i];
        if (s.depth == site.depth && std::strcmp(s.thread, site.thread) == 0 &&
            std::memcmp(s.frames, site.frames, sizeof(void*) * static_cast<std::size_t>(site.depth)) == 0) {
            ++s.count;
            known = true;
        }
    }
    // Once all 64 slots are taken, each new distinct site only raises unrecorded, so a 65th site
    // is reported among the further sites.
    if (!known && site_count < kMaxSites) {
        site.count = 1;
        sites[site_count++] = site;
    } else if (!known) {
        ++unrecorded;
    }
    sites_busy.clear(std::memory_order_release);
    in_record = false;
}

void Count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (recording.load(std::memory_order_relaxed)) Record();
}

// Example: "module(_Z3foov+0x12) [0x1]" becomes "module(foo()+0x12) [0x1]"; without a name, or
// when demangling fails, the symbol comes back unchanged.
std::string Demangled(const char* symbol) {
    // "module(name+0x12) [0x...]": the name alone is mangled.
    std::string text = symbol;
    const std::size_t open = text.find('('), plus = text.find('+', open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
    int status = 0;
    char* name = abi::__cxa_demangle(text.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
    if (status != 0 || !name) return text;
    text = text.substr(0, open + 1) + name + text.substr(plus);
    std::free(name);
    return text;
}
}  // namespace

long AllocationCount() { return allocations.load(std::memory_order_relaxed); }

void RecordAllocationSites(bool on) {
    // Runs once, on the first call, whether recording is being switched on or off.
    static const bool unwinder_loaded = [] {
        // The unwinder is loaded on the first backtrace: before, not during, a recording.
        void* frame[1];
        return backtrace(frame, 1) > 0;
    }();
    (void)unwinder_loaded;
    recording.store(on, std::memory_order_relaxed);
}

void PrintAllocationSites(std::FILE* out) {
    // Recording stops first so that the allocations of printing (backtrace_symbols, the demangled
    // strings) do not land in the table being sorted.
    recording.store(false, std::memory_order_relaxed);
    while (sites_busy.test_and_set(std::memory_order_acquire)) {
    }
    const int n = site_count;
    Site* end = sites + n;
    std::sort(sites, end, [](const Site& a, const Site& b) { return a.count > b.count; });
    // The most frequent sites, each to the depth that names the caller in our code.
    constexpr int kPrintedSites = 8, kPrintedFrames = 14;
    long others = unrecorded;
    for (Site* s = sites; s != end; ++s) {
        // Sites past the first eight add their counts to unrecorded's in the closing line.
        if (s - sites >= kPrintedSites) {
            others += s->count;
            continue;
        }
        std::fprintf(out, "%ld allocation(s) on thread \"%s\" at:\n", s->count, s->thread);
        // A single block, freed below; when it is null no frames are printed.
        char** symbols = backtrace_symbols(s->frames, s->depth);
        // The first two frames are Record and Count.
        for (int i = 2; symbols && i < std::min(s->depth, 2 + kPrintedFrames); ++i)
            std::fprintf(out, "    %s\n", Demangled(symbols[i]).c_str());
        std::free(symbols);
    }
    if (others > 0) std::fprintf(out, "%ld allocation(s) at further sites\n", others);
    site_count = 0;
    unrecorded = 0;
    sites_busy.clear(std::memory_order_release);
}

extern "C" {
void* malloc(std::size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    Count();
    return __libc_realloc(p, size);
}
// Freeing is not counted: the total is of allocations only.
void free(void* p) noexcept { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    // An alignment below pointer size or not a power of two returns EINVAL uncounted; e.g. 24 & 23
    // is 16, so 24 is refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count();
    void* p = __libc_memalign(alignment, size);
    // A null result for size zero still returns 0, with out set to null.
    if (!p && size) return ENOMEM;
    *out = p;
    return 0;
}
}
