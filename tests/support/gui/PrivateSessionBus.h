#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kv::test {

// A message bus of the test's own (dbus-daemon with the session configuration), so tests
// of desktop services never touch the user's buses. A missing dbus-daemon is a failure.
class PrivateSessionBus
{
public:
    // Listening in a scratch folder of its own, or at `socketPath` when one is given (a
    // session's own bus socket, say).
    explicit PrivateSessionBus(const QString &socketPath = QString());
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    const QString &address() const { return m_address; }
    const QString &error() const { return m_error; }
    // A new connection to this bus under the given connection name (one made earlier under
    // that name is closed first).
    QDBusConnection connect(const QString &connectionName) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};

} // namespace kv::test
