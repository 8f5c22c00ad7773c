/*
 * Loads shared libraries with dlopen and looks up their symbols, refusing any load from the
 * program's own folder once the program file has been replaced while running. GuardProgramFolder
 * records the program file and image that ProgramFileReplaced compares. DynamicLibrary::Open asks
 * Refusal before each dlopen, and on a refusal it marks both the object and a process-wide flag,
 * which ProgramFolderRefusedALoad reports. A single mutex-guarded instance holds this shared
 * state.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform {
namespace {

namespace fs = std::filesystem;

// refused is atomic because ProgramFolderRefusedALoad and Open touch it without taking the mutex.
struct FolderGuard {
    std::mutex mutex;
    fs::path program_file;
    fs::path image;
    std::atomic<bool> refused{false};
};

FolderGuard& Guard() {
    static FolderGuard guard;
    return guard;
}

// Compares whole path components: "/opt/app" holds "/opt/app/lib/x.so" but not
// "/opt/application/x.so".
bool Below(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Whether the loader would take path from folder: as written, or where its links lead.
bool InFolder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path written = fs::absolute(path, ec).lexically_normal();
    // A failure to make the path absolute counts as inside, and so does one in either later check.
    if (ec || Below(written, folder.lexically_normal())) return true;
    // weakly_canonical resolves links through the part of the path that exists, so a link into the
    // folder is caught too.
    const fs::path resolved = fs::weakly_canonical(written, ec);
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    return ec || Below(resolved, real_folder);
}

// Why path may not be loaded now; empty when it may.
std::string Refusal(const fs::path& path) {
    // A bare name is the loader's search, which never looks in the program's folder.
    if (!path.has_parent_path()) return {};
    FolderGuard& guard = Guard();
    std::lock_guard lock(guard.mutex);
    // With no program file recorded (GuardProgramFolder never called) nothing is refused.
    if (guard.program_file.empty() || !InFolder(path, guard.program_file.parent_path()) ||
        !ProgramFileReplaced(guard.program_file, guard.image))
        return {};
    return "the program was updated while it ran; " + path.string() + " is the new version's and is not loaded";
}

}  // namespace

void GuardProgramFolder(const fs::path& program_file, const fs::path& image) {
    FolderGuard& guard = Guard();
    std::lock_guard lock(guard.mutex);
    guard.program_file = program_file;
    guard.image = image;
    // A new guard starts with no refusal reported.
    guard.refused = false;
}

bool ProgramFolderRefusedALoad() { return Guard().refused.load(); }

bool DynamicLibrary::Open(const fs::path& path, std::string* error) {
    // Closing first means a failed Open never leaves an earlier library loaded.
    Close();
    refused_for_update_ = false;
    if (std::string refusal = Refusal(path); !refusal.empty()) {
        refused_for_update_ = true;
        Guard().refused = true;
        if (error) *error = std::move(refusal);
        return false;
    }
    // RTLD_NOW resolves every symbol now, so a missing one fails here rather than at its first
    // call; RTLD_LOCAL keeps this library's symbols out of later lookups.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* message = ::dlerror();
        if (error) *error = message ? message : "dlopen failed";
        return false;
    }
    return true;
}

void* DynamicLibrary::Symbol(const char* name, std::string* error) const {
    if (!handle_) {
        if (error) *error = "library not loaded";
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p) {
        const char* message = ::dlerror();
        if (error) *error = message ? message : "symbol not found";
    }
    return p;
}

void DynamicLibrary::Close() {
    // handle_ ends null, so Close may be called again and Open may follow.
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace platform
