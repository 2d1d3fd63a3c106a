// The download road on its own, tied to a list of tasks of the test's making: a folder whose
// listing names more files than the road may take fails before anything is made on the
// computer, and one within the bound lands each of its files, the client told of each.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimTransferDownloadRoad.h"
#include "sim/transfer/SimTransferParts.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using kv::sim::SimBoxRoad;
using kv::sim::SimTransferDownloadRoad;
using kv::sim::SimTransferParts;
using kv::sim::SimTransferTask;
using kv::sim::SimTransferTaskPtr;

// Runs one folder download at a time from a box's private port on loopback into a home folder,
// both kept under one temporary directory. A test puts files on the box, builds a task, and calls
// the road made for it; the road's ties then report back into `failed` and `landed`, which the
// test reads once the call returns. The fixture, the parts and the road share a single mutex, and
// the recording callbacks take it themselves.
class SimTransferDownloadRoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir().mkpath(boxFolder()));
        ASSERT_TRUE(QDir().mkpath(home()));
        // The storage root and the token come before the start, so the port has both by the time
        // it can be reached.
        box->files().setStorageRoot(boxFolder());
        privatePort.setStorage({box, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
    }

    QString boxFolder() const { return folder.filePath(QStringLiteral("box")); }
    QString home() const { return folder.filePath(QStringLiteral("home")); }

    // `path` begins with a slash and is joined to the box folder as it stands. A failed assertion
    // here ends only this helper, and the calling test goes on.
    void putOnBox(const QString &path, const QByteArray &bytes) const
    {
        const QString local = boxFolder() + path;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(local).path()));
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // A road that takes at most `maxFiles` of a folder's listing; what it tells is recorded.
    std::unique_ptr<SimTransferDownloadRoad> road(qsizetype maxFiles)
    {
        SimTransferParts::Ties partTies;
        partTies.mutex = &mutex;
        partTies.journalChanged = [](const kv::sim::SimTransferTaskPtr &) {};
        // The job runs on the calling thread and is over before this returns true, so nothing set
        // aside outlives the call.
        partTies.runAside = [](std::function<void()> job) {
            job();
            return true;
        };
        // The road gets only a raw pointer to these parts, and a second call here destroys the
        // earlier ones: a road from an earlier call must be gone by then.
        parts = std::make_unique<SimTransferParts>(partTies);

        SimTransferDownloadRoad::Ties ties;
        ties.mutex = &mutex;
        ties.serviceChanged = [](const SimTransferTaskPtr &) {};
        const quint16 port = privatePort.port();
        // The port is captured by value, after SetUp started it. The token has to match the one
        // given to the port's storage.
        ties.roadOf = [port](const SimTransferTaskPtr &task) {
            return SimBoxRoad({QStringLiteral("127.0.0.1"), port, QStringLiteral("box-token")}, task->cancel);
        };
        ties.parts = parts.get();
        ties.freeSpaceProbe = [] { return SimTransferDownloadRoad::FreeSpaceProbe(); };
        // Locks the mutex, which is not recursive: a caller already holding it would deadlock. The
        // same goes for the two callbacks below that lock it.
        ties.failItem = [this](const SimTransferTaskPtr &, qint32 code, bool, const QString &path) {
            QMutexLocker locker(&mutex);
            failed.append(QStringLiteral("%1 %2").arg(code).arg(path));
        };
        // The first failure decides: an entry "7 /x/a.bin" is cut at its first space and gives 7,
        // and no entry gives 0.
        ties.itemsOutcome = [this](const SimTransferTaskPtr &) {
            QMutexLocker locker(&mutex);
            return failed.isEmpty() ? 0 : failed.constFirst().section(u' ', 0, 0).toInt();
        };
        ties.landed = [this](const QString &file) {
            QMutexLocker locker(&mutex);
            landed.append(file);
        };
        ties.maxListedFiles = maxFiles;
        return std::make_unique<SimTransferDownloadRoad>(std::move(ties));
    }

    SimTransferTaskPtr folderTask(const QString &boxPath) const
    {
        auto task = std::make_shared<SimTransferTask>();
        task->taskType = SimTransferTask::Download;
        task->viaServer = true;
        task->info = {{QStringLiteral("srcPath"), boxPath},
                      {QStringLiteral("desPath"), home()},
                      {QStringLiteral("sourceFileIsDir"), true}};
        return task;
    }

    // Members are destroyed in reverse order: the parts go before the mutex they point to, and the
    // directory is removed last, after the port.
    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> box = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    QMutex mutex;
    std::unique_ptr<SimTransferParts> parts;
    QStringList failed;
    QStringList landed;
};

// The bound holds for what the box lists, whatever box or road gave the listing: one file over
// it fails the task with nothing made, and a listing right at it is taken whole.
TEST_F(SimTransferDownloadRoadTest, AFolderListingOverTheBoundFailsBeforeAnythingIsMade)
{
    const QStringList names{QStringLiteral("a.bin"), QStringLiteral("b.bin"), QStringLiteral("sub/c.bin")};
    // Each file holds its own name 1000 times, so a.bin has 5000 bytes and sub/c.bin 9000, and
    // contents landing under the wrong name would show.
    for (const QString &name : names)
        putOnBox(QStringLiteral("/tree/") + name, name.toUtf8().repeated(1000));

    struct Case
    {
        qsizetype maxFiles;
        qint32 code;
    };
    // Three files are listed, the one in the subfolder included: a bound of 2 is one short, a
    // bound of 3 is met exactly.
    for (const Case &c : {Case{2, SimTransferDownloadRoad::kTreeTooLarge}, Case{3, 0}}) {
        SCOPED_TRACE(c.maxFiles);
        QDir(home() + QStringLiteral("/tree")).removeRecursively();
        landed.clear();
        failed.clear();
        const SimTransferTaskPtr task = folderTask(QStringLiteral("/tree"));
        // The road is a temporary, destroyed as this statement ends, before the next case replaces
        // the parts it points to.
        EXPECT_EQ(road(c.maxFiles)->roadDownload(task), c.code);
        // Holds for both cases: a listing over the bound is told by the returned code alone, with
        // no item failed.
        EXPECT_TRUE(failed.isEmpty()) << failed.join(u'\n').toStdString();
        if (c.code != 0) {
            EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/tree")));
            EXPECT_TRUE(landed.isEmpty());
            EXPECT_EQ(task->completedFiles, 0);
            continue;
        }
        EXPECT_EQ(landed.size(), names.size());
        EXPECT_EQ(task->completedFiles, names.size());
        for (const QString &name : names) {
            QFile file(home() + QStringLiteral("/tree/") + name);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            EXPECT_EQ(file.readAll(), name.toUtf8().repeated(1000));
            EXPECT_TRUE(landed.contains(file.fileName())) << name.toStdString();
        }
    }
}

} // namespace
