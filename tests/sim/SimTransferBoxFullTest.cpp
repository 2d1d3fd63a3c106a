// An upload into a box whose disk fills up under it fails with the box-full code of its own,
// never a generic refusal, and its row stops where the box's bytes did: what the box's
// partial holds, not what the service read and the road still carried. Once the box has room
// again, "start" takes it up from there and it lands whole. A folder of many small files into
// a full box fails each of them for that, all of them tried, and ends with the box-full code:
// files that fail one after another are a walk that moves on, not one that stalled.

#include "tests/sim/SimTransferRoadFixture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferCodes.h"
#include "tests/support/ScratchMounts.h"

#include <QUrl>
#include <QUrlQuery>

#include <QThread>

#include <unistd.h>

namespace {

using kv::sim::SimTransferCodes;

class SimTransferBoxFullTest : public TransferServiceTest
{
};

TEST_F(SimTransferBoxFullTest, AnUploadIntoAFullBoxSaysSoAndStopsWhereTheBoxsBytesDid)
{
    // The box's storage folder and the folder its partials wait in, both on a disk of 256 KiB.
    const QString smallFolder = folder.filePath(QStringLiteral("small"));
    kv::test::SmallDisk small(smallFolder, 256 * 1024);
    if (!small.ready()) {
        ASSERT_NE(::geteuid(), 0u) << "root can always mount a small disk";
        GTEST_SKIP() << "a small disk of its own is mounted only as root";
    }
    const QString storage = smallFolder + QStringLiteral("/box");
    ASSERT_TRUE(QDir().mkpath(storage));

    const QByteArray content = pattern(1024 * 1024, 13);
    const QString source = home() + QStringLiteral("/film.bin");
    write(source, content);
    // The uploads' requests as they pass: where each begins.
    auto asked = std::make_shared<std::pair<QMutex, QList<QByteArray>>>();
    MeddlingRoad road;
    const quint16 roadPort = road.start(privatePort.port(), [asked](const QByteArray &head) {
        if (head.startsWith("PUT /transfer/file")) {
            QMutexLocker locker(&asked->first);
            asked->second.append(head.left(head.indexOf('\r')));
        }
        return head;
    }, {});
    ASSERT_NE(roadPort, 0);
    const auto offsetsAsked = [asked] {
        QList<qint64> offsets;
        QMutexLocker locker(&asked->first);
        for (const QByteArray &line : std::as_const(asked->second)) {
            const QUrlQuery query(QUrl(QString::fromLatin1(line.split(' ').value(1))).query());
            offsets.append(query.queryItemValue(QStringLiteral("offset")).toLongLong());
        }
        asked->second.clear();
        return offsets;
    };
    SourceLog log;
    auto service = life();
    service->module.setBoxFolder(storage); // the service's life names the box's folder too
    service->call("init", initThrough(roadPort));
    const int id = service->add(1, source, QStringLiteral("/in"));
    ASSERT_GT(id, 0);
    const auto failed = service->module.waitForTask(id, 60000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferCodes::kBoxFull);

    const QJsonObject row = service->row(id);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
    EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferCodes::kBoxFull);
    EXPECT_EQ(row.value(QStringLiteral("total_size")).toInteger(), content.size());
    // The bar stops at what the box took: some of the file, never all of it.
    QStringList partials;
    QDirIterator it(storage + QStringLiteral(".partial"), QDir::Files | QDir::Hidden);
    while (it.hasNext())
        partials.append(it.next());
    ASSERT_EQ(partials.size(), 1);
    const qint64 held = QFileInfo(partials.first()).size();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, content.size());
    EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), held);
    EXPECT_FALSE(QFileInfo::exists(storage + QStringLiteral("/in/film.bin")));
    EXPECT_EQ(SourceLog::count({QStringLiteral("the box has no room for"), QStringLiteral("film.bin")}), 1);

    // Room again (the disk grown, as a user freeing space on the box): "start" goes on from
    // what the box holds, and the file lands whole.
    ASSERT_TRUE(kv::test::ReadOnlyFolder::mount(
        {QStringLiteral("-o"), QStringLiteral("remount,size=%1").arg(4 * 1024 * 1024), smallFolder}));
    EXPECT_EQ(offsetsAsked(), QList<qint64>{0});
    service->start(id);
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    // Its body from the byte the box held, then the last word at the end.
    EXPECT_EQ(offsetsAsked(), (QList<qint64>{held, content.size()}));
    EXPECT_TRUE(read(storage + QStringLiteral("/in/film.bin")) == content);
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
}

TEST_F(SimTransferBoxFullTest, AFolderOfManySmallFilesIntoAFullBoxFailsEachForThatAndStallsNot)
{
    const QString smallFolder = folder.filePath(QStringLiteral("small"));
    kv::test::SmallDisk small(smallFolder, 256 * 1024);
    if (!small.ready()) {
        ASSERT_NE(::geteuid(), 0u) << "root can always mount a small disk";
        GTEST_SKIP() << "a small disk of its own is mounted only as root";
    }
    const QString storage = smallFolder + QStringLiteral("/box");
    ASSERT_TRUE(QDir().mkpath(storage));
    {
        // The box's disk full to its last byte.
        QFile filler(smallFolder + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    constexpr int kFiles = 1000;
    const QString source = home() + QStringLiteral("/many");
    ASSERT_TRUE(QDir().mkpath(source));
    for (int i = 0; i < kFiles; ++i) {
        QFile file(source + QStringLiteral("/f%1.txt").arg(i, 4, 10, QChar(u'0')));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pattern(1 + i % 3, i + 1));
    }
    ASSERT_TRUE(kv::test::waitSettled(source + QStringLiteral("/f0999.txt")));
    {
        // Each file read slowly enough that the whole folder takes several of the watch's spans.
        QMutexLocker locker(&disk().mutex);
        disk().beforeRead = [](qint64) { QThread::msleep(5); };
    }
    auto service = life();
    service->module.setBoxFolder(storage);
    service->module.setStallLimit({1024, 2000});
    service->call("init", initBody());
    const int id = service->addFolder(1, source, QStringLiteral("/"));
    ASSERT_GT(id, 0);
    const auto failed = service->module.waitForTask(id, 240000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferCodes::kBoxFull);
    const QJsonObject row = service->row(id);
    EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferCodes::kBoxFull);
    // Every file tried, each failed for the full box.
    const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
    EXPECT_EQ(items.size(), kFiles);
    int boxFull = 0;
    for (const QJsonValue &item : items)
        boxFull += item.toObject().value(QStringLiteral("errCode")).toInt() == SimTransferCodes::kBoxFull ? 1 : 0;
    EXPECT_EQ(boxFull, kFiles);
    EXPECT_EQ(QDir(storage + QStringLiteral("/many")).entryList(QDir::Files).size(), 0);
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
}

} // namespace
