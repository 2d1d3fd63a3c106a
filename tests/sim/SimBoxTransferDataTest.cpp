// Transfer data on the box's private-protocol port: the token, the box's folder, ranges,
// uploads that arrive in pieces and appear only whole, and the echo of everything else.

#include "sim/box/SimBox.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

struct Answer
{
    int status = 0;
    QByteArray body;
};

class SimBoxTransferDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        box = std::make_unique<kv::sim::SimBox>(folder.filePath(QStringLiteral("storage")));
        ASSERT_TRUE(box->start());
        box->setSourceToken(QStringLiteral("tok-1"));
        QDir().mkpath(box->storageRoot() + QStringLiteral("/docs"));
        QFile file(box->storageRoot() + QStringLiteral("/docs/a.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("0123456789");
    }

    // Until the box closes, or `expect` bytes came back.
    QByteArray exchangeRaw(const QByteArray &request, qsizetype expect = -1)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
        if (!socket.waitForConnected(3000))
            return {};
        socket.write(request);
        QByteArray answer;
        while ((expect < 0 || answer.size() < expect) && socket.waitForReadyRead(2000))
            answer += socket.readAll();
        return answer;
    }

    Answer request(const QByteArray &method, const QByteArray &route, const QString &path,
                   const QByteArray &extra = {}, const QByteArray &body = QByteArray(), const QByteArray &kid = "tok-1")
    {
        QByteArray head = method + ' ' + route + "?path=" + QUrl::toPercentEncoding(path) + extra
                          + " HTTP/1.1\r\nHost: 127.0.0.2\r\n";
        if (!kid.isNull())
            head += "kid: " + kid + "\r\n";
        if (method == "PUT")
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        const QByteArray answer = exchangeRaw(head + "\r\n" + body);
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (!answer.startsWith("HTTP/1.1 ") || end < 0)
            return {};
        return {answer.mid(9, 3).toInt(), answer.mid(end + 4)};
    }

    QTemporaryDir folder;
    std::unique_ptr<kv::sim::SimBox> box;
};

TEST_F(SimBoxTransferDataTest, TheBoxChecksTokenPathAndRange)
{
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray route;
        QString path;
        QByteArray headerOrQuery;
        QByteArray kid;
        int status;
        QByteArray body;
    };
    const QList<Case> cases = {
        {"whole file", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, "tok-1", 200, "0123456789"},
        {"no token", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, QByteArray(), 401, {}},
        {"wrong token", "GET", "/transfer/file", QStringLiteral("/docs/a.bin"), {}, "tok-2", 401, {}},
        {"out of the box", "GET", "/transfer/file", QStringLiteral("/docs/../../x"), {}, "tok-1", 403, {}},
        {"relative", "GET", "/transfer/file", QStringLiteral("docs/a.bin"), {}, "tok-1", 400, {}},
        {"the root", "GET", "/transfer/list", QStringLiteral("/"), {}, "tok-1", 403, {}},
        {"missing", "GET", "/transfer/file", QStringLiteral("/docs/none"), {}, "tok-1", 404, {}},
        {"a folder's files", "GET", "/transfer/list", QStringLiteral("/docs"), {}, "tok-1", 200,
         R"({"files":[{"path":"a.bin","size":10}]})"},
        {"unknown", "GET", "/transfer/what", QStringLiteral("/docs/a.bin"), {}, "tok-1", 404, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = request(c.method, c.route, c.path, {}, {}, c.kid);
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(answer.body, c.body);
        }
    }

    // Ranges from a byte on.
    const QList<std::tuple<QByteArray, int, QByteArray>> ranges = {
        {"bytes=4-", 206, "456789"}, {"bytes=10-", 206, ""}, {"bytes=11-", 416, ""}, {"bytes=2-5", 416, ""},
        {"items=1-", 416, ""},
    };
    for (const auto &[range, status, body] : ranges) {
        SCOPED_TRACE(range.constData());
        const QByteArray answer = exchangeRaw("GET /transfer/file?path=%2Fdocs%2Fa.bin HTTP/1.1\r\nkid: tok-1\r\nRange: "
                                              + range + "\r\n\r\n");
        EXPECT_TRUE(answer.startsWith(QByteArray("HTTP/1.1 " + QByteArray::number(status)))) << answer.left(40).constData();
        EXPECT_EQ(answer.mid(answer.indexOf("\r\n\r\n") + 4), body);
    }
}

TEST_F(SimBoxTransferDataTest, AnUploadInPiecesAppearsOnlyWhole)
{
    const QString target = box->storageRoot() + QStringLiteral("/up/new.bin");
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=0&total=10", "01234").status, 200);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/new.bin")).body, "5");
    // A gap is refused; so is a piece longer than the whole.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=7&total=10", "789").status, 409);
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=5&total=10", "56789X").status, 400);
    // Taking up again a little before the end of what arrived.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/new.bin"), "&offset=3&total=10", "3456789").status, 200);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "0123456789");
    EXPECT_EQ(request("GET", "/transfer/part", QStringLiteral("/up/new.bin")).body, "0");
    // Nothing is written outside the box, and folders are made on request.
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/../escape.bin"), "&offset=0&total=1", "x").status, 403);
    EXPECT_EQ(request("PUT", "/transfer/folder", QStringLiteral("/made/here")).status, 200);
    EXPECT_TRUE(QFileInfo(box->storageRoot() + QStringLiteral("/made/here")).isDir());
    EXPECT_EQ(request("PUT", "/transfer/file", QStringLiteral("/up/chunked.bin"), "&offset=0&total=1", "x", "tok-0").status,
              401);
}

TEST_F(SimBoxTransferDataTest, EverythingElseIsEchoed)
{
    for (const QByteArray &bytes : {QByteArray("hello private protocol"), QByteArray("GET /other HTTP/1.1\r\n\r\n"),
                                    QByteArray("\x00\x01GET /transfer/", 16)}) {
        EXPECT_EQ(exchangeRaw(bytes, bytes.size()), bytes);
    }
}

} // namespace
