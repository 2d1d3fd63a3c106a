/*
 * Starts Xvfb as a child process and learns from its output which display it took. The constructor
 * blocks until that number arrives, the server exits or the time is up, and leaves either
 * m_display or m_error filled. end() stops the server in the middle of a test.
 */
#include "tests/support/gui/PrivateXServer.h"

#include "tests/support/gui/ChildProcess.h"

#include <QDeadlineTimer>

namespace kv::test {

PrivateXServer::PrivateXServer()
{
    // The server picks a free display number itself and writes it to its standard output
    // once it takes connections.
    m_process.setProgram(QStringLiteral("Xvfb"));
    m_process.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-noreset")});
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("Xvfb did not start: ") + m_process.errorString();
        return;
    }
    QByteArray number;
    QDeadlineTimer deadline(30000);
    // The number may arrive in pieces, so read up to the newline: "99" and a newline become ":99".
    while (!number.contains('\n') && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        number += m_process.readAllStandardOutput();
    }
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (ok)
        m_display = QStringLiteral(":%1").arg(display);
    else
        m_error = QStringLiteral("Xvfb named no display: ") + QString::fromLocal8Bit(m_process.readAllStandardError());
}

PrivateXServer::~PrivateXServer()
{
    endChildProcess(m_process);
}

void PrivateXServer::end(bool crash)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (crash)
        m_process.kill();
    else
        m_process.terminate();
    // Waiting also lets QProcess notice the exit, so isRunning() turns false although m_display
    // keeps its text.
    m_process.waitForFinished(30000);
}

} // namespace kv::test
