// The box's REST and private ports answer only requests addressed to this machine: a web
// page whose own name a resolver turned into 127.0.0.2 (DNS rebinding) gets nothing of the
// box, while a request without Host, as HTTP/1.0 sends, is taken.

#include "sim/box/SimBox.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Sends one request and reads until the box closes or a whole answer with its body is there.
QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // An empty answer fails both the 400 and the 200 check below, so a box that can't be reached
    // never counts as a refusal.
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray answer;
    // The wait ends with false once the box closes or stays silent for five seconds, so an answer
    // without Content-Length is still returned, only later.
    while (socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
        const qsizetype end = answer.indexOf("\r\n\r\n");
        const qsizetype length = answer.indexOf("Content-Length: ");
        // A match past the blank line belongs to the body, so only one found among the headers is
        // taken as the length.
        if (end >= 0 && length >= 0 && length < end) {
            const qsizetype lineEnd = answer.indexOf("\r\n", length);
            // 16 is the length of "Content-Length: " and 4 that of the blank line's bytes. With
            // end at 60 and a length of 12, the answer is whole at 76 bytes. Stopping here spares
            // the wait on a connection the box keeps open.
            if (answer.size() >= end + 4 + answer.mid(length + 16, lineEnd - length - 16).toLongLong())
                break;
        }
    }
    return answer;
}

TEST(SimBoxHost, TheRestAndPrivatePortsRefuseAForeignHost)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Declared after the folder, the box is destroyed before its storage is removed.
    kv::sim::SimBox box(folder.filePath(QStringLiteral("storage")));
    const QHostAddress address(QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(box.start(address));
    box.setSourceToken(QStringLiteral("tok-5150"));
    QDir().mkpath(box.storageRoot() + QStringLiteral("/docs"));
    QFile file(box.storageRoot() + QStringLiteral("/docs/a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("box bytes 42");
    // Closing flushes the buffered bytes, so the box can read them from disk.
    file.close();

    const QByteArray restPort = QByteArray::number(box.http().port());
    const QByteArray body = R"({"paths":["/docs/a.txt"]})";
    // Each hostLine carries its own line end, so an empty one leaves no blank line that would end
    // the headers early. The spelled-out return type makes the sum a QByteArray even where Qt's +
    // yields a builder object.
    const auto rest = [&](const QByteArray &hostLine, const QByteArray &version) -> QByteArray {
        return "POST /cloud/v1/file?opt=downloadUrls " + version + "\r\n" + hostLine
            + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    };
    const auto list = [&](const QByteArray &hostLine, const QByteArray &version) -> QByteArray {
        return "GET /list_interface.json " + version + "\r\n" + hostLine + "Connection: close\r\n\r\n";
    };
    // The unnamed second parameter only fits the shared signature: the version is fixed, so the
    // row without Host sends HTTP/1.1 and is still served.
    const auto transfer = [&](const QByteArray &hostLine, const QByteArray &) -> QByteArray {
        return "GET /transfer/file?path=%2Fdocs%2Fa.txt HTTP/1.1\r\n" + hostLine + "kid: tok-5150\r\n\r\n";
    };
    // The path holds the marker "rebound", which the host name "rebind.example" does not, so
    // finding it in an answer means the request came back.
    const auto echo = [&](const QByteArray &hostLine, const QByteArray &) -> QByteArray {
        return "POST /rebound HTTP/1.1\r\n" + hostLine + "Content-Length: 0\r\n\r\n";
    };

    struct Case
    {
        const char *name;
        std::function<QByteArray(const QByteArray &, const QByteArray &)> request;
        bool privatePort;
        QByteArray hostLine; // empty: no Host line
        QByteArray version;
        bool refused;
        QByteArray served; // what an accepted request gets back
    };
    // Port and letter case must not matter: 40111 is no port of the box and LocalHost is mixed
    // case. The right port does not help a foreign name, nor does being a numeric address help
    // 192.168.1.20.
    const Case cases[] = {
        {"addresses, box's own address", rest, false, "Host: 127.0.0.2:" + restPort + "\r\n", "HTTP/1.1", false, "kid=tok-5150"},
        {"addresses, a tunnel's end", rest, false, "Host: 127.0.0.1:40111\r\n", "HTTP/1.1", false, "kid=tok-5150"},
        {"addresses, localhost", rest, false, "Host: LocalHost\r\n", "HTTP/1.1", false, "kid=tok-5150"},
        {"addresses, IPv6 loopback", rest, false, "Host: [::1]:" + restPort + "\r\n", "HTTP/1.1", false, "kid=tok-5150"},
        {"addresses, HTTP/1.0 without Host", rest, false, {}, "HTTP/1.0", false, "kid=tok-5150"},
        {"addresses, rebound name", rest, false, "Host: rebind.example:" + restPort + "\r\n", "HTTP/1.1", true, {}},
        {"addresses, outside address", rest, false, "Host: 192.168.1.20\r\n", "HTTP/1.1", true, {}},
        {"function list, rebound name", list, false, "Host: evil.test\r\n", "HTTP/1.1", true, {}},
        {"function list, box's own address", list, false, "Host: 127.0.0.2\r\n", "HTTP/1.1", false, "rest_api"},
        {"transfer, box's own address", transfer, true, "Host: 127.0.0.2\r\n", {}, false, "box bytes 42"},
        {"transfer, without Host", transfer, true, {}, {}, false, "box bytes 42"},
        {"transfer, rebound name", transfer, true, "Host: rebind.example\r\n", {}, true, {}},
        {"echo, rebound name", echo, true, "Host: rebind.example\r\n", {}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 port = c.privatePort ? box.privateProtocolPort() : box.http().port();
        const QByteArray answer = exchange(address, port, c.request(c.hostLine, c.version));
        if (c.refused) {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 400")) << answer.toStdString();
            EXPECT_FALSE(answer.contains("tok-5150")) << answer.toStdString();
            EXPECT_FALSE(answer.contains("box bytes")) << answer.toStdString();
            EXPECT_FALSE(answer.contains("rebound")) << answer.toStdString(); // not echoed
        } else {
            // The HTTP/1.0 request is expected to get an HTTP/1.1 status line too.
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
            EXPECT_TRUE(answer.contains(c.served)) << answer.toStdString();
        }
    }
}

} // namespace
