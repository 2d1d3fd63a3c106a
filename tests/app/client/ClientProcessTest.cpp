// kvclient as a process: offscreen, with the embedded world and the messenger's socket. An
// outside interface calls "access_token", "nas_list" and "open_nas" through kv-flutter; the
// box's page is read through QtWebEngine's remote debugging port; a second kvclient brings
// the first forward and leaves; SIGTERM ends it within seconds, its QtWebEngine processes
// with it. A world that cannot start ends the client with a clear message. Another account
// of the computer, knowing the local transfer service's ports, gets nothing of the user's.

#include "tests/app/client/ClientHome.h"
#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "tests/support/HeldOutputProcess.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QLocalSocket>
#include <QtEndian>
#include <QHostAddress>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <csignal>

#include <optional>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("process-test-token");
const QString kSocketName = QStringLiteral("kv-process-flutter");

// The PIDs whose parent is `pid`.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (comm) state ppid …": the name may hold spaces, so read after its last ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            children.append(id);
    }
    return children;
}

// The remote ends ("address:port" in /proc's hexadecimal) of the TCP sockets a process holds,
// IPv4 and IPv6, as host addresses; listening sockets have none.
QList<QHostAddress> remoteAddressesOf(qint64 pid)
{
    QSet<QByteArray> inodes;
    const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fdFolder).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(QDir(fdFolder).filePath(fd));
        if (target.contains(QStringLiteral("socket:[")))
            inodes.insert(target.section(u'[', 1).chopped(1).toUtf8());
    }
    QList<QHostAddress> remotes;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/").arg(pid) + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            const QByteArray hex = fields[2].split(':').value(0);
            const QByteArray raw = QByteArray::fromHex(hex);
            QHostAddress address;
            if (raw.size() == 4) {
                // Host byte order (little-endian) in the table.
                address = QHostAddress(quint32(quint8(raw[3])) << 24 | quint32(quint8(raw[2])) << 16
                                       | quint32(quint8(raw[1])) << 8 | quint32(quint8(raw[0])));
            } else if (raw.size() == 16) {
                Q_IPV6ADDR bytes;
                for (int word = 0; word < 4; ++word)
                    for (int b = 0; b < 4; ++b)
                        bytes[word * 4 + b] = quint8(raw[word * 4 + 3 - b]);
                address = QHostAddress(bytes);
            }
            if (!address.isNull() && address != QHostAddress::AnyIPv4 && address != QHostAddress::AnyIPv6)
                remotes.append(address);
        }
    }
    return remotes;
}

bool processExists(qint64 pid)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

class ClientProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        ASSERT_TRUE(m_home.isValid());
        QFile source(QStringLiteral(KV_SOURCE_CONFIG));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QString settings = QString::fromUtf8(source.readAll());
        settings.replace(QStringLiteral("\nembedded=false"), QStringLiteral("\nembedded=true"));
        settings.replace(QStringLiteral("\nserviceToken=\n"), QStringLiteral("\nserviceToken=") + kToken + u'\n');
        settings.replace(QStringLiteral("\nsocket=\n"), QStringLiteral("\nsocket=") + kSocketName + u'\n');
        writeFile(QStringLiteral("kvclient.conf"), settings.toUtf8());
        // A launch after the first: the permission alert has been answered.
        writeFile(QStringLiteral("config/kvclient.defaults.ini"), "[General]\ncheckAndRequestPermissions=true\n");
        QDir(m_home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_debugPort = kv::test::freePortRun(1);
        ASSERT_NE(m_debugPort, 0);
    }

    void TearDown() override
    {
        for (QProcess *process : {&m_client, &m_second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_home.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = kv::test::clientEnvironment(m_home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"), QStringLiteral("127.0.0.1:%1").arg(m_debugPort));
        env.remove(QStringLiteral("KV_AUTOPILOT"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the session's keyring is not this test's
        env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

    // One call through the socket; the printed answer as JSON.
    QJsonObject flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs = 30000)
    {
        QProcess call;
        call.setProcessEnvironment(environment());
        call.start(QStringLiteral(KV_FLUTTER_CALL),
                   {kSocketName, QStringLiteral("tarn_method_channel"), method,
                    QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)), QStringLiteral("--timeout"),
                    QString::number(timeoutMs)});
        EXPECT_TRUE(call.waitForFinished(40000));
        const QList<QByteArray> lines = call.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.contains(QStringLiteral("result")) || object.contains(QStringLiteral("error"))
                || object.contains(QStringLiteral("noAnswer")))
                return object;
        }
        return {};
    }

    // Evaluates an expression in the box page through the remote debugging port.
    QVariant evaluateInPage(const QString &expression)
    {
        QNetworkAccessManager network;
        QNetworkReply *list = network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(m_debugPort))));
        if (!kv::test::waitUntil([&] { return list->isFinished(); }, 5000))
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
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [&](const QString &message) {
            const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
            if (object[QStringLiteral("id")].toInt() != 1)
                return;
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
        kv::test::waitUntil([&] { return answered; }, 5000);
        return value;
    }

    // Signs the stand-in interface in, opens the world's box and waits for its page.
    void openTheBox()
    {
        flutterCall(QStringLiteral("access_token"), {{QStringLiteral("token"), kToken}, {QStringLiteral("environment"), 1}},
                    1000);
        const QJsonObject list = flutterCall(QStringLiteral("nas_list"), {{QStringLiteral("token"), kToken}});
        const QJsonArray boxes = list[QStringLiteral("result")][QStringLiteral("deviceList")].toArray();
        ASSERT_EQ(boxes.size(), 1) << QJsonDocument(list).toJson().toStdString();
        flutterCall(QStringLiteral("open_nas"), {{QStringLiteral("deviceId"), boxes[0][QStringLiteral("deviceId")].toString()}},
                    1000);
        ASSERT_TRUE(kv::test::waitUntil(
            [&] {
                return evaluateInPage(QStringLiteral("!!(window.kvPage && kvPage.ready && !kvPage.loading && "
                                                     "kvPage.entries.length > 0)"))
                    .toBool();
            },
            60000));
    }

    bool startClient()
    {
        m_client.setProcessEnvironment(environment());
        m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
        if (!m_client.waitForStarted(10000))
            return false;
        // Ready once the messenger's socket is offered.
        return kv::test::waitUntil(
            [&] { return m_output.append(m_client.readAllStandardOutput()).contains("Flutter socket"); }, 30000);
    }

    QTemporaryDir m_home;
    quint16 m_debugPort = 0;
    QProcess m_client;
    QProcess m_second;
    QByteArray m_output;
};

TEST_F(ClientProcess, TheSocketsRoadReachesThePageAndSigtermEndsEverything)
{
    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    // The embedded world says where it listens, all on this machine.
    EXPECT_TRUE(m_output.contains("embedded world")) << m_output.toStdString();
    EXPECT_TRUE(m_output.contains("cloud (TLS) https://127.0.0.1:")) << m_output.toStdString();

    // The token is stored and answers nothing.
    const QJsonObject token = flutterCall(QStringLiteral("access_token"),
                                          {{QStringLiteral("token"), kToken}, {QStringLiteral("environment"), 1}}, 1000);
    EXPECT_FALSE(token.contains(QStringLiteral("result"))) << QJsonDocument(token).toJson().toStdString();
    const QJsonObject list = flutterCall(QStringLiteral("nas_list"), {{QStringLiteral("token"), kToken}});
    const QJsonArray boxes = list[QStringLiteral("result")][QStringLiteral("deviceList")].toArray();
    ASSERT_EQ(boxes.size(), 1) << QJsonDocument(list).toJson().toStdString();
    const QString deviceId = boxes[0][QStringLiteral("deviceId")].toString();
    EXPECT_FALSE(deviceId.isEmpty());
    flutterCall(QStringLiteral("open_nas"), {{QStringLiteral("deviceId"), deviceId}}, 1000);

    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            return evaluateInPage(QStringLiteral("!!(window.kvPage && kvPage.ready && !kvPage.loading && "
                                                 "kvPage.currentPath === '/' && kvPage.entries.length > 0)"))
                .toBool();
        },
        60000));
    const QStringList names = evaluateInPage(QStringLiteral("kvPage.entries.map(function (e) { return e.name; }).join(',')"))
                                  .toString()
                                  .split(u',');
    EXPECT_TRUE(names.contains(QStringLiteral("Documents"))) << names.join(u',').toStdString();

    // Everything the client (and its web engine) is connected to is on this machine.
    QList<qint64> processes = childrenOf(m_client.processId());
    processes.append(m_client.processId());
    int connections = 0;
    for (qint64 process : processes) {
        for (const QHostAddress &remote : remoteAddressesOf(process)) {
            ++connections;
            bool ipv4 = false;
            const quint32 v4 = remote.toIPv4Address(&ipv4);
            EXPECT_TRUE(remote.isLoopback() || (ipv4 && (v4 >> 24) == 127)) << remote.toString().toStdString();
        }
    }
    EXPECT_GT(connections, 0);

    // Bad input on the socket: a second client is refused while one holds it; a frame beyond
    // the limit or a truncated one drops its sender; an unknown channel answers nothing. The
    // client stays up and answers the next caller.
    {
        QLocalSocket holder;
        holder.connectToServer(m_home.filePath(QStringLiteral("runtime/")) + kSocketName);
        ASSERT_TRUE(holder.waitForConnected(5000));
        kv::test::waitUntil([] { return false; }, 200);
        EXPECT_FALSE(flutterCall(QStringLiteral("bundle_path"), {}, 2000).contains(QStringLiteral("result")));
        // Beyond the limit: the length says 16 MiB + 1.
        QByteArray oversize(4, '\0');
        qToLittleEndian<quint32>(kv::flutter::FlutterFrame::kMaxFrameBytes + 1, oversize.data());
        holder.write(oversize + QByteArray(64, 'x'));
        holder.flush();
        EXPECT_TRUE(kv::test::waitUntil([&] {
            holder.waitForReadyRead(50);
            return holder.state() == QLocalSocket::UnconnectedState;
        }, 5000));
    }
    {
        // A frame cut short, then the sender goes away.
        QLocalSocket cut;
        cut.connectToServer(m_home.filePath(QStringLiteral("runtime/")) + kSocketName);
        ASSERT_TRUE(cut.waitForConnected(5000));
        kv::flutter::FlutterFrame frame;
        frame.channel = QStringLiteral("tarn_method_channel");
        frame.replyId = 1;
        frame.payload = kv::flutter::StandardMethodCodec::encodeMethodCall({QStringLiteral("bundle_path"), {}});
        cut.write(frame.encode().left(9));
        cut.flush();
        cut.disconnectFromServer();
    }
    EXPECT_TRUE(kv::test::waitUntil(
        [&] { return flutterCall(QStringLiteral("bundle_path"), {}, 2000).contains(QStringLiteral("result")); }, 10000));
    EXPECT_TRUE(flutterCall(QStringLiteral("bundle_path"), {}, 2000)[QStringLiteral("result")].isObject());
    QProcess unknown;
    unknown.setProcessEnvironment(environment());
    unknown.start(QStringLiteral(KV_FLUTTER_CALL), {kSocketName, QStringLiteral("no_such_channel"), QStringLiteral("bundle_path"),
                                                    QStringLiteral("{}"), QStringLiteral("--timeout"), QStringLiteral("3000")});
    ASSERT_TRUE(unknown.waitForFinished(10000));
    EXPECT_TRUE(unknown.readAllStandardOutput().contains("\"noAnswer\""));
    EXPECT_EQ(m_client.state(), QProcess::Running);

    // A second client brings the first forward and leaves at once.
    m_second.setProcessEnvironment(environment());
    m_second.start(QStringLiteral(KV_CLIENT_BINARY), {});
    ASSERT_TRUE(m_second.waitForFinished(20000));
    EXPECT_EQ(m_second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_second.exitCode(), 0);
    EXPECT_TRUE(m_second.readAllStandardOutput().contains("already running"));
    EXPECT_EQ(m_client.state(), QProcess::Running);

    const QList<qint64> children = childrenOf(m_client.processId());
    EXPECT_FALSE(children.isEmpty()); // the web engine's processes
    ::kill(pid_t(m_client.processId()), SIGTERM);
    ASSERT_TRUE(m_client.waitForFinished(15000));
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_client.exitCode(), 0);
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            for (qint64 child : children)
                if (processExists(child))
                    return false;
            return true;
        },
        10000));
}

// Whoever started the client may stop it from its first word on. The word is held in its
// pipe until the test reads it: the handlers must be there by then, and a SIGTERM sent at
// that moment ends the client as Quit does, never by the signal's default.
TEST_F(ClientProcess, HandlesSignalsFromItsFirstWordOn)
{
    kv::test::HeldOutputProcess client;
    ASSERT_TRUE(client.start(QStringLiteral(KV_CLIENT_BINARY), {}, environment()));
    ASSERT_TRUE(client.waitUntilBlockedWriting()) << client.output().constData();
    EXPECT_TRUE(client.catches(SIGTERM));
    EXPECT_TRUE(client.catches(SIGINT));
    ::kill(client.pid(), SIGTERM);
    const std::optional<int> status = client.waitForExit(60000);
    ASSERT_TRUE(status) << client.output().constData();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << client.output().constData();
}

TEST_F(ClientProcess, AWorldThatCannotStartEndsTheClientWithAMessage)
{
    // No application the world could know: the world refuses to start.
    writeFile(QStringLiteral("kvclient.conf"), "[world]\nembedded=true\n[app]\nid=\nkey=\n");
    m_client.setProcessEnvironment(environment());
    m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
    ASSERT_TRUE(m_client.waitForFinished(30000));
    EXPECT_EQ(m_client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_client.exitCode(), 3);
    EXPECT_TRUE(m_client.readAllStandardError().contains("the embedded world did not start"));
}

// Another account of the computer knows the ports of the local transfer service (they are no
// secret) and tries what the service offers every local process: uploading the user's files
// to the box, downloading into the user's folders, listening for task rows. It gets nothing.
TEST_F(ClientProcess, AnotherLocalAccountGetsNothingOfTheUsers)
{
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty() || !::getpwnam("nobody")) {
        if (ci)
            FAIL() << "another user id is needed: run as root with setpriv and the user nobody";
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run a second user id";
    }
    // The user's own things: a folder and a file only the user may read, a folder in it.
    const QString privateFolder = m_home.filePath(QStringLiteral("private"));
    writeFile(QStringLiteral("private/secret.txt"), "the user's secret 5b1e");
    writeFile(QStringLiteral("private/album/photo.jpg"), "the user's photo 77d0");
    const QString secret = privateFolder + QStringLiteral("/secret.txt");
    const QString album = privateFolder + QStringLiteral("/album");
    ASSERT_TRUE(QFile::setPermissions(privateFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(album, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    openTheBox();
    const QRegularExpressionMatch ports =
        QRegularExpression(QStringLiteral("transfer http://127\\.0\\.0\\.1:(\\d+)-(\\d+)  socket ws://127\\.0\\.0\\.1:(\\d+)"))
            .match(QString::fromUtf8(m_output));
    ASSERT_TRUE(ports.hasMatch()) << m_output.toStdString();
    const QRegularExpressionMatch storage =
        QRegularExpression(QStringLiteral("/cloud  storage (\\S+)")).match(QString::fromUtf8(m_output));
    ASSERT_TRUE(storage.hasMatch()) << m_output.toStdString();
    const QString boxFolder = storage.captured(1);
    // The world's storage is closed to other accounts.
    EXPECT_EQ(QFileInfo(QFileInfo(boxFolder).path()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther
                                                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
              QFileDevice::Permissions());

    // The other account: nobody, with no groups, given the ports and nothing else. Its program
    // is copied where any account may run it, whatever the folders of this checkout allow.
    QTemporaryDir shelf;
    ASSERT_TRUE(shelf.isValid());
    const QString probeProgram = shelf.filePath(QStringLiteral("kv-local-probe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KV_LOCAL_PROBE), probeProgram));
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(shelf.path(), everyone));
    ASSERT_TRUE(QFile::setPermissions(probeProgram, everyone));
    QProcess probe;
    QProcessEnvironment plain;
    plain.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    plain.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    probe.setProcessEnvironment(plain);
    probe.setWorkingDirectory(QStringLiteral("/"));
    probe.start(setpriv, {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                          QStringLiteral("--"), probeProgram, ports.captured(1), ports.captured(2),
                          ports.captured(3), QStringLiteral("--upload"), secret, QStringLiteral("--upload"), album + u'/',
                          QStringLiteral("--download"), QStringLiteral("/Documents/welcome.txt"), QStringLiteral("--into"),
                          privateFolder, QStringLiteral("--wait"), QStringLiteral("20000")});
    ASSERT_TRUE(probe.waitForFinished(60000));
    const QByteArray said = probe.readAllStandardOutput();
    ASSERT_EQ(probe.exitCode(), 0) << said.toStdString() << probe.readAllStandardError().toStdString();

    int added = 0;
    int failed = 0;
    int tasks = -1;
    int rows = -1;
    for (const QByteArray &line : said.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QStringLiteral("add")) && object[QStringLiteral("answer")][QStringLiteral("error_code")] == 0)
            ++added;
        if (object.contains(QStringLiteral("tasks"))) {
            const QJsonArray list = object[QStringLiteral("tasks")].toArray();
            tasks = int(list.size());
            for (const QJsonValue &row : list)
                failed += row[QStringLiteral("status")].toInt() == 4 ? 1 : 0;
        }
        if (object.contains(QStringLiteral("rows")))
            rows = object[QStringLiteral("rows")].toInt();
    }
    // The service took the three tasks and ran them on the client's road to the box: each
    // failed, since the client grants nothing the user did not choose.
    EXPECT_EQ(added, 3) << said.toStdString();
    EXPECT_EQ(tasks, 3) << said.toStdString();
    EXPECT_EQ(failed, 3) << said.toStdString();
    // No task row reached it.
    EXPECT_EQ(rows, 0) << said.toStdString();

    // No file of the user's reached the box ...
    QDirIterator onBox(boxFolder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (onBox.hasNext()) {
        const QString path = onBox.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QByteArray bytes = file.readAll();
        EXPECT_FALSE(bytes.contains("the user's")) << path.toStdString();
    }
    // ... and nothing was written into the user's folder.
    QStringList inPrivate;
    QDirIterator mine(privateFolder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (mine.hasNext())
        inPrivate.append(mine.next().mid(privateFolder.size() + 1));
    inPrivate.sort();
    EXPECT_EQ(inPrivate.join(u','), QStringLiteral("album,album/photo.jpg,secret.txt"));
    EXPECT_EQ(m_client.state(), QProcess::Running);
}

} // namespace
