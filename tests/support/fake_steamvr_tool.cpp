// Stands in for SteamVR's vrpathreg and vrcmd (copied under those names into a temporary
// SteamVR tree). Each call appends one record to "<name>.log" beside it: its arguments, working
// directory, environment and what it read on stdin. "<name>.mode" beside it says what it does:
//   ok (default)   vrpathreg adddriver registers the folder silently; show prints
//                  "vrpathreg.show" then one line per registered driver; vrcmd prints nothing
//   stdout|stderr  an error line on that stream only, nothing registered
//   silent         nothing at all
//   not-running    vrcmd's answer without a SteamVR server ("VRInitError" in mid-output)
//   slow:<ms>      waits, then behaves as ok
//   hang           never ends on its own
//   hold           writes "<name>.holding" (its pid), waits until "<name>.release" exists, removes
//                  "<name>.holding", then behaves as ok: a tool that takes as long as the test wants
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What arrives on stdin within a moment; the utility hands its tools an empty one.
std::string ReadStdin() {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// The "name" of a driver folder's manifest, as SteamVR lists registered drivers by it.
std::string ManifestName(const fs::path& folder) {
    const std::string text = ReadFile(folder / "driver.vrdrivermanifest");
    const std::size_t key = text.find("\"name\"");
    if (key == std::string::npos) return folder.filename().string();
    const std::size_t open = text.find('"', text.find(':', key) + 1);
    const std::size_t close = text.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return folder.filename().string();
    return text.substr(open + 1, close - open - 1);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path dir = self.parent_path();
    const std::string name = fs::path(argv[0]).filename().string();

    std::ostringstream record;
    record << "BEGIN\n";
    std::error_code ec;
    record << "cwd=" << fs::current_path(ec).string() << "\n";
    for (int i = 1; i < argc; ++i) record << "arg=" << Escaped(argv[i]) << "\n";
    for (char** e = environ; *e; ++e) record << "env=" << Escaped(*e) << "\n";
    record << "stdin=" << Escaped(ReadStdin()) << "\nEND\n";
    const std::string text = record.str();
    const int log = ::open((dir / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
        if (::write(log, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 3;
        ::close(log);
    }

    std::string mode = ReadFile(dir / (name + ".mode"));
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();
    if (mode.empty()) mode = "ok";
    if (mode.rfind("slow:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(mode.substr(5))));
        mode = "ok";
    }
    if (mode == "hang")
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    if (mode == "hold") {
        const fs::path holding = dir / (name + ".holding");
        std::ofstream(holding) << ::getpid() << "\n";
        while (!fs::exists(dir / (name + ".release")))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fs::remove(holding);
        mode = "ok";
    }
    if (mode == "silent") return 0;
    if (mode == "stdout") {
        std::printf("Error: the fake %s was told to fail\n", name.c_str());
        return 1;
    }
    if (mode == "stderr") {
        std::fprintf(stderr, "Error: the fake %s was told to fail\n", name.c_str());
        return 1;
    }
    if (mode == "not-running") {
        std::printf("Connecting to SteamVR...\nVRInitError_Init_NoServerForBackgroundApp (121)\nDone.\n");
        return 1;
    }

    const std::string command = argc > 1 ? argv[1] : "";
    const fs::path registered = dir / "registered";
    if (name == "vrpathreg" && command == "adddriver" && argc > 2) {
        std::ofstream(registered, std::ios::app) << argv[2] << "\n";
    } else if (name == "vrpathreg" && command == "show") {
        std::fputs(ReadFile(dir / "vrpathreg.show").c_str(), stdout);
        std::istringstream lines(ReadFile(registered));
        std::string line;
        bool first = true;
        while (std::getline(lines, line)) {
            if (first) std::printf("External Drivers:\n");
            first = false;
            std::printf("\t%s : %s\n", ManifestName(line).c_str(), line.c_str());
        }
    }
    return 0;
}
