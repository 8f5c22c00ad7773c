#pragma once
// A shared library loaded at run time.
#include <filesystem>
#include <string>

#include "platform/program_file.h"

namespace platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary() { Close(); }

    // A path with a slash is loaded from there; a bare name through the loader's search.
    // error receives the loader's message on failure, or why the program's folder refused it.
    bool Open(const std::filesystem::path& path, std::string* error = nullptr);
    // The address of an exported symbol, or null (error then says why).
    void* Symbol(const char* name, std::string* error = nullptr) const;
    void Close();
    bool is_open() const { return handle_ != nullptr; }
    // The last Open failed because the program's folder is closed (GuardProgramFolder).
    bool refused_for_update() const { return refused_for_update_; }

private:
    void* handle_ = nullptr;
    bool refused_for_update_ = false;
};

// The libraries of the program's own folder (the OpenCV plug-ins, ONNX Runtime) belong to the
// program file beside them, and the plug-ins hand it C++ objects unchecked. Once an update has
// put another file at that program file's path, the folder holds the new version's: Open then
// refuses every library in it (below it, or a link that leads there), so this process goes on
// with what it loaded before and loads nothing of the update. program_file is the file the
// process was started from, as main found it; image leads to the running image (tests lead it
// to a file of their own). Each call starts afresh; an empty program_file guards nothing.
void GuardProgramFolder(const std::filesystem::path& program_file,
                        const std::filesystem::path& image = kRunningImage);

// Whether Open has refused a library of the program's folder since GuardProgramFolder: what
// needed it can work again only in a restarted program.
bool ProgramFolderRefusedALoad();

}  // namespace platform
