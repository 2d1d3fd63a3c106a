// kvclient as a process: offscreen, with the embedded world and the messenger's socket. An
// outside interface calls "access_token", "nas_list" and "open_nas" through kv-flutter; the
// box's page is read through QtWebEngine's remote debugging port; a second kvclient brings
// the first forward and leaves; SIGTERM ends it within seconds, its QtWebEngine processes
// with it. A world that cannot start ends the client with a clear message.

#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KV_CONFIG"), m_home.filePath(QStringLiteral("kvclient.conf")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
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

} // namespace
