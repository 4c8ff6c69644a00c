// Runs part of a test in a child process: for what may end the process
// (a crash, a resource limit) or must run beside the test's own process.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace cwmp::test {

// Runs body in a forked child that then exits with 0; gives its wait status.
template <typename F>
int in_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "fork or wait failed";
    return status;
}

}  // namespace cwmp::test
