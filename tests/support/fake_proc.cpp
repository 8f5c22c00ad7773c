// A stand-in for another program, copied by the tests under the name they need (a copy, not
// a link, so the process table shows that name). Sleeps until it is killed; with --window it
// shows titled X11 windows and ends when asked to close them, unless --ignore-close.
// Started without arguments (as the watcher starts its overlay) it reads them, one per line,
// from "fake_proc.args" in its working directory; --report FILE writes its working directory
// and open descriptors there.
#include <dirent.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One per --window argument; a following --unmapped or --transient changes only the most recent
// spec.
struct WindowSpec {
    std::string title;
    bool mapped = true;
    bool transient = false;
};

// Interns name, creating the atom if it does not exist yet (only_if_exists is 0). Returns
// XCB_ATOM_NONE when no reply comes; the reply is freed either way.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// Writes to path.tmp and then renames it, so a reader polling for path never sees a half-written
// report.
void Report(const std::string& path) {
    // The descriptors are listed before the report's own file is opened.
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        // The descriptor opendir itself holds is left out of the list.
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    std::ofstream out(path + ".tmp");
    char cwd[4096];
    out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    for (int fd : fds) out << "fd " << fd << "\n";
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::ifstream in("fake_proc.args");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) args.push_back(line);
    }
    std::vector<WindowSpec> specs;
    bool ignore_close = false;
    std::string report;
    // Unknown arguments are ignored, as is a --window or --report with no value after it. For
    // example, "--window A --transient --window B --unmapped" gives a mapped transient A and an
    // unmapped B.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--window" && i + 1 < args.size())
            specs.push_back({args[++i]});
        else if (args[i] == "--unmapped" && !specs.empty())
            specs.back().mapped = false;
        else if (args[i] == "--transient" && !specs.empty())
            specs.back().transient = true;
        else if (args[i] == "--ignore-close")
            ignore_close = true;
        else if (args[i] == "--report" && i + 1 < args.size())
            report = args[++i];
    }
    // Runs before the display connection exists, so the X socket never appears among the listed
    // descriptors.
    if (!report.empty()) Report(report);
    // Without windows it only waits; pause returns after a handled signal, and the loop waits
    // again.
    if (specs.empty()) {
        for (;;) ::pause();
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "fake_proc: cannot connect to the display (%d)\n", xcb_connection_has_error(c));
        return 3;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS"), delete_window = Atom(c, "WM_DELETE_WINDOW");
    const xcb_atom_t wm_pid = Atom(c, "_NET_WM_PID"), net_name = Atom(c, "_NET_WM_NAME"),
                     utf8 = Atom(c, "UTF8_STRING");
    // Stored as _NET_WM_PID on every window, letting windows be matched to this process.
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    // A single unmapped owner window, created on first need, serves as WM_TRANSIENT_FOR for every
    // transient spec.
    xcb_window_t owner = 0;
    for (const WindowSpec& s : specs) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 120, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
        // With an empty title, neither name property is set.
        if (!s.title.empty()) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name, utf8, 8, s.title.size(),
                                s.title.data());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                s.title.size(), s.title.data());
        }
        if (s.transient) {
            if (!owner) {
                owner = xcb_generate_id(c);
                xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 10, 10, 0,
                                  XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            }
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32,
                                1, &owner);
        }
        // An unmapped window still exists and keeps its properties.
        if (s.mapped) xcb_map_window(c, w);
    }
    xcb_flush(c);
    // xcb_wait_for_event returns null only when the connection fails, which ends the loop.
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        // The mask clears the bit marking events sent by another client, so WM_DELETE_WINDOW
        // requests sent that way still match.
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            // A close request for any one of its windows ends the whole program. With
            // --ignore-close the message is discarded and it keeps running.
            if (m->type == protocols && m->data.data32[0] == delete_window && !ignore_close) {
                std::free(e);
                xcb_disconnect(c);
                return 0;
            }
        }
        std::free(e);
    }
    std::fprintf(stderr, "fake_proc: the display connection broke (%d)\n", xcb_connection_has_error(c));
    // Exit code 4 means a broken display connection, as opposed to 3 for a failed connect.
    return 4;
}
