#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

namespace kv::test {

// A child process whose standard output is a pipe that is already full when it starts: its
// first write there blocks until the test reads. The test can look at the process at the
// very moment it first speaks (which signals it catches) and act right then, with no race
// to win: the process cannot get past that write until the test lets it.
class HeldOutputProcess
{
public:
    HeldOutputProcess() = default;
    HeldOutputProcess(const HeldOutputProcess &) = delete;
    HeldOutputProcess &operator=(const HeldOutputProcess &) = delete;
    // A process still running is killed and reaped.
    ~HeldOutputProcess();

    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    pid_t pid() const { return m_pid; }

    // Waits until the process's main thread is blocked writing to its standard output; false
    // when it ended first or the hang guard ran out.
    bool waitUntilBlockedWriting(int timeoutMs = 30000);
    // Whether the process has a handler of its own for the signal.
    bool catches(int signal) const;

    // Waits for the process to end, reading its output meanwhile so it never blocks on it;
    // the wait status, none when the hang guard ran out.
    std::optional<int> waitForExit(int timeoutMs = 60000);
    // What the process wrote to its standard output so far (without the test's filling).
    QByteArray output() const { return m_output; }

private:
    void readAvailable();

    pid_t m_pid = -1;
    int m_read = -1;
    qint64 m_filling = 0; // bytes of the test's own still ahead of the process's output
    QByteArray m_output;
    std::optional<int> m_status;
};

} // namespace kv::test
