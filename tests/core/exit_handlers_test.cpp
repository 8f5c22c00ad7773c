#include "platform/exit_handlers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

int exit_pipe = -1;

void WriteA() { (void)!write(exit_pipe, "a", 1); }
void WriteB() { (void)!write(exit_pipe, "b", 1); }

// What the handlers that a child registers with the given calls write when it exits.
template <class Register>
std::string AtExitOfChild(Register registrations) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        exit_pipe = fds[1];
        registrations();
        std::exit(0);
    }
    close(fds[1]);
    std::string written;
    char c = 0;
    while (read(fds[0], &c, 1) == 1) written += c;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return written;
}

}  // namespace

TEST(AtExit, RegistersEachHandlerOnceAndRunsThemInReverse) {
    // What a renderer back end initialised with each new window does: the same handler again.
    EXPECT_EQ(AtExitOfChild([] {
                  for (int i = 0; i < 50; ++i) atexit(WriteA);
                  atexit(WriteB);
                  atexit(WriteA);
              }),
              "ba");
}
