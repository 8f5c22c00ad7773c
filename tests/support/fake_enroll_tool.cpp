// A stand-in for the enrollment tool. It takes the eye-tracking process lock
// ($XDG_RUNTIME_DIR/com_vantorell_et_process.lock) for as long as it runs, records its pid and
// its arguments (each ended by a NUL) beside its executable in "fake_enroll.argv", and ends when
// one byte arrives on the FIFO "fake_enroll.quit" there (created by the test).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return 2;
    const std::string lock_path = std::string(runtime) + "/com_vantorell_et_process.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;

    // Opened for reading and writing, so the open never blocks and a byte from the test can
    // arrive before or after this point.
    const int quit = ::open((folder / "fake_enroll.quit").c_str(), O_RDWR | O_CLOEXEC);

    {
        std::ofstream record(folder / "fake_enroll.argv.tmp", std::ios::binary | std::ios::trunc);
        record << ::getpid() << '\0';
        for (int i = 1; i < argc; ++i) record << argv[i] << '\0';
    }
    // Whole or not there: the test waits for the name.
    std::filesystem::rename(folder / "fake_enroll.argv.tmp", folder / "fake_enroll.argv");

    if (quit >= 0) {
        char byte;
        while (::read(quit, &byte, 1) < 0) {
        }
    }
    return 0;
}
