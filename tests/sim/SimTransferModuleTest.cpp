// The simulated engine's transfer machinery on its own: it reads local files only through
// the registered callbacks, refuses a stream that fails instead of finishing it short,
// keeps box paths inside the box's folder and answers only requests addressed to itself.

#include "sim/peer/SimPeerEngine.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimTransferModule;

// A local "file" the test serves through the C callbacks, with a read that can fail.
struct FakeStreams
{
    QMutex mutex;
    QByteArray content;
    qint64 failAfter = -1; // a read past this many bytes answers -1
    bool refuseOpen = false;
    QHash<QByteArray, qint64> positions;
    int opens = 0;
    int closes = 0;
    QList<QByteArray> notified;
    QByteArray lastKey;
};

FakeStreams &fake()
{
    static FakeStreams streams;
    return streams;
}

const char *fakeOpen(const char *path)
{
    QMutexLocker locker(&fake().mutex);
    if (fake().refuseOpen)
        return nullptr;
    ++fake().opens;
    fake().lastKey = QByteArray(path) + "&flag=" + QByteArray::number(fake().opens);
    fake().positions.insert(fake().lastKey, 0);
    return fake().lastKey.constData();
}

int64_t fakeRead(const char *key, char *buffer, uint64_t length)
{
    QMutexLocker locker(&fake().mutex);
    const auto it = fake().positions.find(QByteArray(key));
    if (it == fake().positions.end())
        return -1;
    const qint64 available = fake().content.size() - *it;
    const qint64 count = std::min<qint64>(available, static_cast<qint64>(length));
    if (fake().failAfter >= 0 && *it + count > fake().failAfter)
        return -1;
    std::memcpy(buffer, fake().content.constData() + *it, static_cast<size_t>(count));
    *it += count;
    return count;
}

void fakeClose(const char *key)
{
    QMutexLocker locker(&fake().mutex);
    fake().positions.remove(QByteArray(key));
    ++fake().closes;
}

uint64_t fakeChildInfo(const char *)
{
    return 0;
}

void fakeNotify(bool upload, const char *path)
{
    QMutexLocker locker(&fake().mutex);
    fake().notified.append((upload ? "up:" : "down:") + QByteArray(path));
}

class SimTransferModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        {
            QMutexLocker locker(&fake().mutex);
            fake().content = QByteArray(3 * 1024 * 1024 + 17, 'q');
            fake().failAfter = -1;
            fake().refuseOpen = false;
            fake().positions.clear();
            fake().opens = fake().closes = 0;
            fake().notified.clear();
        }
        ppc_transfer_set_stream_callback(fakeOpen, fakeRead, fakeClose, fakeChildInfo);
        ppc_transfer_set_notify_callback(fakeNotify);
        module.setBoxFolder(folder.filePath(QStringLiteral("box")));
        port = kv::test::freePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_EQ(module.initHttpServer(port, QStringLiteral("/db")), 0);
    }

    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port); }

    QVariantMap upload(const QString &des)
    {
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("srcPath"), QStringLiteral("/home/u/f.bin")},
                                                          {QStringLiteral("desPath"), des}})
                                    .toJson(QJsonDocument::Compact);
        const auto answer = kv::test::rawHttp(port, "POST", "/transfer/upload", host(), body);
        EXPECT_EQ(answer.status, 200);
        const int taskId = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("taskId")).toInt();
        return module.waitForTask(taskId).value_or(QVariantMap());
    }

    QTemporaryDir folder;
    SimTransferModule module{std::make_shared<kv::sim::SimBoxState>()};
    quint16 port = 0;
};

TEST_F(SimTransferModuleTest, UploadsReadThroughTheCallbacks)
{
    const QVariantMap done = upload(QStringLiteral("/in/f.bin"));
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    QFile stored(module.boxFilePath(QStringLiteral("/in/f.bin")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), fake().content);
    QMutexLocker locker(&fake().mutex);
    EXPECT_EQ(fake().opens, 1);
    EXPECT_EQ(fake().closes, 1);
    EXPECT_EQ(fake().notified, QList<QByteArray>{"up:/home/u/f.bin"});
}

TEST_F(SimTransferModuleTest, AFailingReadFailsTheTaskAndLeavesNoFile)
{
    {
        QMutexLocker locker(&fake().mutex);
        fake().failAfter = 1024 * 1024 + 5; // fails in the second chunk
    }
    const QVariantMap done = upload(QStringLiteral("/in/f.bin"));
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kStreamReadFailed);
    EXPECT_FALSE(QFile::exists(module.boxFilePath(QStringLiteral("/in/f.bin"))));
    QMutexLocker locker(&fake().mutex);
    EXPECT_EQ(fake().closes, 1); // the stream is closed all the same
    EXPECT_TRUE(fake().notified.isEmpty());
}

TEST_F(SimTransferModuleTest, ARefusedOpenFailsTheTask)
{
    {
        QMutexLocker locker(&fake().mutex);
        fake().refuseOpen = true;
    }
    const QVariantMap done = upload(QStringLiteral("/in/f.bin"));
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kStreamOpenFailed);
}

TEST_F(SimTransferModuleTest, BoxPathsStayInsideTheBox)
{
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/../outside")).isNull());
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/a/../../outside")).isNull());
    EXPECT_TRUE(module.boxFilePath(QString()).isNull());
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/")).isNull());
    EXPECT_EQ(module.boxFilePath(QStringLiteral("a/b")), module.boxFolder() + QStringLiteral("/a/b"));
    const QVariantMap done = upload(QStringLiteral("/../escape.bin"));
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kBadArgument);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("escape.bin"))));
}

TEST_F(SimTransferModuleTest, TheServerAnswersOnlyItsOwnAddressAndGoodRequests)
{
    EXPECT_EQ(kv::test::rawHttp(port, "GET", "/transfer/tasks", host()).status, 200);
    EXPECT_EQ(kv::test::rawHttp(port, "GET", "/transfer/tasks", "rebound.example").status, 403);
    EXPECT_EQ(kv::test::rawHttp(port, "GET", "/transfer/tasks", "127.0.0.1:1").status, 403);
    EXPECT_EQ(kv::test::rawHttp(port, "POST", "/transfer/upload", host(), "{not json").status, 400);
    EXPECT_EQ(kv::test::rawHttp(port, "POST", "/transfer/upload", host(), R"({"srcPath":1,"desPath":"/x"})").status,
              400);
    EXPECT_EQ(kv::test::rawHttp(port, "GET", "/transfer/task?taskId=999", host()).status, 404);

    // A second init on another port while one listens is refused; the same port is fine.
    EXPECT_EQ(module.initHttpServer(port, QStringLiteral("/db")), 0);
    EXPECT_EQ(module.initHttpServer(port == 65535 ? port - 1 : port + 1, QStringLiteral("/db")),
              SimTransferModule::kPortUnavailable);
    module.destroyHttpServer();
    EXPECT_EQ(module.serverPort(), 0);
    EXPECT_EQ(kv::test::rawHttp(port, "GET", "/transfer/tasks", host()).status, 0);
}

TEST_F(SimTransferModuleTest, DownloadsReportProgressAndCanBeCancelled)
{
    QDir().mkpath(module.boxFilePath(QStringLiteral("/d")));
    {
        QFile file(module.boxFilePath(QStringLiteral("/d/x.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2 * 1024 * 1024 + 1, 'x'));
    }
    QMutex mutex;
    QList<QVariantMap> events;
    const KVPPCEventBlock block = [&](const QVariantMap &event) {
        QMutexLocker locker(&mutex);
        events.append(event);
    };
    const QString target = folder.filePath(QStringLiteral("x.bin"));
    EXPECT_EQ(module.downloadFile(QStringLiteral("/d/missing"), 0, target, 3, block), SimTransferModule::kNoSuchFile);
    EXPECT_EQ(module.downloadFile(QStringLiteral("/d/x.bin"), 0, target, 0, block), SimTransferModule::kBadArgument);
    ASSERT_EQ(module.downloadFile(QStringLiteral("/d/x.bin"), 0, target, 3, block), 0);
    EXPECT_EQ(module.cancelDownload(99), SimTransferModule::kNoSuchTask);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&mutex);
        return !events.isEmpty() && events.last().value(QStringLiteral("status")).toInt() >= 2;
    }));
    QMutexLocker locker(&mutex);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().value(QStringLiteral("status")).toInt(), 2);
    EXPECT_EQ(events.last().value(QStringLiteral("taskFlag")).toInt(), 3);
    EXPECT_EQ(events.last().value(QStringLiteral("cur_progress")).toULongLong(), 2u * 1024 * 1024 + 1);
    EXPECT_EQ(QFileInfo(target).size(), 2 * 1024 * 1024 + 1);
}

} // namespace
