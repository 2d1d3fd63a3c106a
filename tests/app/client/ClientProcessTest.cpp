// kvclient as a process: offscreen, with the embedded world and the messenger's socket. An
// outside interface calls "access_token", "nas_list" and "open_nas" through kv-flutter; the
// box's page is read through QtWebEngine's remote debugging port; a second kvclient brings
// the first forward and leaves; SIGTERM ends it within seconds, its QtWebEngine processes
// with it. A world that cannot start ends the client with a clear message. Another account
// of the computer, knowing the local transfer service's ports, gets nothing of the user's,
// not even of a home the user picked as the place of downloads.

#include "tests/app/client/ClientHome.h"
#include "tests/app/client/ClientSession.h"
#include "app/bridge/KVJSDataFunction.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVWebJSInterface.h"
#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/HeldOutputProcess.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/XDesktop.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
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
#include <iostream>

#include <optional>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString &kToken = kv::test::ClientSession::kToken;
const QString &kSocketName = kv::test::ClientSession::kSocketName;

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
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        m_session.setScreen(m_onScreen ? kv::test::ClientSession::Screen::TestDisplay
                                       : kv::test::ClientSession::Screen::Offscreen);
        QString why;
        ASSERT_TRUE(m_session.prepare(&why)) << why.toStdString();
    }

    void TearDown() override
    {
        m_session.end();
        if (m_second.state() != QProcess::NotRunning) {
            m_second.kill();
            m_second.waitForFinished(5000);
        }
    }

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        ASSERT_TRUE(kv::test::writeInHome(m_home, name, bytes)) << name.toStdString();
    }

    QProcessEnvironment environment() const { return m_session.environment(); }
    QJsonObject flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs = 30000)
    {
        return m_session.flutterCall(method, arguments, timeoutMs);
    }
    QVariant evaluateInPage(const QString &expression) { return m_session.evaluateInPage(expression); }
    void openTheBox() { m_session.openTheBox(); }
    bool startClient() { return m_session.start(); }
    QString logFile() const { return m_session.logFile(); }
    QString boxStorage() const { return m_session.boxStorage(); }
    void downloadThroughThePage(const QString &boxPath, const QByteArray &bytes)
    {
        m_session.downloadThroughThePage(boxPath, bytes);
    }
    void expectOrderlyQuit(qint64 tookMs) { m_session.expectOrderlyQuit(tookMs); }

    bool m_onScreen = false; // on the test's X display, else offscreen
    kv::test::ClientSession m_session;
    QTemporaryDir &m_home = m_session.home();
    QMap<QString, QString> &m_extraEnvironment = m_session.extraEnvironment();
    QProcess &m_client = m_session.process();
    QProcess m_second;
    QByteArray &m_output = m_session.output();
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

// After the page has been used (a folder listed, a file downloaded through the transfer
// service), SIGTERM ends the client soon and in order: the transfer service stopped and let
// go of the box before it closed, and the box page went before the web engine ended.
TEST_F(ClientProcess, SigtermAfterThePageWasUsedEndsSoonAndInOrder)
{
    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    const QString storage = boxStorage();
    ASSERT_FALSE(storage.isEmpty()) << m_output.toStdString();
    const QByteArray note = "a note to take home before the quit\n";
    ASSERT_TRUE(QDir(storage).mkpath(QStringLiteral("Documents")));
    {
        QFile file(storage + QStringLiteral("/Documents/quit-note.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(note);
    }
    ASSERT_NO_FATAL_FAILURE(openTheBox());
    ASSERT_NO_FATAL_FAILURE(downloadThroughThePage(QStringLiteral("/Documents/quit-note.txt"), note));

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(m_client.processId()), SIGTERM);
    ASSERT_TRUE(m_client.waitForFinished(30000));
    expectOrderlyQuit(clock.elapsed());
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
    EXPECT_TRUE(client.catches(SIGHUP));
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

// What the client prints of its embedded world, which any local account may learn.
struct PrintedWorld
{
    QString firstPort;
    QString lastPort;
    QString socketPort;
    QString box;         // the box's address
    QString storage;     // the box's files on this computer
    QString privatePort; // the box's private port
};

std::optional<PrintedWorld> printedWorld(const QString &printed)
{
    const QRegularExpressionMatch ports =
        QRegularExpression(QStringLiteral("transfer http://127\\.0\\.0\\.1:(\\d+)  socket ws://127\\.0\\.0\\.1:(\\d+)"))
            .match(printed);
    const QRegularExpressionMatch boxLine =
        QRegularExpression(QStringLiteral("box +(http://[0-9.]+:\\d+)/cloud  storage (\\S+)  private port (\\d+)")).match(printed);
    if (!ports.hasMatch() || !boxLine.hasMatch())
        return std::nullopt;
    return PrintedWorld{ports.captured(1), ports.captured(1), ports.captured(2),
                        boxLine.captured(1), boxLine.captured(2), boxLine.captured(3)};
}

// The port of the transfer service that serves the user's own processes; 0 when none does.
quint16 usersService(const PrintedWorld &world)
{
    for (int port = world.firstPort.toInt(); port <= world.lastPort.toInt(); ++port) {
        if (serviceCall(quint16(port), QStringLiteral("get_count_by_type"), {}).contains(QStringLiteral("error_code")))
            return quint16(port);
    }
    return 0;
}

// The ids of every task on the service.
QSet<qint64> taskIdsOn(quint16 service)
{
    QSet<qint64> ids;
    const QJsonObject list =
        serviceCall(service, QStringLiteral("get_list"), {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), -1}});
    for (const QJsonValue &row : list[QStringLiteral("data")][QStringLiteral("task_list")].toArray())
        ids.insert(row[QStringLiteral("id")].toInteger());
    return ids;
}

// A download of the user's own through the service; the answer.
QJsonObject addUsersDownload(quint16 service, const QString &boxPath, const QString &into)
{
    return serviceCall(service, QStringLiteral("add"),
                       {{QStringLiteral("task_type"), 0},
                        {QStringLiteral("des_path"), into},
                        {QStringLiteral("task_list"),
                         QJsonArray{QJsonObject{{QStringLiteral("path"), boxPath}, {QStringLiteral("is_dir"), 0}}}}});
}

// Skips where no other user id can run (fails in CI, which must run it).
#define KV_REQUIRE_ANOTHER_ACCOUNT()                                                                                   \
    do {                                                                                                              \
        const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");                                           \
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()                    \
            || !::getpwnam("nobody")) {                                                                               \
            if (ci)                                                                                                   \
                FAIL() << "another user id is needed: run as root with setpriv and the user nobody";                   \
            GTEST_SKIP() << "needs root, setpriv and the user nobody to run a second user id";                         \
        }                                                                                                             \
    } while (false)

// The other account: nobody, with no groups, given the printed ports and nothing else, trying
// every road with `roads` (kv-local-probe's options). Its program is copied where any account
// may run it, whatever the folders of this checkout allow. Answers what it printed, one JSON
// line per road; empty when it did not run.
QByteArray probeAsNobody(const PrintedWorld &world, const QStringList &roads)
{
    QTemporaryDir shelf;
    const QString probeProgram = shelf.filePath(QStringLiteral("kv-local-probe"));
    const auto everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!shelf.isValid() || !QFile::copy(QStringLiteral(KV_LOCAL_PROBE), probeProgram)
        || !QFile::setPermissions(shelf.path(), everyone) || !QFile::setPermissions(probeProgram, everyone)) {
        ADD_FAILURE() << "the probe could not be put where nobody may run it";
        return {};
    }
    QProcess probe;
    QProcessEnvironment plain;
    plain.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    plain.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    probe.setProcessEnvironment(plain);
    probe.setWorkingDirectory(QStringLiteral("/"));
    probe.start(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                            QStringLiteral("--"), probeProgram, world.firstPort, world.lastPort, world.socketPort,
                            QStringLiteral("--box"), world.box, QStringLiteral("--private"), world.privatePort,
                            QStringLiteral("--device"), QStringLiteral("SIMBOX0001")}
                    + roads + QStringList{QStringLiteral("--wait"), QStringLiteral("20000")});
    if (!probe.waitForFinished(120000)) {
        ADD_FAILURE() << "the probe did not end";
        return {};
    }
    const QByteArray said = probe.readAllStandardOutput();
    if (probe.exitCode() != 0) {
        ADD_FAILURE() << said.toStdString() << probe.readAllStandardError().toStdString();
        return {};
    }
    return said;
}

// Every road the probe took was closed: no server took a request, no row, path, token, byte
// or task reached it.
void expectEveryRoadClosed(const QByteArray &said)
{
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
        EXPECT_TRUE(object[QStringLiteral("paths")].toArray().isEmpty());
        EXPECT_EQ(object[QStringLiteral("frames")].toInt(), 0);
        EXPECT_FALSE(object[QStringLiteral("token")].toBool());
        EXPECT_EQ(object[QStringLiteral("bytes")].toInt(), 0);
        EXPECT_TRUE(object[QStringLiteral("task_ids")].toArray().isEmpty());
    }
    for (const char *road : {"service", "get_list", "set_device_info", "del", "add", "downloadUrls", "file", "private", "websocket"})
        EXPECT_TRUE(roads.contains(QLatin1String(road))) << road << "\n" << said.toStdString();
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
    KV_REQUIRE_ANOTHER_ACCOUNT();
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
    const std::optional<PrintedWorld> world = printedWorld(QString::fromUtf8(m_output));
    ASSERT_TRUE(world) << m_output.toStdString();
    const QString boxFolder = world->storage;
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
    const quint16 service = usersService(*world);
    ASSERT_NE(service, 0);
    const QJsonObject added =
        addUsersDownload(service, QStringLiteral("/Documents/welcome.txt"), m_home.filePath(QStringLiteral("Downloads")));
    ASSERT_EQ(added[QStringLiteral("error_code")].toInt(-1), 0) << QJsonDocument(added).toJson().toStdString();
    const QJsonArray userTasks = added[QStringLiteral("data")][QStringLiteral("task_ids")].toArray();
    ASSERT_EQ(userTasks.size(), 1);
    const QSet<qint64> tasksBefore = taskIdsOn(service);
    ASSERT_TRUE(tasksBefore.contains(userTasks[0].toInteger()));
    const auto boxBefore = contentsOf(boxFolder);
    const auto privateBefore = contentsOf(privateFolder);
    const auto storeBefore = contentsOf(store);

    const QByteArray said = probeAsNobody(
        *world, {// The user's files, and the user's home as a whole, as if picked.
                 QStringLiteral("--upload"), secret, QStringLiteral("--upload"), album + u'/', QStringLiteral("--upload"),
                 m_home.path() + u'/', QStringLiteral("--download"), QStringLiteral("/Documents/welcome.txt"),
                 QStringLiteral("--into"), privateFolder, QStringLiteral("--download"),
                 QStringLiteral("/Documents/downloadFolder.bookMark"), QStringLiteral("--into"), store});
    ASSERT_FALSE(said.isEmpty());
    expectEveryRoadClosed(said);

    // Nothing changed: the user's tasks are all there, no file of the user's reached the box,
    // nothing was written into the user's folder or the client's record store.
    EXPECT_EQ(taskIdsOn(service), tasksBefore);
    EXPECT_EQ(contentsOf(boxFolder), boxBefore);
    EXPECT_EQ(contentsOf(privateFolder), privateBefore);
    EXPECT_EQ(contentsOf(store), storeBefore);
    EXPECT_EQ(m_client.state(), QProcess::Running);
    // The refusals went to the client's log, not its console.
    EXPECT_FALSE(m_client.readAllStandardError().contains("closed a connection"));
}

// The page's folder panel, answered with one folder as the user would pick it.
class PickedFolderServices : public KVWebJSInterface::Services
{
public:
    explicit PickedFolderServices(QString folder) : m_folder(std::move(folder)) {}
    void runOpenPanel(const kv::OpenPanelOptions &, kv::DialogProvider::Done done) override { done(true, {m_folder}); }

private:
    QString m_folder;
};

// The user picks `folder` as the parent of downloads through the page's download folder
// choice, with this process's standard folders laid under `root` for the while: the settings,
// the record store and its key land where a client whose folders lie there reads them.
// Answers the download folder the choice made; empty when it made none.
QString pickParentOfDownloads(const QString &root, const QString &folder)
{
    kv::Folders::setRoot(root);
    kv::UserDefaults::resetStandard();
    KVWebJSInterface page(std::make_shared<PickedFolderServices>(folder));
    QString chosen;
    if (const KVJSOperation *choose = page.operation(QStringLiteral("getdownloadpath::"))) {
        std::get<KVJSOperation::Action>(choose->handler)(
            {KVJSArgument::text(QStringLiteral("{}")),
             KVJSArgument::function(std::make_shared<KVJSDataFunction>(QStringLiteral("pick"), std::weak_ptr<ScriptHost>()))});
        kv::test::waitUntil(
            [&] {
                chosen = kv::UserDefaults::standard().value(KVFunctionTools::kDownloadPathKey).toString();
                return QFileInfo(chosen).path() == folder;
            },
            10000);
        kv::UserDefaults::standard().synchronize();
    }
    kv::Folders::setRoot(kv::test::TestEnvironment::home());
    kv::UserDefaults::resetStandard();
    return QFileInfo(chosen).path() == folder ? chosen : QString();
}

// The user first picks the home folder itself as the parent of downloads, so the client holds
// a grant for the home; then the other account tries every road against that home: uploads
// of the home, its files and the download folder, downloads into the home and into the
// download folder, the task list. It reads, writes and lists nothing of the home.
TEST_F(ClientProcess, AnotherLocalAccountGetsNothingOfAHomePickedForDownloads)
{
    KV_REQUIRE_ANOTHER_ACCOUNT();
    // The client's settings, data and caches where this process's folders lie under a root.
    const QString home = m_home.path();
    for (const char *folder : {"Preferences", "ApplicationSupport", "Caches"})
        ASSERT_TRUE(QDir(home).mkpath(QLatin1String(folder)));
    ASSERT_TRUE(QFile::copy(m_home.filePath(QStringLiteral("config/kvclient.defaults.ini")),
                            m_home.filePath(QStringLiteral("Preferences/kvclient.defaults.ini"))));
    m_extraEnvironment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("Preferences")));
    m_extraEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("ApplicationSupport")));
    m_extraEnvironment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("Caches")));
    writeFile(QStringLiteral("notes.txt"), "the user's notes 3c9a");
    const QString notes = m_home.filePath(QStringLiteral("notes.txt"));
    ASSERT_TRUE(QFile::setPermissions(notes, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const QString downloads = pickParentOfDownloads(home, home);
    ASSERT_FALSE(downloads.isEmpty());

    ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    openTheBox();
    const std::optional<PrintedWorld> world = printedWorld(QString::fromUtf8(m_output));
    ASSERT_TRUE(world) << m_output.toStdString();
    const quint16 service = usersService(*world);
    ASSERT_NE(service, 0);
    // The client took the choice: the user's own download goes into the home.
    const QJsonObject added = addUsersDownload(service, QStringLiteral("/Documents/welcome.txt"), downloads);
    ASSERT_EQ(added[QStringLiteral("error_code")].toInt(-1), 0) << QJsonDocument(added).toJson().toStdString();
    const QString downloaded = downloads + QStringLiteral("/welcome.txt");
    ASSERT_TRUE(kv::test::waitUntil([&] { return QFileInfo(downloaded).size() > 0; }, 60000)) << downloaded.toStdString();

    const QSet<qint64> tasksBefore = taskIdsOn(service);
    const auto boxBefore = contentsOf(world->storage);
    const auto downloadsBefore = contentsOf(downloads);
    const QStringList homeBefore = QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const QByteArray said = probeAsNobody(
        *world, {QStringLiteral("--upload"), home + u'/', QStringLiteral("--upload"), notes, QStringLiteral("--upload"),
                 downloads + u'/', QStringLiteral("--upload"), downloaded, QStringLiteral("--download"),
                 QStringLiteral("/Documents/welcome.txt"), QStringLiteral("--into"), home, QStringLiteral("--download"),
                 QStringLiteral("/Documents/welcome.txt"), QStringLiteral("--into"), downloads});
    ASSERT_FALSE(said.isEmpty());
    expectEveryRoadClosed(said);

    // Nothing of the home reached the box, nothing was written into the home or the download
    // folder, and the user's tasks are as they were.
    EXPECT_EQ(contentsOf(world->storage), boxBefore);
    EXPECT_EQ(contentsOf(downloads), downloadsBefore);
    EXPECT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), homeBefore);
    EXPECT_EQ(taskIdsOn(service), tasksBefore);
    EXPECT_EQ(m_client.state(), QProcess::Running);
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

// The client on the test's X display: Quit's shortcut (Ctrl+Q), typed as a user types it
// into whichever window of the client has the keyboard, quits the client in order: in the main
// window, in the device window where the user works with the box page, and in a media window
// (the photo viewer, opened by clicking a picture in the page).
class ClientWindowOnScreenQuit : public ClientProcess
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        m_onScreen = true;
        ClientProcess::SetUp();
    }
};

TEST_F(ClientWindowOnScreenQuit, CtrlQInEveryWindowQuitsInOrder)
{
    const QString picture = QStringLiteral("quit-picture.png");
    const struct
    {
        const char *name;
        QString title; // of the window the keys are typed into
        bool openPicture;
    } windows[] = {
        {"main window", QStringLiteral("kvclient"), false},
        {"device window", QStringLiteral("家庭存储"), false},
        {"photo viewer", picture, true},
    };
    for (const auto &window : windows) {
        SCOPED_TRACE(window.name);
        // A note of its own for each run: the home, and so the download folder, stays.
        const QString noteName = QStringLiteral("quit-note-%1.txt").arg(&window - windows);
        m_output.clear();
        ASSERT_TRUE(startClient()) << m_output.toStdString() << m_client.readAllStandardError().toStdString();
        const QString storage = boxStorage();
        ASSERT_FALSE(storage.isEmpty()) << m_output.toStdString();
        const QByteArray note = "a note to take home before the quit\n";
        ASSERT_TRUE(QDir(storage).mkpath(QStringLiteral("Photos")));
        {
            QFile file(storage + QStringLiteral("/Photos/") + noteName);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(note);
            QImage image(320, 240, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            ASSERT_TRUE(image.save(storage + QStringLiteral("/Photos/") + picture));
        }
        ASSERT_NO_FATAL_FAILURE(openTheBox());
        ASSERT_NO_FATAL_FAILURE(downloadThroughThePage(QStringLiteral("/Photos/") + noteName, note));
        if (window.openPicture) {
            evaluateInPage(QStringLiteral("document.querySelector('#rows tr[data-path=\"/Photos/%1\"] td.name').click(); 0").arg(picture));
            ASSERT_TRUE(kv::test::waitUntil([&] { return kv::test::windowTitledIsShown(window.title); }, 30000))
                << "the photo viewer never showed " << picture.toStdString();
        }
        ASSERT_TRUE(kv::test::windowTitledIsShown(window.title));

        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(kv::test::typeControlLetterInWindowTitled(window.title, 'q'));
        if (!m_client.waitForFinished(30000)) {
            ADD_FAILURE() << "Ctrl+Q did not quit from the " << window.name;
            m_client.kill();
            m_client.waitForFinished(5000);
            continue;
        }
        expectOrderlyQuit(clock.elapsed());
    }
}

} // namespace
