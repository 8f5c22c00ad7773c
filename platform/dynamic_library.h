#pragma once
// A shared library loaded at run time.
#include <filesystem>
#include <string>

namespace platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary() { Close(); }

    // A path with a slash is loaded from there; a bare name through the loader's search.
    // error receives the loader's message on failure.
    bool Open(const std::filesystem::path& path, std::string* error = nullptr);
    // The address of an exported symbol, or null (error then says why).
    void* Symbol(const char* name, std::string* error = nullptr) const;
    void Close();
    bool is_open() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

}  // namespace platform
