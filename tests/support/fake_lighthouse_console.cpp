// A stand-in for SteamVR's lighthouse_console, copied by tests to where SteamVR keeps it.
// It serves the simulated headset's lighthouse configuration and stores what is uploaded.
// Strict: every input line must end with "\r\n", and the dialogue must be "serial <S>",
// one "downloadconfig" or "uploadconfig", then "exit", with "exit" sent only after the tool
// has printed something. A breach is written to log/violations and ends the tool with 2.
// A command's file name is a word without spaces or quotes, or is quoted: it then runs to the
// next quote, which must end the line. Nothing is escaped; the name is taken relative to the
// tool's working directory.
//
// Its folder is "<own path>.d": serial, config.json (the headset's configuration), modes
// (lines "<mode>" or "<mode> <run>", a run counted from 1) and, written by the tool, runs,
// log/run-<n>.txt (argv, cwd, LD_LIBRARY_PATH, what it did), log/stdin-<n>.bin (the bytes
// read), log/violations, uploads/upload-<n>.json and log/linger-<n>.pid.
//
// Modes: late-banner (nothing printed before the first command), foreign (served without
// the identity substrings), broken-json (served without its closing brace), no-file (nothing written on
// download), exit-early (ends at once, reading nothing), silent (prints nothing, ignores
// "exit"), flood (4 MiB of output after the first command), flood-forever (output without
// end after the first command), linger (leaves a child behind that holds the output open).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path control;
int run = 0;
bool printed = false;
std::ofstream run_log;

using testsupport::ReadText;
using testsupport::WriteText;

void Append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

bool Print(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    printed = true;
    return true;
}

[[noreturn]] void Violation(const std::string& what) {
    Append(control / "log" / "violations", "run " + std::to_string(run) + ": " + what + "\n");
    run_log << "violation: " << what << "\n";
    run_log.flush();
    std::_Exit(2);
}

std::string Visible(const std::string& line) {
    std::string out;
    for (char c : line) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::set<std::string> ModesOfThisRun() {
    std::set<std::string> modes;
    std::istringstream lines(ReadText(control / "modes"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string mode;
        int only_run = 0;
        if (!(words >> mode)) continue;
        if (words >> only_run && only_run != run) continue;
        modes.insert(mode);
    }
    return modes;
}

// The file name of a command, as a tool that splits its input into words reads it.
std::string FileName(const std::string& text) {
    if (text.empty() || text.front() != '"') {
        if (text.empty() || text.find_first_of(" \"") != std::string::npos) Violation("not one word: " + text);
        return text;
    }
    const std::size_t end = text.find('"', 1);
    if (end == std::string::npos || end + 1 != text.size()) Violation("text after a quoted name: " + text);
    return text.substr(1, end - 1);
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 3;
    control = std::string(self, static_cast<std::size_t>(len)) + ".d";
    fs::create_directories(control / "log");
    fs::create_directories(control / "uploads");
    run = std::atoi(ReadText(control / "runs").c_str()) + 1;
    WriteText(control / "runs", std::to_string(run));
    const std::string tag = std::to_string(run);
    run_log.open(control / "log" / ("run-" + tag + ".txt"), std::ios::binary);
    run_log << "argv:";
    for (int i = 0; i < argc; ++i) run_log << " " << argv[i];
    const char* library_path = std::getenv("LD_LIBRARY_PATH");
    run_log << "\ncwd: " << fs::current_path().string() << "\nld_library_path: " << (library_path ? library_path : "")
            << "\nld_preload: " << (std::getenv("LD_PRELOAD") ? "set" : "unset") << "\n";
    run_log.flush();

    const std::set<std::string> modes = ModesOfThisRun();
    auto mode = [&](const char* name) { return modes.count(name) > 0; };
    if (mode("exit-early")) return 0;
    if (mode("linger")) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        WriteText(control / "log" / ("linger-" + tag + ".pid"), std::to_string(child));
    }
    const bool quiet = mode("silent");
    auto say = [&](const std::string& text) {
        if (!quiet) Print(text);
    };
    if (!quiet && !mode("late-banner")) say("Lighthouse Console (test stand-in)\nlh> ");

    const std::string headset_serial = ReadText(control / "serial");
    std::string input, received;
    int lines_handled = 0;
    bool device = false, command_done = false;
    int uploads = static_cast<int>(std::distance(fs::directory_iterator(control / "uploads"), fs::directory_iterator{}));
    const fs::path stdin_log = control / "log" / ("stdin-" + tag + ".bin");
    WriteText(stdin_log, "");
    for (;;) {
        std::size_t eol;
        while ((eol = input.find('\n')) == std::string::npos) {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!input.empty()) Violation("input ended inside a line: " + Visible(input));
                Violation("input ended before exit");
            }
            input.append(buffer, static_cast<std::size_t>(n));
            Append(stdin_log, std::string(buffer, static_cast<std::size_t>(n)));
        }
        std::string line = input.substr(0, eol + 1);
        input.erase(0, eol + 1);
        run_log << "read: " << Visible(line) << "\n";
        run_log.flush();
        if (line.size() < 2 || line[line.size() - 2] != '\r') Violation("line not ended by \\r\\n: " + Visible(line));
        line.resize(line.size() - 2);
        ++lines_handled;

        if (line == "exit") {
            if (!printed && !quiet) Violation("exit sent before the tool printed anything");
            if (!command_done) Violation("exit before a command");
            if (quiet) {
                for (;;) ::pause();
            }
            say("Exiting\n");
            return 0;
        }
        if (command_done) Violation("a second command: " + line);
        if (line.rfind("serial ", 0) == 0) {
            if (lines_handled != 1) Violation("serial not first");
            device = line.substr(7) == headset_serial;
            const std::string reply =
                device ? "Attached to " + line.substr(7) + "\nlh> " : "Device not found: " + line.substr(7) + "\nlh> ";
            if (!mode("late-banner")) say(reply);
            if (mode("late-banner")) {
                // Whatever the utility sent meanwhile is here now: "exit" must not be among it.
                ::usleep(150000);
                char buffer[4096];
                ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
                ssize_t n;
                while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
                    input.append(buffer, static_cast<std::size_t>(n));
                    Append(stdin_log, std::string(buffer, static_cast<std::size_t>(n)));
                }
                ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) & ~O_NONBLOCK);
                if (input.find("exit") != std::string::npos) Violation("exit sent before the tool printed anything");
                Print("Lighthouse Console (test stand-in)\nlh> " + reply);
            }
            if (mode("flood")) Print(std::string(4 << 20, 'x') + "\n");
            if (mode("flood-forever")) {
                const std::string chunk(65536, 'y');
                while (Print(chunk)) {
                }
                return 1;
            }
            continue;
        }
        if (lines_handled == 1) Violation("no serial before the command");
        if (line.rfind("downloadconfig ", 0) == 0) {
            command_done = true;
            const std::string name = FileName(line.substr(15));
            run_log << "download: " << name << "\n";
            if (!device) {
                say("No device\nlh> ");
                continue;
            }
            std::string config = ReadText(control / "config.json");
            if (mode("foreign")) {
                const std::string vid = "\"direct_mode_edid_vid\": \"VTL\"";
                const std::size_t at = config.find(vid);
                if (at != std::string::npos) config.replace(at, vid.size(), "\"direct_mode_edid_vid\": \"QQQ\"");
            }
            if (mode("broken-json")) config = config.substr(0, config.rfind('}'));
            if (!mode("no-file")) WriteText(name, config);
            say("Wrote " + name + "\nlh> ");
            continue;
        }
        if (line.rfind("uploadconfig ", 0) == 0) {
            command_done = true;
            const std::string name = FileName(line.substr(13));
            run_log << "upload: " << name << "\n";
            if (!device || !fs::is_regular_file(name)) {
                say("Upload failed\nlh> ");
                continue;
            }
            const std::string config = ReadText(name);
            WriteText(control / "uploads" / ("upload-" + std::to_string(++uploads) + ".json"), config);
            WriteText(control / "config.json", config);
            say("Uploaded " + name + "\nlh> ");
            continue;
        }
        Violation("unknown command: " + line);
    }
}
