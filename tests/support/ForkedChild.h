#pragma once

// A child process that ends as a crashing or quitting client does: forked, it runs `child` and
// ends with _exit and the code `child` returns, so no destructor or handler of the process runs
// after it. The child may only use what was made before the fork.

#include <QDeadlineTimer>

#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

// The child's exit code; -1 when it did not end normally or within two minutes (then it is
// killed).
inline int codeOfChildEndingWithExit(const std::function<int()> &child)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(child());
    int status = 0;
    QDeadlineTimer guard(120000);
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && !guard.hasExpired())
        ::usleep(20000);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kv::test
