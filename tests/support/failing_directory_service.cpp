// A directory service that the account database lists after its files, as sss, ldap or winbind
// are listed, and that loses its server part way: it lists one account of its own, then fails as
// such a service tells glibc it failed. glibc loads it as the service "orlunetest"
// (libnss_orlunetest.so.2); it answers no lookup by name or id, which the files answer first.
#include <nss.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

int listed = 0;

// Copies text into the caller's buffer at used; nullptr when it does not fit.
char* Put(const char* text, char* buffer, std::size_t size, std::size_t& used) {
    const std::size_t length = std::strlen(text) + 1;
    if (size - used < length) return nullptr;
    char* at = buffer + used;
    std::memcpy(at, text, length);
    used += length;
    return at;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] nss_status _nss_orlunetest_setpwent(int) {
    listed = 0;
    return NSS_STATUS_SUCCESS;
}

[[gnu::visibility("default")]] nss_status _nss_orlunetest_endpwent() { return NSS_STATUS_SUCCESS; }

[[gnu::visibility("default")]] nss_status _nss_orlunetest_getpwent_r(struct passwd* entry, char* buffer,
                                                                     std::size_t size, int* error) {
    if (listed > 0) {
        *error = EIO;
        return NSS_STATUS_UNAVAIL;
    }
    std::size_t used = 0;
    entry->pw_name = Put("remote", buffer, size, used);
    entry->pw_passwd = Put("x", buffer, size, used);
    entry->pw_gecos = Put("", buffer, size, used);
    entry->pw_dir = Put("/nonexistent", buffer, size, used);
    entry->pw_shell = Put("/usr/sbin/nologin", buffer, size, used);
    if (!entry->pw_name || !entry->pw_passwd || !entry->pw_gecos || !entry->pw_dir || !entry->pw_shell) {
        *error = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    entry->pw_uid = 3000;
    entry->pw_gid = 3000;
    ++listed;
    return NSS_STATUS_SUCCESS;
}

}  // extern "C"
