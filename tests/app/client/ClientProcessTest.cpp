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
#include <QMap>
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
        ASSERT_TRUE(kv::test::prepareLaunchedHome(m_home, settings.toUtf8()));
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
        ASSERT_TRUE(kv::test::writeInHome(m_home, name, bytes)) << name.toStdString();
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

// Every file under a folder with its bytes, by relative path.
QMap<QString, QByteArray> contentsOf(const QString &folder)
{
    QMap<QString, QByteArray> contents;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        contents.insert(path.mid(folder.size() + 1), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(dir)"));
    }
    return contents;
}

// One request of the local transfer service, as the user's own processes may make it.
QJsonObject serviceCall(quint16 port, const QString &opt, const QJsonObject &body)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/middleware/transfer/v1/task?opt=%2").arg(port).arg(opt)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    kv::test::waitUntil([&] { return reply->isFinished(); }, 10000);
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

// Another account of the computer knows every port the client prints (they are no secret)
// and tries each road to the user's things: the transfer service's task list, naming itself
// the box's client, deleting with an empty list, uploads of the user's files, downloads into
// the user's folders and a record-shaped file into the client's record store, the WebSocket
// naming the box, the box's file address service, its file server and its private port. The
// world closes every one of its connections: it gets no file, no row, no token, and changes
// nothing.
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
    const QString store = m_home.filePath(QStringLiteral("Documents/korviCloud.bookMark/downloadFolder.bookMark"));

    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    openTheBox();
    const QString printed = QString::fromUtf8(m_output);
    const QRegularExpressionMatch ports =
        QRegularExpression(QStringLiteral("transfer http://127\\.0\\.0\\.1:(\\d+)-(\\d+)  socket ws://127\\.0\\.0\\.1:(\\d+)"))
            .match(printed);
    ASSERT_TRUE(ports.hasMatch()) << m_output.toStdString();
    const QRegularExpressionMatch boxLine =
        QRegularExpression(QStringLiteral("box +(http://[0-9.]+:\\d+)/cloud  storage (\\S+)  private port (\\d+)")).match(printed);
    ASSERT_TRUE(boxLine.hasMatch()) << m_output.toStdString();
    const QString boxFolder = boxLine.captured(2);
    // The world's storage is closed to other accounts.
    EXPECT_EQ(QFileInfo(QFileInfo(boxFolder).path()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther
                                                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
              QFileDevice::Permissions());
    // A record-shaped file on the box, for the other account to plant in the client's store.
    {
        QFile record(boxFolder + QStringLiteral("/Documents/downloadFolder.bookMark"));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write("planted record chain");
    }

    // The user's own task on the service: the user's processes are served.
    quint16 service = 0;
    for (int port = ports.captured(1).toInt(); port <= ports.captured(2).toInt() && service == 0; ++port) {
        if (serviceCall(quint16(port), QStringLiteral("get_count_by_type"), {}).contains(QStringLiteral("error_code")))
            service = quint16(port);
    }
    ASSERT_NE(service, 0);
    const QJsonObject added = serviceCall(
        service, QStringLiteral("add"),
        {{QStringLiteral("task_type"), 0},
         {QStringLiteral("des_path"), m_home.filePath(QStringLiteral("Downloads"))},
         {QStringLiteral("task_list"), QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/Documents/welcome.txt")},
                                                             {QStringLiteral("is_dir"), 0}}}}});
    ASSERT_EQ(added[QStringLiteral("error_code")].toInt(-1), 0) << QJsonDocument(added).toJson().toStdString();
    const QJsonArray userTasks = added[QStringLiteral("data")][QStringLiteral("task_ids")].toArray();
    ASSERT_EQ(userTasks.size(), 1);
    const auto taskIds = [&] {
        QSet<qint64> ids;
        const QJsonObject list = serviceCall(service, QStringLiteral("get_list"),
                                             {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), -1}});
        for (const QJsonValue &row : list[QStringLiteral("data")][QStringLiteral("task_list")].toArray())
            ids.insert(row[QStringLiteral("id")].toInteger());
        return ids;
    };
    const QSet<qint64> tasksBefore = taskIds();
    ASSERT_TRUE(tasksBefore.contains(userTasks[0].toInteger()));
    const auto boxBefore = contentsOf(boxFolder);
    const auto privateBefore = contentsOf(privateFolder);
    const auto storeBefore = contentsOf(store);

    // The other account: nobody, with no groups, given the printed ports and nothing else.
    // Its program is copied where any account may run it, whatever the folders of this
    // checkout allow.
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
    probe.start(setpriv,
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                 QStringLiteral("--"), probeProgram, ports.captured(1), ports.captured(2), ports.captured(3),
                 QStringLiteral("--box"), boxLine.captured(1), QStringLiteral("--private"), boxLine.captured(3),
                 QStringLiteral("--device"), QStringLiteral("SIMBOX0001"),
                 // The user's files, and the user's home as a whole, as if picked.
                 QStringLiteral("--upload"), secret, QStringLiteral("--upload"), album + u'/', QStringLiteral("--upload"),
                 m_home.path() + u'/',
                 QStringLiteral("--download"), QStringLiteral("/Documents/welcome.txt"), QStringLiteral("--into"), privateFolder,
                 QStringLiteral("--download"), QStringLiteral("/Documents/downloadFolder.bookMark"), QStringLiteral("--into"),
                 store, QStringLiteral("--wait"), QStringLiteral("20000")});
    ASSERT_TRUE(probe.waitForFinished(120000));
    const QByteArray said = probe.readAllStandardOutput();
    ASSERT_EQ(probe.exitCode(), 0) << said.toStdString() << probe.readAllStandardError().toStdString();

    QSet<QString> roads;
    for (const QByteArray &line : said.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty())
            continue;
        const QString road = object[QStringLiteral("road")].toString();
        roads.insert(road);
        SCOPED_TRACE(line.toStdString());
        if (road == QLatin1String("service"))
            EXPECT_TRUE(object[QStringLiteral("answered")].toArray().isEmpty());
        else if (road == QLatin1String("websocket"))
            EXPECT_FALSE(object[QStringLiteral("connected")].toBool());
        else
            EXPECT_FALSE(object[QStringLiteral("answered")].toBool());
        // No row, no token, no byte reached it, whatever the road.
        EXPECT_EQ(object[QStringLiteral("rows")].toInt(), 0);
        EXPECT_EQ(object[QStringLiteral("frames")].toInt(), 0);
        EXPECT_FALSE(object[QStringLiteral("token")].toBool());
        EXPECT_EQ(object[QStringLiteral("bytes")].toInt(), 0);
        EXPECT_TRUE(object[QStringLiteral("task_ids")].toArray().isEmpty());
    }
    for (const char *road : {"service", "get_list", "set_device_info", "del", "add", "downloadUrls", "file", "private", "websocket"})
        EXPECT_TRUE(roads.contains(QLatin1String(road))) << road << "\n" << said.toStdString();

    // Nothing changed: the user's tasks are all there, no file of the user's reached the box,
    // nothing was written into the user's folder or the client's record store.
    EXPECT_EQ(taskIds(), tasksBefore);
    EXPECT_EQ(contentsOf(boxFolder), boxBefore);
    EXPECT_EQ(contentsOf(privateFolder), privateBefore);
    EXPECT_EQ(contentsOf(store), storeBefore);
    EXPECT_EQ(m_client.state(), QProcess::Running);
    // The refusals went to the client's log, not its console.
    EXPECT_FALSE(m_client.readAllStandardError().contains("closed a connection"));
}

// Another account opening connection after connection to the world's box: the user's log
// gets one line for it, not one per connection, and the world still answers the user.
TEST_F(ClientProcess, AnotherAccountsFloodIsOneLineOfTheUsersLog)
{
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || setpriv.isEmpty() || !::getpwnam("nobody")) {
        if (ci)
            FAIL() << "another user id is needed: run as root with setpriv and the user nobody";
        GTEST_SKIP() << "needs root, setpriv and the user nobody to run a second user id";
    }
    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    const QRegularExpressionMatch boxLine =
        QRegularExpression(QStringLiteral("box +http://127\\.0\\.0\\.2:(\\d+)/cloud")).match(QString::fromUtf8(m_output));
    ASSERT_TRUE(boxLine.hasMatch()) << m_output.toStdString();
    const QString port = boxLine.captured(1);
    const QRegularExpressionMatch logLine =
        QRegularExpression(QStringLiteral("details in (\\S+) \\(KV_VERBOSE")).match(QString::fromUtf8(m_output));
    ASSERT_TRUE(logLine.hasMatch()) << m_output.toStdString();

    // Each connection is held until the world closes it, so the kernel names its owner.
    constexpr int kConnections = 300;
    QProcess flood;
    flood.start(setpriv, {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                          QStringLiteral("--"), QStringLiteral("/bin/bash"), QStringLiteral("-c"),
                          QStringLiteral("n=0; for i in $(seq %1); do if exec 3<>/dev/tcp/127.0.0.2/$1; then "
                                         "n=$((n+1)); read -r -t 10 -n 1 x <&3; exec 3>&-; fi; done; echo $n")
                              .arg(kConnections),
                          QStringLiteral("flood"), port});
    ASSERT_TRUE(flood.waitForFinished(120000));
    ASSERT_EQ(flood.readAllStandardOutput().trimmed().toInt(), kConnections);

    // The user's own request is answered once the world has looked at every connection that
    // came before it.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.2:%1/cloud/v1/none").arg(port)));
    QNetworkReply *reply = network.get(request);
    ASSERT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }, 30000));
    EXPECT_NE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0) << reply->errorString().toStdString();
    reply->deleteLater();

    QFile log(logLine.captured(1));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    int refusals = 0;
    const QByteArray nobody = "user id " + QByteArray::number(::getpwnam("nobody")->pw_uid);
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.contains("closed a connection")) {
            ++refusals;
            EXPECT_TRUE(line.contains(nobody)) << line.constData();
        }
    }
    EXPECT_EQ(refusals, 1);
}

} // namespace
