#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

bool DynamicLibrary::Open(const std::filesystem::path& path, std::string* error) {
    Close();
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
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace platform
