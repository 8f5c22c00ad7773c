#pragma once
// Small shared helpers: JSON files, child processes, dialogs, number text, URLs.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"

// Reads and parses a whole JSON file. A file that does not open or does not parse yet
// (another program may still be writing it) is tried again 100 ms later, up to attempts
// times in all. Null on any failure; why, when given, then says what the last try met.
Json ReadJsonFile(std::string path, int attempts, std::string* why = nullptr);

// The same wait, without the value: true once the file opened and parsed.
bool WaitForJsonFile(std::string path, int attempts);

// Replaces the file with the compact dump of value, through a temporary file in the same
// folder; false when any step of the write failed (the old file is then untouched).
bool WriteJsonFile(std::string path, const Json& value);

struct ProcessInformation {
    bool started = false;
    int pid = 0;
    int exit_code = -1;
    bool timed_out = false;
};

// Runs a console program (argv[0] searched in PATH, no shell) with its output captured and
// returns that output, also appended to output. Empty when the program could not start.
std::string RunHiddenCapture(const std::vector<std::string>& argv, std::string& output,
                             ProcessInformation& pi,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same with the process layer's options (library path, stdin, cancel).
std::string RunHiddenCapture(const std::vector<std::string>& argv, std::string& output, ProcessInformation& pi,
                             const platform::CaptureOptions& options);

// One filter of the open-file dialog: a description and its patterns ("*.json;*.txt").
struct FileFilter {
    std::string description;
    std::string patterns;
};

// True exactly while OpenFileDialog shows its dialog.
extern std::atomic<bool> FileDialogOpen;

// The desktop layer installs the dialog once the main window exists; without it (no
// window) OpenFileDialog returns the empty text.
using FileDialogProvider = std::function<std::string(const std::vector<FileFilter>&)>;
void SetFileDialogProvider(FileDialogProvider provider);

// The chosen existing file, or the empty text on cancel. Blocks its caller.
std::string OpenFileDialog(const std::vector<FileFilter>& filters);

// Fixed notation with the given decimals, then trailing zeros (and a bare '.') removed.
// Always a '.', whatever the locale.
std::string FormatFloat(float value, int decimals);

// Pieces between the '/' separators; no piece after a final separator, none for "".
std::vector<std::string> SplitString(std::string text);

// Opens the URL in the user's browser; logs "Failed to open URL" when that cannot start.
void OpenUrl(std::string url);
