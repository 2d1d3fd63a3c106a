#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace kv::test {

// One call of the interface's method channel through kv-flutter, on the messenger's socket
// `socketName` of the client whose environment is `environment`: the line that answers it (a
// result, an error or "noAnswer"), empty when none came. A method that answers nothing
// ("access_token") waits its whole `timeoutMs`.
QJsonObject flutterCall(const QProcessEnvironment &environment, const QString &socketName, const QString &method,
                        const QJsonObject &arguments, int timeoutMs = 30000);

// kvclient as a process, as the process tests drive it: a home of its own with the embedded
// world (its service token known), the messenger's socket through which an outside interface
// calls the stand-in (kv-flutter), and the web engine's debugging port through which the box
// page's script is read and driven.
class ClientSession
{
public:
    static inline const QString kToken = QStringLiteral("process-test-token"); // the world's service token
    // The messenger's socket, in the runtime folder.
    static inline const QString kSocketName = QStringLiteral("kv-process-flutter");

    // Where the client shows its windows.
    enum class Screen {
        Offscreen,   // no X server at all
        TestDisplay, // the X display the test runs on
        Display,     // the X display setDisplayName() names
        Unchosen,    // no platform and no display set: whoever starts it chooses
    };

    ClientSession();
    ~ClientSession(); // kills a client that still runs

    // The home and its settings, and a free debugging port; false with `why`.
    bool prepare(QString *why);
    void setScreen(Screen screen) { m_screen = screen; }
    void setDisplayName(const QString &display) { m_displayName = display; }
    // The client (or whatever starts it) leads a process group of its own, as a terminal's
    // foreground job does, so a test can signal the group as the terminal does.
    void setOwnProcessGroup(bool own) { m_ownProcessGroup = own; }

    QTemporaryDir &home() { return m_home; }
    QProcess &process() { return m_process; }
    QByteArray &output() { return m_output; }
    QMap<QString, QString> &extraEnvironment() { return m_extraEnvironment; }
    QProcessEnvironment environment() const;

    // Starts `program` (the client itself unless told otherwise) and waits until the client
    // offers the messenger's socket; false when it did not in time.
    bool start(const QString &program = QString(), const QStringList &arguments = {});
    // Kills what still runs of it.
    void end();

    // One call through the socket; the printed answer as JSON.
    QJsonObject flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs = 30000) const;
    // An expression evaluated in the box page; invalid when the page is not up or gave no
    // answer within `timeoutMs` (the whole call: finding the page, reaching it, its answer).
    QVariant evaluateInPage(const QString &expression, int timeoutMs = 5000) const;
    // Signs the stand-in in, opens the world's box and waits for its page with its folders.
    void openTheBox();
    // Downloads `boxPath` through the page and the transfer service; waits until it lies whole
    // (`bytes`) in the download folder.
    void downloadThroughThePage(const QString &boxPath, const QByteArray &bytes);

    // The log file the client named as it started; empty when it named none.
    QString logFile() const;
    QByteArray log() const;
    // The folder of the world's box, as the client printed it.
    QString boxStorage() const;
    // The transfer service's journal.
    QString journalFile() const;

    // The client that was told to quit `tookMs` ago has ended, by itself and in order: exit
    // code 0; the transfer service was stopped and told to let go of the box, and only then
    // closed; no page of the web engine outlived its profile; and it ended within a hang guard.
    void expectOrderlyQuit(qint64 tookMs);

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
    QMap<QString, QString> m_extraEnvironment;
    quint16 m_debugPort = 0;
    Screen m_screen = Screen::Offscreen;
    QString m_displayName;
    bool m_ownProcessGroup = false;
};

} // namespace kv::test
