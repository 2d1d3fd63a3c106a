/*
 * Starts a child with its standard output on a pipe filled beforehand, then follows it through
 * /proc and waitpid. start() counts the bytes it puts in, and readAvailable() drops exactly that
 * many before it keeps any as output. Whichever wait first sees the child end stores the status in
 * m_status, and from then on the pid is neither waited for nor killed.
 */
#include "tests/support/HeldOutputProcess.h"

#include "tests/support/Wait.h"

#include <QFile>

#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

HeldOutputProcess::~HeldOutputProcess()
{
    // A stored status means the child was reaped, and its pid may by now belong to another
    // process.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_read >= 0)
        ::close(m_read);
}

bool HeldOutputProcess::start(const QString &program, const QStringList &arguments,
                              const QProcessEnvironment &environment)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // One page of pipe, filled to the last byte: the child's first write waits for the test.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const QByteArray filler(4096, 'x');
    // Single bytes fill the pipe completely and count its real capacity: 4096 writes if it holds
    // 4096 bytes. Blocking mode has to return before the spawn, because the child shares the write
    // end's flags and would get EAGAIN instead of waiting.
    for (;;) {
        const ssize_t wrote = ::write(fds[1], filler.constData(), 1);
        if (wrote != 1)
            break;
        ++m_filling;
    }
    ::fcntl(fds[1], F_SETFL, 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

    std::vector<QByteArray> argumentBytes{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    // These pointers lead into argumentBytes, which must stay unchanged until posix_spawn returns.
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentBytes;
    for (const QString &entry : environment.toStringList())
        environmentBytes.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : environmentBytes)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts as any program does: nothing blocked, the stopping signals at their default.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed = ::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    m_read = fds[0];
    if (failed != 0) {
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from killing a
        // stranger.
        m_pid = -1;
        return false;
    }
    return true;
}

bool HeldOutputProcess::waitUntilBlockedWriting(int timeoutMs)
{
    const QString path = QStringLiteral("/proc/%1/syscall").arg(m_pid);
    // The kernel shows the call number, then the arguments in hex: "1 0x1 " on x86-64. The closing
    // space keeps descriptor 0x10 from matching.
    const QByteArray writing = QByteArray::number(SYS_write) + " 0x1 ";
    return waitUntil(
        [&] {
            int status = 0;
            if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            // An ended child stops the wait early, and the check of m_status after it turns the
            // result into false.
            if (m_status)
                return true;
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll().startsWith(writing);
        },
        timeoutMs) && !m_status;
}

bool HeldOutputProcess::catches(int signal) const
{
    QFile file(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:"))
            continue;
        bool ok = false;
        // Signal n is bit n - 1 of the hex mask: SIGTERM, 15, is 0x4000.
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask >> (signal - 1)) & 1U;
    }
    return false;
}

void HeldOutputProcess::readAvailable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_read, buffer, sizeof buffer);
        if (got <= 0)
            return;
        // With 100 filler bytes left and 150 read, 100 are skipped and 50 kept.
        qint64 skip = qMin<qint64>(m_filling, got);
        m_filling -= skip;
        m_output.append(buffer + skip, got - skip);
    }
}

std::optional<int> HeldOutputProcess::waitForExit(int timeoutMs)
{
    waitUntil(
        [&] {
            readAvailable();
            int status = 0;
            if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            return m_status.has_value();
        },
        timeoutMs);
    // Output written between the last read and the exit is still in the pipe.
    readAvailable();
    return m_status;
}

} // namespace kv::test
