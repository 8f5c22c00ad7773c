#pragma once
// A desktop entry's command line as GLib reads it.
#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The command line of a desktop entry as GLib reads it: its Exec value split as a desktop splits
// it; empty when GLib cannot load the entry (error says why) or it holds no Exec.
inline std::vector<std::string> ExecArgs(const std::filesystem::path& entry, std::string* error = nullptr) {
    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    std::vector<std::string> args;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &failure)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
            for (gchar** a = argv; *a; ++a) args.push_back(*a);
        g_strfreev(argv);
        g_free(exec);
    } else if (error) {
        *error = failure->message;
    }
    g_clear_error(&failure);
    g_key_file_free(file);
    return args;
}

}  // namespace testsupport
