#pragma once
// In a child only, in its own mount namespace (needs root): the account database lists the
// accounts of failing_directory_service.cpp after those of its files, as nsswitch.conf lists a
// directory service, with the module where glibc finds its modules.
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

// scratch: a folder of the child's own that every user may read, where the module and the
// configuration are kept. False when either cannot be put in place here (no overlay file system).
inline bool ListAFailingDirectoryService(const std::filesystem::path& scratch) {
    namespace fs = std::filesystem;
    // The folder glibc loads its modules from: libc's own (a function no sanitizer stands in for).
    Dl_info libc{};
    if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc) == 0 || !libc.dli_fname)
        return false;
    std::error_code ec;
    const fs::path modules = fs::canonical(libc.dli_fname, ec).parent_path();
    const fs::path ours = scratch / "modules";
    fs::create_directories(ours, ec);
    fs::copy_file(ORLUNE_FAILING_DIRECTORY_SERVICE, ours / "libnss_orlunetest.so.2", ec);
    if (ec || ::chmod(ours.c_str(), 0755) != 0 ||
        ::chmod((ours / "libnss_orlunetest.so.2").c_str(), 0644) != 0)
        return false;
    const std::string layers = "lowerdir=" + ours.string() + ":" + modules.string();
    if (::mount("overlay", modules.c_str(), "overlay", MS_RDONLY, layers.c_str()) != 0) return false;
    const fs::path nsswitch = scratch / "nsswitch.conf";
    WriteText(nsswitch, "passwd: files orlunetest\ngroup: files\n");
    return ::chmod(nsswitch.c_str(), 0644) == 0 &&
           ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace testsupport
