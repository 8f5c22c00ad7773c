/*
 * Lists the folders searched for OpenXR API layer manifests of one kind. The bases come in this
 * order: the user's config home, XDG_CONFIG_DIRS, /etc, the user's data home, then XDG_DATA_DIRS.
 * Default folders and /etc are placed under system_root.
 */
#include "platform/openxr_layers.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/session.h"

namespace platform {
namespace {

// The absolute folders of a colon-separated variable; the defaults when it holds none.
std::vector<std::filesystem::path> FolderList(const char* variable, const std::vector<std::string>& defaults,
                                              const std::filesystem::path& system_root) {
    std::vector<std::filesystem::path> folders;
    if (const char* value = std::getenv(variable)) {
        std::stringstream list(value);
        std::string folder;
        // Empty or relative entries are skipped, so "a::/b" yields only /b.
        while (std::getline(list, folder, ':'))
            if (!folder.empty() && folder[0] == '/') folders.emplace_back(folder);
    }
    // With system_root /sysroot, the default /etc/xdg becomes /sysroot/etc/xdg; folders taken from
    // the variable are kept as given.
    if (folders.empty())
        for (const auto& d : defaults) folders.push_back(system_root / std::filesystem::path(d).relative_path());
    return folders;
}

}  // namespace

std::vector<std::filesystem::path> OpenXRApiLayerFolders(OpenXRLayerKind kind, const std::filesystem::path& system_root) {
    std::vector<std::filesystem::path> bases;
    if (auto home = ConfigHome(); !home.empty()) bases.push_back(home);
    for (auto& f : FolderList("XDG_CONFIG_DIRS", {"/etc/xdg"}, system_root)) bases.push_back(f);
    bases.push_back(system_root / "etc");
    if (auto home = DataHome(); !home.empty()) bases.push_back(home);
    for (auto& f : FolderList("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"}, system_root)) bases.push_back(f);

    const char* leaf = kind == OpenXRLayerKind::Implicit ? "implicit.d" : "explicit.d";
    std::vector<std::filesystem::path> folders;
    for (const auto& base : bases) {
        // A folder named twice (/etc/xdg in XDG_CONFIG_DIRS and as the default) is searched once.
        const auto folder = (base / "openxr" / "1" / "api_layers" / leaf).lexically_normal();
        // Paths are normalized first, so /etc/./xdg matches /etc/xdg. The first occurrence is
        // kept, so earlier folders keep their priority.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

}  // namespace platform
