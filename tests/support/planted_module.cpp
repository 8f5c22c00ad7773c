// A module as a user could leave one in ~/.local/lib for GTK (GTK_MODULES) or GIO
// (GIO_EXTRA_MODULES) to load: loading it leaves "<its path>.loaded" beside it, naming the
// user id that loaded it. It reads no environment: a root run's may be reset by then.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

[[gnu::constructor]] void MarkLoaded() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&MarkLoaded), &self) == 0 || !self.dli_fname) return;
    const std::string marker = std::string(self.dli_fname) + ".loaded";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = "uid " + std::to_string(::getuid()) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

// The entry points each loader looks up; a module without them is reported, not kept.
extern "C" {
[[gnu::visibility("default")]] void gtk_module_init(int*, char***) {}
[[gnu::visibility("default")]] void g_io_module_load(void*) {}
[[gnu::visibility("default")]] void g_io_module_unload(void*) {}
}
