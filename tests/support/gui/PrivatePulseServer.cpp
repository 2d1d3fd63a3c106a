/*
 * Runs a pulseaudio daemon as a child process whose home, runtime folder and socket lie in a
 * scratch folder. The constructor blocks until the daemon answers with the expected default sink,
 * or gives up and leaves the reason in m_error. Each pactl() call starts a client process of its
 * own against the same socket, and the constructor already uses it to probe the daemon.
 */
#include "tests/support/gui/PrivatePulseServer.h"

#include "tests/support/gui/ChildProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

namespace kv::test {

PrivatePulseServer::PrivatePulseServer()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    // The XDG rules want a runtime folder that its owner alone can access.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    // Inherited values would point to the user's own session bus and sound server.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_daemon.setProcessEnvironment(environment);
    m_daemon.setProgram(QStringLiteral("pulseaudio"));
    // No configuration scripts: only a null sink and the socket.
    m_daemon.setArguments({QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                           QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                           QStringLiteral("--disable-shm=yes"), QStringLiteral("-L"),
                           QStringLiteral("module-null-sink sink_name=kvtest"), QStringLiteral("-L"),
                           QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=")
                               + m_dir.filePath(QStringLiteral("native"))});
    // The daemon's complaints (it warns when run as root) go to a file, shown when it fails.
    m_daemon.setStandardOutputFile(m_dir.filePath(QStringLiteral("daemon.log")));
    // Both streams share one file, so this one appends instead of truncating it.
    m_daemon.setStandardErrorFile(m_dir.filePath(QStringLiteral("daemon.log")), QIODevice::Append);
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000)) {
        m_error = QStringLiteral("pulseaudio did not start: ") + m_daemon.errorString();
        return;
    }
    QDeadlineTimer deadline(10000);
    // A daemon that exits ends the wait early. The deadline is checked between rounds, so a slow
    // pactl call can stretch the wait past ten seconds.
    while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
        // The socket file alone does not show that the daemon answers, so the sink is asked for
        // too; checking the file first spares starting pactl in vain.
        if (QFile::exists(m_dir.filePath(QStringLiteral("native")))
            && pactl({QStringLiteral("get-default-sink")}).value_or(QString()).trimmed() == QLatin1String("kvtest")) {
            m_running = true;
            return;
        }
        QThread::msleep(50);
    }
    QFile log(m_dir.filePath(QStringLiteral("daemon.log")));
    log.open(QIODevice::ReadOnly);
    m_error = QStringLiteral("pulseaudio did not answer: ") + QString::fromUtf8(log.readAll());
}

PrivatePulseServer::~PrivatePulseServer()
{
    endChildProcess(m_daemon);
}

QByteArray PrivatePulseServer::serverAddress() const
{
    // Must name the same socket file as the module argument in the constructor.
    return "unix:" + m_dir.filePath(QStringLiteral("native")).toUtf8();
}

std::optional<QString> PrivatePulseServer::pactl(const QStringList &arguments) const
{
    QProcess process;
    process.setProgram(QStringLiteral("pactl"));
    process.setArguments(QStringList{QStringLiteral("--server=") + QString::fromUtf8(serverAddress())} + arguments);
    process.start();
    // A client that cannot start, takes over five seconds, crashes or exits with a nonzero code
    // gives nullopt. One still running is killed when `process` is destroyed.
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace kv::test
