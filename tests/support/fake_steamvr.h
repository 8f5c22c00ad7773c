#pragma once
// A SteamVR folder of fake tools (tests/support/fake_steamvr_tool.cpp copied as vrpathreg and
// vrcmd under bin/linux64, a lighthouse_console under tools/lighthouse/bin/linux64) with a
// configuration folder beside it, and the records of every call the tools got.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// One call of a fake tool.
struct ToolCall {
    std::string cwd;
    std::vector<std::string> args;  // without the program
    std::vector<std::string> env;   // NAME=value
    std::string stdin_data;         // CR and LF shown as \r and \n

    // The value of NAME in the call's environment; empty when unset.
    std::string Env(const std::string& name) const {
        for (const auto& e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
        return {};
    }
    bool HasEnv(const std::string& name) const {
        for (const auto& e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
        return false;
    }
};

class FakeSteamVR {
  public:
    // steamvr: the SteamVR folder to create; config: SteamVR's configuration folder that
    // "vrpathreg show" names.
    FakeSteamVR(const std::filesystem::path& steamvr, const std::filesystem::path& config)
        : steamvr_(steamvr), config_(config) {
        namespace fs = std::filesystem;
        fs::create_directories(Bin());
        fs::create_directories(config_);
        for (const char* tool : {"vrpathreg", "vrcmd"})
            fs::copy_file(ORLUNE_FAKE_STEAMVR_TOOL, Bin() / tool, fs::copy_options::overwrite_existing);
        WriteText(LighthouseConsole(), "");
        SetShow("Runtime path = " + steamvr_.string() + "\nConfig path = " + config_.string() +
                "\nLog path = " + (config_.parent_path() / "logs").string() + "\n");
    }

    const std::filesystem::path& Folder() const { return steamvr_; }
    const std::filesystem::path& Config() const { return config_; }
    std::filesystem::path Bin() const { return steamvr_ / "bin" / "linux64"; }
    std::filesystem::path Tool(const std::string& name) const { return Bin() / name; }
    std::filesystem::path LighthouseConsole() const {
        return steamvr_ / "tools" / "lighthouse" / "bin" / "linux64" / "lighthouse_console";
    }
    std::filesystem::path SettingsFile() const { return config_ / "steamvr.vrsettings"; }

    // ok, stdout, stderr, silent, not-running, slow:<ms>, hang, hold (see the tool's source).
    void SetMode(const std::string& tool, const std::string& mode) { WriteText(Bin() / (tool + ".mode"), mode); }
    // A run in "hold" mode that is still alive and waiting for its release (one stopped at
    // its time bound is not).
    bool Holding(const std::string& tool) const {
        const std::string pid = ReadText(Bin() / (tool + ".holding"));
        return pid.size() > 1 && std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')));
    }
    // Lets every run in "hold" mode (this one and later ones) go on.
    void Release(const std::string& tool) { WriteText(Bin() / (tool + ".release"), ""); }
    // What "vrpathreg show" prints before its list of registered drivers.
    void SetShow(const std::string& text) { WriteText(Bin() / "vrpathreg.show", text); }
    // The tool stays a regular file that cannot be started (no execute permission, which
    // holds for root too).
    void MakeUnstartable(const std::string& tool) {
        ::chmod(Tool(tool).c_str(), 0644);
    }
    void Remove(const std::string& tool) { std::filesystem::remove(Tool(tool)); }
    // Folders that vrpathreg adddriver registered.
    std::vector<std::string> Registered() const { return Lines(ReadText(Bin() / "registered")); }

    std::vector<ToolCall> Calls(const std::string& tool) const {
        std::vector<ToolCall> calls;
        for (const std::string& line : Lines(ReadText(Bin() / (tool + ".log")))) {
            if (line == "BEGIN") {
                calls.emplace_back();
            } else if (calls.empty() || line == "END") {
                continue;
            } else if (line.rfind("cwd=", 0) == 0) {
                calls.back().cwd = line.substr(4);
            } else if (line.rfind("arg=", 0) == 0) {
                calls.back().args.push_back(line.substr(4));
            } else if (line.rfind("env=", 0) == 0) {
                calls.back().env.push_back(line.substr(4));
            } else if (line.rfind("stdin=", 0) == 0) {
                calls.back().stdin_data = line.substr(6);
            }
        }
        return calls;
    }
    void ClearCalls() {
        for (const char* tool : {"vrpathreg", "vrcmd"}) std::filesystem::remove(Bin() / (std::string(tool) + ".log"));
    }

  private:
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    std::filesystem::path steamvr_;
    std::filesystem::path config_;
};

// The utility's two driver folders under folder, each with a manifest naming its driver.
inline void PlaceDriverFolders(const std::filesystem::path& folder) {
    WriteText(folder / "eyetracking" / "GazeDriver" / "driver.vrdrivermanifest",
              "{\n  \"name\": \"OrluneEyetracking\",\n  \"directory\": \"\"\n}\n");
    WriteText(folder / "steamvr" / "OrluneSteamVR" / "driver.vrdrivermanifest",
              "{\n  \"name\": \"OrluneSteamVR\",\n  \"directory\": \"\"\n}\n");
}

}  // namespace testsupport
