#pragma once

#include <QProcess>
#include <QString>

namespace kv::test {

// An X server of the test's own (Xvfb, 1280x1024x24, on the first free display number), for
// a test that ends the server under a client on purpose without touching the display the
// rest of the suite runs on. A missing Xvfb is a failure.
class PrivateXServer
{
public:
    PrivateXServer();
    ~PrivateXServer(); // ends the server if it still runs
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    bool isRunning() const { return m_process.state() == QProcess::Running && !m_display.isEmpty(); }
    // What DISPLAY names it by (":<number>").
    const QString &display() const { return m_display; }
    const QString &error() const { return m_error; }
    // Ends the server as a stop (SIGTERM) or a crash (SIGKILL) does; waits until it is gone.
    void end(bool crash);

private:
    QProcess m_process;
    QString m_display;
    QString m_error;
};

} // namespace kv::test
