// A descriptor's owner: each of two fresh descriptors goes through moves, resets and hand-overs,
// and is open exactly while someone holds it, and closed once.
#include "platform/owned_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

namespace {

using platform::OwnedFd;

struct Case {
    const char* name;
    // Given both ends of a fresh pipe to own; returns what is still held at its end.
    std::function<OwnedFd(int a, int b)> act;
    bool a_open, b_open;  // while what it returned is held
};

// Whether fd is still the pipe end it was (a closed number could only be taken again by this
// test's own thread, which opens nothing meanwhile).
bool StillOpen(int fd, ino_t pipe) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == pipe;
}

TEST(OwnedFd, EachDescriptorIsOpenWhileHeldAndClosedOnce) {
    const Case cases[] = {
        {"closed at the end of its holder's scope",
         [](int a, int b) {
             OwnedFd kept(a);
             { OwnedFd gone(b); }
             return kept;
         },
         true, false},
        {"moved to a new holder, the old one has nothing left to close",
         [](int a, int b) {
             OwnedFd first(a);
             OwnedFd second(std::move(first));
             EXPECT_FALSE(first.valid());
             { OwnedFd gone(b); }
             return second;
         },
         true, false},
        {"move-assigned, the holder closes what it held and takes the other",
         [](int a, int b) {
             OwnedFd from(a);
             OwnedFd to(b);
             to = std::move(from);
             EXPECT_FALSE(from.valid());
             return to;
         },
         true, false},
        {"move-assigned to itself, it keeps its descriptor",
         [](int a, int b) {
             OwnedFd kept(a);
             OwnedFd& same = kept;
             kept = std::move(same);
             { OwnedFd gone(b); }
             return kept;
         },
         true, false},
        {"reset closes the old and holds the new",
         [](int a, int b) {
             OwnedFd held(a);
             held.reset(b);
             return held;
         },
         false, true},
        {"reset to what it holds keeps it",
         [](int a, int b) {
             OwnedFd held(a);
             held.reset(a);
             { OwnedFd gone(b); }
             return held;
         },
         true, false},
        {"released, it is handed over unclosed",
         [](int a, int b) {
             OwnedFd first(a);
             OwnedFd taker(first.release());
             EXPECT_FALSE(first.valid());
             { OwnedFd gone(b); }
             return taker;
         },
         true, false},
        {"Close closes at once, once, and says so",
         [](int a, int b) {
             OwnedFd held(a);
             EXPECT_EQ(held.Close(), 0);
             EXPECT_FALSE(held.valid());
             errno = 0;
             EXPECT_EQ(held.Close(), -1);
             EXPECT_EQ(errno, EBADF);
             return OwnedFd(b);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(ends[0], &st), 0);
        {
            const OwnedFd left = c.act(ends[0], ends[1]);
            EXPECT_EQ(StillOpen(ends[0], st.st_ino), c.a_open);
            EXPECT_EQ(StillOpen(ends[1], st.st_ino), c.b_open);
        }
        EXPECT_FALSE(StillOpen(ends[0], st.st_ino));
        EXPECT_FALSE(StillOpen(ends[1], st.st_ino));
    }
}

TEST(OwnedFd, ClosingWhatItHeldKeepsTheReasonOfAFailureJustMet) {
    // A number no descriptor can have: its close fails (EBADF), as a close on a failing disk could.
    errno = ENOSPC;
    { OwnedFd held(INT_MAX - 1); }
    EXPECT_EQ(errno, ENOSPC);
    OwnedFd other(INT_MAX - 1);
    errno = ENOSPC;
    other.reset();
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
