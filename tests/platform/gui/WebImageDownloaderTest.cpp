/*
 * Runs the image downloader against a small HTTP server in the same process and checks its limits,
 * order, errors, cancelling and cache. The server lives on the test's thread, so it answers only
 * while the test waits with the event loop running; a blocking wait would stall both sides. Each
 * download reports into an Outcome through recorder(), and the server notes which paths arrived
 * and how many requests were open together. A test compares the two, for instance to show that a
 * refused or cached address never reached the network.
 */
#include "platform/gui/WebImageDownloader.h"

#include "platform/core/MainQueue.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/Pictures.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using kv::WebImageDownloader;

namespace {

QByteArray pngBytes()
{
    // The tests recognise a decoded picture by its size of 8 by 8.
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    return kv::test::encodedPicture(image, "PNG");
}

// A picture server on the test's thread: "/hang" never answers, "/status/<n>" answers n,
// "/empty" an empty 200, anything else a PNG after `holdMs` ("/cached/..." one that may be
// kept for ten minutes). It counts requests open at
// once and records the order in which they arrived.
class PictureServer : public QObject
{
public:
    // Keeps ordinary requests open long enough to overlap, so that `maxOpen` shows how many the
    // downloader really runs at once. With 0 they could finish one by one.
    int holdMs = 150;
    // Goes up when a request's header is complete and down once for that request: when its answer
    // is due, or for "/hang" when the client disconnects.
    int open = 0;
    int maxOpen = 0;
    QStringList order;

    // Port 0 lets the system choose a free port. url() reads that port, so it gives usable
    // addresses only after this has succeeded.
    bool start() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    PictureServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    void onRead(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        // A request can arrive in pieces; they are gathered for each socket until the blank line
        // that ends the header.
        if (!buffer.contains("\r\n\r\n"))
            return;
        // The second word of the request line is the path: "GET /pic/0.png HTTP/1.1" gives
        // "/pic/0.png".
        const QByteArray path = buffer.split(' ').value(1);
        buffer.clear();
        order.append(QString::fromLatin1(path));
        ++open;
        maxOpen = std::max(maxOpen, open);
        // The client may cancel or time out while an answer is held back, and the socket then
        // deletes itself. The guard turns null in that case, where a plain pointer would dangle.
        QPointer<QTcpSocket> guard(socket);
        connect(socket, &QTcpSocket::disconnected, this, [this, path] {
            // Other paths are counted down by the timer below. Doing it here as well would count
            // them twice.
            if (path == "/hang")
                --open;
        });
        if (path == "/hang")
            return;
        QTimer::singleShot(path.startsWith("/status/") || path == "/empty" ? 0 : holdMs, this, [this, guard, path] {
            // Comes before the check of the guard, so that a request whose client has left is
            // counted down too.
            --open;
            if (!guard)
                return;
            QByteArray status = "200 OK";
            QByteArray body = pngBytes();
            if (path.startsWith("/status/")) {
                // Drops the eight characters of "/status/", so "/status/404" answers with "404
                // Whatever".
                status = path.mid(8) + " Whatever";
                body = "no";
            } else if (path == "/empty") {
                body.clear();
            }
            const QByteArray caching = path.startsWith("/cached/") ? "Cache-Control: max-age=600\r\n" : "";
            guard->write("HTTP/1.1 " + status + "\r\nContent-Type: image/png\r\n" + caching + "Content-Length: "
                         + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // Closes only after the written bytes are sent. Each connection thus carries a single
            // request, as the header's "Connection: close" says.
            guard->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// What one download reported. `calls` stays 0 until its completion has run, so tests wait on it,
// and a value above 1 exposes a completion that ran twice.
struct Outcome
{
    int calls = 0;
    // Starts true, and a single call off the main thread turns it false for good.
    bool onMainThread = true;
    QImage image;
    QByteArray data;
    std::optional<kv::Error> error;
};

// The block keeps a reference to the outcome, which must stay alive and in place until the
// download has completed. Each call overwrites the picture, data and error of the one before,
// while `calls` adds up.
WebImageDownloader::CompletedBlock recorder(Outcome &outcome)
{
    return [&outcome](const QImage &image, const QByteArray &data, const std::optional<kv::Error> &error, bool) {
        ++outcome.calls;
        outcome.onMainThread = outcome.onMainThread && kv::MainQueue::isMainThread();
        outcome.image = image;
        outcome.data = data;
        outcome.error = error;
    };
}

// Every test gets a server of its own, so the order and the counts start from nothing.
class WebImageDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    PictureServer server;
};

} // namespace

TEST_F(WebImageDownloaderTest, TenDownloadsRunThreeAtOnceInTheOrderAsked)
{
    WebImageDownloader downloader;
    // Given its full size at once: the recorders hold references to the elements, and a vector
    // that grew would move them.
    std::vector<Outcome> outcomes(10);
    QStringList asked;
    for (int i = 0; i < 10; ++i) {
        const QString path = QStringLiteral("/pic/%1.png").arg(i);
        asked.append(path);
        downloader.downloadImageWithURL(server.url(path), recorder(outcomes[i]));
    }
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.calls > 0; });
    }, 10000));
    // Gives a second completion the chance to arrive before `calls` is checked to be exactly 1.
    kv::test::drainEvents();

    // Ten requests of 150 ms each under the default settings must reach three at once and never
    // more.
    EXPECT_EQ(server.maxOpen, 3);
    EXPECT_EQ(server.order, asked);
    for (const Outcome &outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_EQ(outcome.image.size(), QSize(8, 8));
    }
    EXPECT_EQ(downloader.currentDownloadCount(), 0);
}

TEST_F(WebImageDownloaderTest, AHungDownloadFailsAfterTheTimeOut)
{
    // Up to three downloads at once, each with 0.3 seconds before it times out.
    WebImageDownloader downloader({3, 0.3});
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    downloader.downloadImageWithURL(server.url(QStringLiteral("/hang")), recorder(outcome));
    ASSERT_TRUE(kv::test::waitUntil([&] { return outcome.calls > 0; }, 5000));
    // Somewhat less than the 300 ms set, to allow for a timer that fires a little early. It still
    // shows that the failure did not come at once.
    EXPECT_GE(clock.elapsed(), 250);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->code, WebImageDownloader::kErrorTimedOut);
    EXPECT_TRUE(outcome.data.isEmpty());
}

TEST_F(WebImageDownloaderTest, CancellingGivesOneCompletionAndFreesTheSlot)
{
    // With a single slot the hung download blocks the second one, which can complete only if
    // cancelling frees the slot.
    WebImageDownloader downloader({1, 6.0});
    Outcome hung, next;
    const auto token = downloader.downloadImageWithURL(server.url(QStringLiteral("/hang")), recorder(hung));
    downloader.downloadImageWithURL(server.url(QStringLiteral("/pic/next.png")), recorder(next));
    // Waits until the hung request has reached the server, so that a running download is cancelled
    // and not one still queued.
    ASSERT_TRUE(kv::test::waitUntil([&] { return server.order.size() == 1; }));

    token->cancel();
    // A second cancel of the same token must not bring a second completion.
    token->cancel();
    ASSERT_TRUE(kv::test::waitUntil([&] { return next.calls > 0; }));
    // The condition never holds, so this simply waits 200 ms for completions that should not come.
    kv::test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(hung.calls, 1);
    ASSERT_TRUE(hung.error.has_value());
    EXPECT_EQ(hung.error->code, WebImageDownloader::kErrorCancelled);
    EXPECT_EQ(next.calls, 1);
    EXPECT_FALSE(next.error.has_value());
}

TEST_F(WebImageDownloaderTest, CancelAllStopsRunningAndQueuedDownloads)
{
    WebImageDownloader downloader;
    std::vector<Outcome> outcomes(6);
    for (int i = 0; i < 6; ++i)
        downloader.downloadImageWithURL(server.url(QStringLiteral("/hang")), recorder(outcomes[i]));
    // Three of the six are running now and three are queued, so cancelling meets both kinds. All
    // six must complete with the cancelled error, once each.
    ASSERT_TRUE(kv::test::waitUntil([&] { return server.order.size() == 3; }));

    downloader.cancelAllDownloads();
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.calls > 0; });
    }));
    kv::test::waitUntil([] { return false; }, 200);
    for (const Outcome &outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->code, WebImageDownloader::kErrorCancelled);
    }
    EXPECT_EQ(server.order.size(), 3); // the queued three never started
    EXPECT_EQ(downloader.currentDownloadCount(), 0);
}

// Addresses that are not http with a host fail before any request is made, but still through the
// completion on the main thread. Answers that arrive count as errors when their status is bad, 304
// included, or when a 200 carries no data.
TEST_F(WebImageDownloaderTest, BadAddressesAndAnswersAreErrors)
{
    struct Case
    {
        QUrl url;
        qint64 code;
    };
    const std::vector<Case> cases = {
        {QUrl(QStringLiteral("file:///etc/passwd")), WebImageDownloader::kErrorBadURL},
        {QUrl(QStringLiteral("ftp://127.0.0.1/a.png")), WebImageDownloader::kErrorBadURL},
        {QUrl(QStringLiteral("javascript:alert(1)")), WebImageDownloader::kErrorBadURL},
        {QUrl(), WebImageDownloader::kErrorBadURL},
        {QUrl(QStringLiteral("http:///nohost.png")), WebImageDownloader::kErrorBadURL},
        {server.url(QStringLiteral("/status/404")), WebImageDownloader::kErrorBadStatus},
        {server.url(QStringLiteral("/status/500")), WebImageDownloader::kErrorBadStatus},
        {server.url(QStringLiteral("/status/304")), WebImageDownloader::kErrorBadStatus},
        {server.url(QStringLiteral("/empty")), WebImageDownloader::kErrorEmptyData},
    };
    WebImageDownloader downloader;
    for (const Case &row : cases) {
        SCOPED_TRACE(row.url.toString().toStdString());
        const qsizetype requestsBefore = server.order.size();
        // New for each row. The wait below must see the completion before the row ends, because
        // the recorder refers to this object.
        Outcome outcome;
        downloader.downloadImageWithURL(row.url, recorder(outcome));
        ASSERT_TRUE(kv::test::waitUntil([&] { return outcome.calls > 0; }));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainThread);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->code, row.code);
        EXPECT_TRUE(outcome.image.isNull());
        if (row.code == WebImageDownloader::kErrorBadURL) {
            // The address was turned down by the downloader itself: the server has seen no new
            // request.
            EXPECT_EQ(server.order.size(), requestsBefore);
        }
    }
}

TEST_F(WebImageDownloaderTest, DownloadsStartedOnAWorkerCompleteOnTheGuiThread)
{
    WebImageDownloader downloader;
    Outcome outcome;
    QThread *worker = QThread::create([&] {
        downloader.downloadImageWithURL(server.url(QStringLiteral("/pic/w.png")), recorder(outcome));
    });
    worker->start();
    ASSERT_TRUE(kv::test::waitUntil([&] { return outcome.calls > 0; }));
    // The completion can run before the worker has returned from its function, and deleting a
    // QThread that is still running aborts the program.
    worker->wait();
    delete worker;
    EXPECT_TRUE(outcome.onMainThread);
    EXPECT_FALSE(outcome.error.has_value());
}

TEST_F(WebImageDownloaderTest, TheURLCacheAnswersOnlyDownloadsThatAllowIt)
{
    QTemporaryDir folder;
    const qint64 onePicture = pngBytes().size();
    // Memory holds one answer; the disk holds them all when there is a folder.
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "memory and disk" : "memory only");
        WebImageDownloader::Config config;
        // Room for one and a half pictures: a body of 100 bytes would give 150, enough for one
        // answer but not for two.
        config.memoryCacheBytes = onePicture + onePicture / 2;
        config.cacheFolder = disk ? folder.path() : QString();
        WebImageDownloader downloader(config);
        // The expected counts below begin at zero in each round, while the server is shared by
        // both.
        server.order.clear();
        server.holdMs = 0;
        // Waits for each download to finish before the next is asked for, so that a repeated path
        // finds what the earlier answer left in the cache.
        const auto fetch = [&](const QString &path, WebImageDownloader::Options options) {
            Outcome outcome;
            downloader.downloadImageWithURL(server.url(path), options, {}, recorder(outcome));
            EXPECT_TRUE(kv::test::waitUntil([&] { return outcome.calls > 0; }));
            EXPECT_FALSE(outcome.error.has_value());
            EXPECT_EQ(outcome.image.size(), QSize(8, 8));
        };
        // Each round has paths of its own, so that nothing kept in the first can answer in the
        // second.
        const QString prefix = disk ? QStringLiteral("/cached/d") : QStringLiteral("/cached/m");
        fetch(prefix + QStringLiteral("1.png"), WebImageDownloader::kUseURLCache);
        fetch(prefix + QStringLiteral("1.png"), WebImageDownloader::kUseURLCache);
        // The second request for the same path was answered from the cache.
        EXPECT_EQ(server.order.size(), 1);
        // Without the option the network is asked every time.
        fetch(prefix + QStringLiteral("2.png"), WebImageDownloader::kNoOptions);
        fetch(prefix + QStringLiteral("2.png"), WebImageDownloader::kNoOptions);
        EXPECT_EQ(server.order.size(), 3);
        // A second kept answer pushes the first out of memory: only the disk still has it.
        fetch(prefix + QStringLiteral("3.png"), WebImageDownloader::kUseURLCache);
        fetch(prefix + QStringLiteral("1.png"), WebImageDownloader::kUseURLCache);
        // Three requests were made before this. Path 3 is new and makes four; path 1 then comes
        // from the disk if there is one, and otherwise has to be fetched again as the fifth.
        EXPECT_EQ(server.order.size(), disk ? 4 : 5);
    }
}
