/*
 * Runs the client as a child process in a home of its own and drives it from outside, through a
 * helper program that calls its messenger socket and through the web engine's debugging port,
 * which evaluates script in the page. prepare() writes the settings and picks that port, then
 * start() launches the program and gathers its console text, in which the log file and the box's
 * storage folder are found by pattern. openTheBox() comes before downloadThroughThePage(), which
 * needs the page loaded. expectOrderlyQuit() belongs after the process has ended, as it judges the
 * exit code and the finished log.
 */
#include "tests/app/client/ClientSession.h"

#include "tests/app/client/ClientHome.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include <unistd.h>

namespace kv::test {

ClientSession::ClientSession() = default;

ClientSession::~ClientSession()
{
    // A failed ASSERT leaves a test with the client still running. Ending it here also reaches the
    // rest of its process group, which QProcess's own destructor would not kill.
    end();
}

// Must succeed before start(). On failure the reason is written through why, which therefore may
// not be null.
bool ClientSession::prepare(QString *why)
{
    if (!m_home.isValid()) {
        *why = QStringLiteral("no home folder");
        return false;
    }
    QFile source(QStringLiteral(KV_SOURCE_CONFIG));
    if (!source.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the test settings cannot be read");
        return false;
    }
    QString settings = QString::fromUtf8(source.readAll());
    // The leading newline ties each key to the start of a line, and the newline after the "="
    // matches an empty value only, so a token or socket name already set would stay. The source
    // settings must hold these lines exactly as spelled here.
    settings.replace(QStringLiteral("\nembedded=false"), QStringLiteral("\nembedded=true"));
    settings.replace(QStringLiteral("\nserviceToken=\n"), QStringLiteral("\nserviceToken=") + kToken + u'\n');
    settings.replace(QStringLiteral("\nsocket=\n"), QStringLiteral("\nsocket=") + kSocketName + u'\n');
    if (!prepareLaunchedHome(m_home, settings.toUtf8())) {
        *why = QStringLiteral("the home cannot be prepared");
        return false;
    }
    m_debugPort = freePortRun(1);
    if (m_debugPort == 0) {
        *why = QStringLiteral("no free port for the debugging port");
        return false;
    }
    return true;
}

// Built afresh at each call, so the screen and the extra variables must be set before start().
// flutterCall() gives the same environment to its helper, which thus shares the client's home.
QProcessEnvironment ClientSession::environment() const
{
    QProcessEnvironment env = clientEnvironment(m_home);
    switch (m_screen) {
    case Screen::Offscreen:
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));
        break;
    // DISPLAY stays as clientEnvironment() left it.
    case Screen::TestDisplay:
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        break;
    case Screen::Display:
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), m_displayName);
        break;
    case Screen::Unchosen:
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        break;
    }
    env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(m_debugPort));
    // A road named in the developer's shell would otherwise make the client walk it.
    env.remove(QStringLiteral("KV_AUTOPILOT"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the session's keyring is not this test's
    env.remove(QStringLiteral("SESSION_MANAGER"));          // nor its session manager
    // Comes last so that a test's own value wins over the removals: the session manager's road
    // inserts the SESSION_MANAGER dropped just above.
    for (auto it = m_extraEnvironment.cbegin(); it != m_extraEnvironment.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

// False when the process does not start within 10 s or does not offer its socket within 60 s. In
// the second case it still runs until end(), and m_output holds what it printed.
bool ClientSession::start(const QString &program, const QStringList &arguments)
{
    m_output.clear();
    m_process.setProcessEnvironment(environment());
    // The modifier runs in the child between fork and exec, where only async-signal-safe calls are
    // allowed. setpgid(0, 0) makes the group's id equal the child's process id, which is what lets
    // a negated id reach the whole group. An ignored SIGINT would survive exec, hence the reset.
    if (m_ownProcessGroup) {
        // As a terminal's foreground job: a group of its own, and Ctrl+C not ignored.
        m_process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::signal(SIGINT, SIG_DFL);
        });
    }
    m_process.start(program.isEmpty() ? QStringLiteral(KV_CLIENT_BINARY) : program, arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    // Ready once the messenger's socket is offered.
    return waitUntil([&] { return m_output.append(m_process.readAllStandardOutput()).contains("Flutter socket"); }, 60000);
}

void ClientSession::end()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (m_ownProcessGroup)
        ::kill(-pid_t(m_process.processId()), SIGKILL);
    m_process.kill();
    m_process.waitForFinished(5000);
}

// Returns the first output line that is a JSON object with a result, an error or a noAnswer; other
// lines are passed over. An empty object means three attempts gave none, so a method may be sent
// up to three times.
QJsonObject flutterCall(const QProcessEnvironment &environment, const QString &socketName, const QString &method,
                        const QJsonObject &arguments, int timeoutMs)
{
    // The socket takes one caller at a time: a call right after another may find the earlier
    // caller not yet let go of on a loaded machine, and get nothing. It is made again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QProcess call;
        call.setProcessEnvironment(environment);
        call.start(QStringLiteral(KV_FLUTTER_CALL),
                   {socketName, QStringLiteral("tarn_method_channel"), method,
                    QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)), QStringLiteral("--timeout"),
                    QString::number(timeoutMs)});
        // The helper gets 40 s beyond its own limit: a call with 1000 is waited for 41 s.
        EXPECT_TRUE(call.waitForFinished(timeoutMs + 40000));
        const QList<QByteArray> lines = call.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.contains(QStringLiteral("result")) || object.contains(QStringLiteral("error"))
                || object.contains(QStringLiteral("noAnswer")))
                return object;
        }
        // The condition is never true, so this is a plain 200 ms pause.
        waitUntil([] { return false; }, 200);
    }
    return {};
}

QJsonObject ClientSession::flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs) const
{
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return kv::test::flutterCall(environment(), kSocketName, method, arguments, timeoutMs);
}

// Asks the debugging port for its targets over HTTP, then sends one Runtime.evaluate over the
// page's web socket. A timeout, a missing page and an undefined result all give an invalid
// QVariant, whose toBool() is false, so callers can simply poll. That is why steps taken for their
// effect end in "; true".
QVariant ClientSession::evaluateInPage(const QString &expression, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    // Both waits share one deadline: if the list took 2 s of 5 s, the socket has 3 s. Once it has
    // passed, 1 ms is left rather than zero.
    const auto left = [&] { return int(std::max<qint64>(1, deadline.remainingTime())); };
    QNetworkAccessManager network;
    QNetworkReply *list = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_debugPort))));
    if (!waitUntil([&] { return list->isFinished(); }, left()))
        return {};
    const QJsonArray targets = QJsonDocument::fromJson(list->readAll()).array();
    list->deleteLater();
    QString debugger;
    for (const QJsonValue &target : targets)
        if (target[QStringLiteral("url")].toString().contains(QStringLiteral("/pcweb/web/myspace")))
            debugger = target[QStringLiteral("webSocketDebuggerUrl")].toString();
    if (debugger.isEmpty())
        return {};
    QWebSocket socket;
    QVariant value;
    bool answered = false;
    // The debugger also sends events, which carry no id and so read as 0; only the reply to call 1
    // counts.
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString &message) {
        const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
        if (object[QStringLiteral("id")].toInt() != 1)
            return;
        // The outer result is the protocol's reply, the inner one the evaluated object: for 2+3 it
        // is {"id":1,"result":{"result":{"type":"number","value":5}}}.
        value = object[QStringLiteral("result")][QStringLiteral("result")][QStringLiteral("value")].toVariant();
        answered = true;
    });
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&] {
        const QJsonObject call{{QStringLiteral("id"), 1},
                               {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                               {QStringLiteral("params"), QJsonObject{{QStringLiteral("expression"), expression},
                                                                      {QStringLiteral("returnByValue"), true}}}};
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    });
    socket.open(QUrl(debugger));
    waitUntil([&] { return answered; }, left());
    return value;
}

// The ASSERTs leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The answers
// to access_token and open_nas are not looked at; the list and the page show whether they took
// effect.
void ClientSession::openTheBox()
{
    flutterCall(QStringLiteral("access_token"), {{QStringLiteral("token"), kToken}, {QStringLiteral("environment"), 1}}, 1000);
    const QJsonObject list = flutterCall(QStringLiteral("nas_list"), {{QStringLiteral("token"), kToken}});
    const QJsonArray boxes = list[QStringLiteral("result")][QStringLiteral("deviceList")].toArray();
    ASSERT_EQ(boxes.size(), 1) << QJsonDocument(list).toJson().toStdString();
    flutterCall(QStringLiteral("open_nas"), {{QStringLiteral("deviceId"), boxes[0][QStringLiteral("deviceId")].toString()}},
                1000);
    // The box's top folder must hold at least one entry, or this wait runs out.
    ASSERT_TRUE(waitUntil(
        [&] {
            return evaluateInPage(QStringLiteral("!!(window.kvPage && kvPage.ready && !kvPage.loading && "
                                                 "kvPage.entries.length > 0)"))
                .toBool();
        },
        60000));
}

// The path is put into script between single quotes as it is, so it may hold no quote or
// backslash. "/Documents/quit-note-0.txt" splits into folder "/Documents" and name
// "quit-note-0.txt".
void ClientSession::downloadThroughThePage(const QString &boxPath, const QByteArray &bytes)
{
    const QString folder = QFileInfo(boxPath).path();
    const QString name = QFileInfo(boxPath).fileName();
    // The page's own steps are taken once, so each must be seen to reach the page: a busy
    // client can take longer than a poll's few seconds to answer.
    ASSERT_TRUE(evaluateInPage(QStringLiteral("kvPage.open('%1'); true").arg(folder), 30000).toBool()) << "open " << folder.toStdString();
    // The "true" above only says the script ran. The file must be listed before it can be
    // selected.
    ASSERT_TRUE(waitUntil(
        [&] {
            return evaluateInPage(QStringLiteral("!kvPage.loading && kvPage.currentPath === '%1' && "
                                                 "kvPage.entries.some(function (e) { return e.name === '%2'; })")
                                      .arg(folder, name))
                .toBool();
        },
        30000))
        << boxPath.toStdString();
    ASSERT_TRUE(evaluateInPage(QStringLiteral("kvPage.ops.select(['%1']); kvPage.ops.download(); true").arg(boxPath), 30000)
                    .toBool())
        << "download " << boxPath.toStdString();
    // The bytes are compared because a file can be there before it is whole. Only the first file
    // of that name is looked at, so the name should be new to the home.
    ASSERT_TRUE(waitUntil(
        [&] {
            QDirIterator found(m_home.filePath(QStringLiteral("Downloads")), {name}, QDir::Files, QDirIterator::Subdirectories);
            if (!found.hasNext())
                return false;
            QFile file(found.next());
            return file.open(QIODevice::ReadOnly) && file.readAll() == bytes;
        },
        60000))
        << "no whole " << name.toStdString() << " in " << m_home.filePath(QStringLiteral("Downloads")).toStdString()
        << "; the page's transfers: "
        << evaluateInPage(QStringLiteral("document.getElementById('transfers').innerText"), 30000).toString().toStdString();
}

// Empty until the console has named the log; log() then gives empty bytes too.
QString ClientSession::logFile() const
{
    return QRegularExpression(QStringLiteral("details in (\\S+) \\(KV_VERBOSE")).match(QString::fromUtf8(m_output)).captured(1);
}

QByteArray ClientSession::log() const
{
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pattern follows the client's console line, two spaces included, and ends the path at the
// first blank.
QString ClientSession::boxStorage() const
{
    return QRegularExpression(QStringLiteral("storage (\\S+)  private port")).match(QString::fromUtf8(m_output)).captured(1);
}

QString ClientSession::journalFile() const
{
    return m_home.filePath(QStringLiteral("data/KorviCloudPro/kv-transfer-parts.json"));
}

void ClientSession::expectOrderlyQuit(qint64 tookMs)
{
    // exitCode() has a meaning only after a normal exit, so both are checked.
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
    const QByteArray errors = m_process.readAllStandardError();
    const QByteArray logged = log();
    ASSERT_FALSE(logged.isEmpty()) << logFile().toStdString();
    const QRegularExpressionMatch closed =
        QRegularExpression(QStringLiteral("simulated transfer service on port \\d+ closed; its last orders: ([^\\n]*)"))
            .match(QString::fromUtf8(logged));
    ASSERT_TRUE(closed.hasMatch()) << "the transfer service was never closed";
    // Only the last two orders count: "upload, stop, deinit" passes, "deinit, stop" does not.
    EXPECT_TRUE(closed.captured(1).trimmed().endsWith(QStringLiteral("stop, deinit"))) << closed.captured(0).toStdString();
    EXPECT_FALSE(logged.contains("did not answer the quit in time")) << logged.right(3000).toStdString();
    // Qt WebEngine warns in these words when a profile is released while a page still uses it, so
    // this checks the order of destruction.
    for (const QByteArray &said : {logged, errors})
        EXPECT_FALSE(said.contains("Expect troubles")) << said.right(3000).toStdString();
    // The time is told, not checked: a loaded machine stretches it. That the service answered
    // the quit, rather than the quit's own limit ending the wait, shows in the log above.
    std::cout << "[ quit took " << tookMs << " ms ]" << std::endl;
}

} // namespace kv::test
