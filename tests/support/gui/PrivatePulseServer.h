#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace kv::test {

// A PulseAudio server of the test's own with one null sink "kvtest" as its default, on a
// socket in a scratch folder; pactl() asks it as a user would. A missing daemon is a failure.
class PrivatePulseServer
{
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer &) = delete;
    PrivatePulseServer &operator=(const PrivatePulseServer &) = delete;

    bool isRunning() const { return m_running; }
    const QString &error() const { return m_error; }
    // "unix:<socket>"
    QByteArray serverAddress() const;
    // pactl's standard output; nothing when it failed.
    std::optional<QString> pactl(const QStringList &arguments) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    bool m_running = false;
    QString m_error;
};

} // namespace kv::test
