#include "tests/support/gui/PrivateSessionBus.h"

#include "tests/support/gui/ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>

namespace kv::test {

PrivateSessionBus::PrivateSessionBus(const QString &socketPath)
{
    // Our own configuration: a socket in the scratch folder (or where asked), anyone of this
    // user may own any name, nothing is activated.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(socketPath.isEmpty() ? QStringLiteral("unix:dir=") + m_dir.path()
                                    : QStringLiteral("unix:path=") + socketPath).toUtf8());
    file.close();

    m_daemon.setProgram(QStringLiteral("dbus-daemon"));
    m_daemon.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                           QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString();
        return;
    }
    QByteArray line;
    QDeadlineTimer deadline(5000);
    while (!line.contains('\n') && !deadline.hasExpired()) {
        m_daemon.waitForReadyRead(100);
        line += m_daemon.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line).trimmed();
    if (m_address.isEmpty())
        m_error = QStringLiteral("dbus-daemon gave no address: ") + QString::fromUtf8(m_daemon.readAllStandardError());
}

PrivateSessionBus::~PrivateSessionBus()
{
    endChildProcess(m_daemon);
}

QDBusConnection PrivateSessionBus::connect(const QString &connectionName) const
{
    // A name is the process's for as long as it lives: a connection an earlier test made under
    // it leads to that test's bus, which is gone.
    QDBusConnection::disconnectFromBus(connectionName);
    return QDBusConnection::connectToBus(m_address, connectionName);
}

} // namespace kv::test
