/*
 * Appends one line to a log file when the process gets SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT,
 * then hands the signal back to the action that was there before. InstallFatalSignalLogger puts
 * everything the handler reads into globals: a folder descriptor, the file name, the line prefix,
 * the UTC offset and a silencing flag. It installs the handler once, and later calls only replace
 * those globals. The handler builds its line with FormatFatalSignalLine, which uses fixed buffers
 * without allocating, and then appends it to the file beneath the kept folder.
 * RemoveFatalSignalLogger restores the earlier actions.
 */
#include "platform/fatal_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/owned_fd.h"

namespace platform {
namespace {

// The order here gives each signal its slot in g_previous.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Everything the handler reads is prepared before the handler can run: the log's folder,
// reached by the rule of every write (platform/files.h), and its name there.
std::atomic<int> g_folder{-1};
// The log's name within g_folder; a name of 256 bytes or more is not kept and disables writing.
char g_name[256];
// Zero-initialised and copied with strncpy at one byte less than its size, so it always ends in a
// zero.
char g_prefix[128];
// Taken once at install; a later change of the local offset is not reflected in the times written.
std::atomic<long> g_utc_offset{0};
// Owned by the caller; while it points to true the handler writes nothing but still passes the
// signal on.
std::atomic<const std::atomic<bool>*> g_silenced{nullptr};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[kSignalCount];
std::mutex g_install_mutex;

// Stops one byte short of capacity to leave room for the terminator, which it does not write;
// returns the new position.
std::size_t Append(char* out, std::size_t at, std::size_t capacity, const char* text) {
    while (*text && at + 1 < capacity) out[at++] = *text++;
    return at;
}

std::size_t AppendTwoDigits(char* out, std::size_t at, std::size_t capacity, unsigned value) {
    // Always two digits: 7 gives "07", and 123 gives "23".
    const char digits[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10), 0};
    return Append(out, at, capacity, digits);
}

// Collects the digits lowest first, then emits them in reverse, zero-padded to width: 11 with
// width 1 gives "b", and 0x1F2 with width 16 gives "00000000000001F2".
std::size_t AppendHex(char* out, std::size_t at, std::size_t capacity, std::uintptr_t value, int width, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[2 * sizeof(std::uintptr_t) + 1];
    int n = 0;
    do {
        digits[n++] = set[value & 0xF];
        value >>= 4;
    } while (value != 0 || n < width);
    while (n > 0 && at + 1 < capacity) out[at++] = digits[--n];
    return at;
}

// Days since 1970-01-01 to month and day (proleptic Gregorian).
void CivilFromDays(long long z, unsigned* month, unsigned* day) {
    // Counts from 0000-03-01 so that a leap day falls last in its year. For z 0: z 719468, era 4,
    // doe 135080, yoe 369, doy 306, mp 10, which gives day 1 and month 1.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
}

// Returns -1 for a signal not in kSignals.
int SignalSlot(int signal_number) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal_number) return i;
    return -1;
}

void Handler(int signal_number, siginfo_t* info, void*) {
    // clock_gettime, openat and write may change errno; the interrupted code gets its own value
    // back.
    const int saved_errno = errno;
    const std::atomic<bool>* silenced = g_silenced.load();
    if (!(silenced && silenced->load())) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char line[512];
        // Without siginfo the address is written as 0.
        const std::size_t n =
            FormatFatalSignalLine(line, sizeof line, static_cast<long long>(now.tv_sec) + g_utc_offset.load(), g_prefix,
                                  signal_number, reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
        const int folder = g_folder.load();
        // A negative folder, left by an install that could not reach the log, means no write.
        const OwnedFd fd(folder < 0 ? -1
                                    : ::openat(folder, g_name,
                                               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.valid()) {
            ssize_t ignored = ::write(fd.get(), line, n);
            (void)ignored;
        }
    }
    // Hand the signal on: the earlier handler (or the default action) ends the process.
    const int slot = SignalSlot(signal_number);
    // The signal stays blocked inside this handler, so the raise below stays pending until the
    // handler returns and is then taken by the restored action.
    if (slot >= 0) ::sigaction(signal_number, &g_previous[slot], nullptr);
    errno = saved_errno;
    ::raise(signal_number);
}

}  // namespace

std::size_t FormatFatalSignalLine(char* out, std::size_t capacity, long long local_seconds, const char* prefix,
                                  int signal_number, std::uintptr_t address) {
    // Floors toward the past: -1 gives day -1, second 86399, which is 12-31 23:59:59.
    long long days = local_seconds / 86400;
    long long rest = local_seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    unsigned month = 0, day = 0;
    CivilFromDays(days, &month, &day);
    std::size_t at = 0;
    // The line reads like "03-14 09:05:07 | <prefix>0xb at 0x00000000000000F0", then a newline.
    at = AppendTwoDigits(out, at, capacity, month);
    at = Append(out, at, capacity, "-");
    at = AppendTwoDigits(out, at, capacity, day);
    at = Append(out, at, capacity, " ");
    at = AppendTwoDigits(out, at, capacity, static_cast<unsigned>(rest / 3600));
    at = Append(out, at, capacity, ":");
    at = AppendTwoDigits(out, at, capacity, static_cast<unsigned>(rest / 60 % 60));
    at = Append(out, at, capacity, ":");
    at = AppendTwoDigits(out, at, capacity, static_cast<unsigned>(rest % 60));
    at = Append(out, at, capacity, " | ");
    at = Append(out, at, capacity, prefix);
    at = Append(out, at, capacity, "0x");
    at = AppendHex(out, at, capacity, static_cast<std::uintptr_t>(signal_number), 1, false);
    at = Append(out, at, capacity, " at 0x");
    at = AppendHex(out, at, capacity, address, 16, true);
    at = Append(out, at, capacity, "\n");
    // The terminator goes at the end, or over the last byte when the line filled the buffer.
    if (capacity > 0) out[at < capacity ? at : capacity - 1] = 0;
    return at;
}

void InstallFatalSignalLogger(const std::filesystem::path& log_path, const std::string& prefix,
                              const std::atomic<bool>* silenced) {
    std::lock_guard lock(g_install_mutex);
    // Block the signals while the texts change so that a handler never sees half a path.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : kSignals) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::string name;
    OwnedFd folder(OpenFolderOf(log_path, name));
    // A name too long for g_name drops the folder, so the handler writes nothing rather than to a
    // cut name.
    if (name.size() >= sizeof g_name) folder.reset();
    // Closed once no handler can reach it any more.
    const OwnedFd previous(g_folder.exchange(-1));
    std::strncpy(g_name, name.c_str(), sizeof g_name - 1);
    // Held from now on by the global that the handler reads.
    g_folder = folder.release();
    std::strncpy(g_prefix, prefix.c_str(), sizeof g_prefix - 1);
    const std::time_t now = std::time(nullptr);
    const std::tm local = LocalTime(now);
    // tm_gmtoff is the local offset east of UTC in seconds, added to the realtime seconds in the
    // handler.
    g_utc_offset = local.tm_gmtoff;
    g_silenced = silenced;
    // Installed only once, so g_previous keeps the actions from before the first install, not this
    // handler itself.
    if (!g_installed.exchange(true)) {
        struct sigaction action {};
        action.sa_sigaction = Handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void RemoveFatalSignalLogger() {
    std::lock_guard lock(g_install_mutex);
    // Without an install there is nothing to restore; the prepared globals stay as they are.
    if (!g_installed.exchange(false)) return;
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace platform
