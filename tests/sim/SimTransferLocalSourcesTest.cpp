// The local side of uploads on its own, over callbacks of the test's own: a local file lands
// in the box's folder only whole and as the one version it was, and the application's grant of
// a local item is owed back until the task is done with it.

#include "sim/transfer/SimTransferLocalSources.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace {

using kv::sim::SimTransferLocalSources;

// What the callbacks serve and what they were asked; one test at a time uses it.
struct LocalSourcesFake
{
    QByteArray content;
    qint64 position = 0;
    bool failRead = false;
    std::function<void()> onLastRead; // runs as the stream's end is read
    bool grant = true;
    QStringList asked; // "open:", "pause:" and "close:" with the path
};

LocalSourcesFake &sourcesFake()
{
    static LocalSourcesFake fake;
    return fake;
}

int64_t sourcesFakeRead(const char *, char *buffer, uint64_t length)
{
    LocalSourcesFake &fake = sourcesFake();
    if (fake.failRead)
        return -1;
    const qint64 left = fake.content.size() - fake.position;
    const qint64 count = std::min<qint64>(left, static_cast<qint64>(length));
    std::memcpy(buffer, fake.content.constData() + fake.position, static_cast<size_t>(count));
    fake.position += count;
    if (count == 0 && fake.onLastRead)
        std::exchange(fake.onLastRead, {})();
    return count;
}

bool sourcesFakeOpen(const char *path)
{
    sourcesFake().asked.append(QStringLiteral("open:") + QString::fromUtf8(path));
    return sourcesFake().grant;
}

bool sourcesFakePause(const char *path)
{
    sourcesFake().asked.append(QStringLiteral("pause:") + QString::fromUtf8(path));
    return true;
}

bool sourcesFakeClose(const char *path)
{
    sourcesFake().asked.append(QStringLiteral("close:") + QString::fromUtf8(path));
    return true;
}

void writeLocalSource(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class SimTransferLocalSourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sourcesFake() = LocalSourcesFake();
        streams.read = sourcesFakeRead;
        streams.openPermission = sourcesFakeOpen;
        streams.pausePermission = sourcesFakePause;
        streams.closePermission = sourcesFakeClose;
        SetUpBox();
    }
    void TearDown() override { sourcesFake() = LocalSourcesFake(); }

    QMutex mutex;
    SimTransferLocalSources sources{mutex};
    SimTransferLocalSources::Streams streams;
    QTemporaryDir folder;
    // The box's files, kept in the folder's "box".
    kv::sim::SimBoxFiles box;
    void SetUpBox() { box.setStorageRoot(folder.filePath(QStringLiteral("box"))); }
};

TEST_F(SimTransferLocalSourcesTest, ALocalFileLandsInTheBoxOnlyWholeAndAsOneVersion)
{
    using Sources = SimTransferLocalSources;
    struct Row
    {
        const char *name;
        QByteArray served;
        quint64 said; // the size the child information gave
        bool failRead;
        bool changes; // the local file is written again while it is read
        qint32 code;
    };
    const Row rows[] = {
        {"whole", "twelve bytes", 12, false, false, 0},
        {"empty", "", 0, false, false, 0},
        {"more_than_said", "twelve bytes", 5, false, false, Sources::kSizeMismatch},
        {"less_than_said", "twelve bytes", 20, false, false, Sources::kSizeMismatch},
        {"read_fails", "twelve bytes", 12, true, false, Sources::kStreamReadFailed},
        {"changed_under_the_read", "twelve bytes", 12, false, true, Sources::kLocalFileChanged},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString local = folder.filePath(QStringLiteral("local-") + QLatin1String(row.name));
        writeLocalSource(local, row.served);
        const kv::sim::SimFileVersion version = kv::sim::SimFileVersion::ofPath(local);
        ASSERT_TRUE(version.valid());
        sourcesFake().content = row.served;
        sourcesFake().position = 0;
        sourcesFake().failRead = row.failRead;
        if (row.changes)
            sourcesFake().onLastRead = [local] { writeLocalSource(local, "other, longer bytes"); };
        kv::sim::SimTransferTask task;
        task.completedBytes = 100; // what earlier files of the task moved
        const QString target = folder.filePath(QStringLiteral("box/in/") + QLatin1String(row.name));
        EXPECT_EQ(sources.copyFile(task, streams, "key", row.said, local, version, box,
                                   QStringLiteral("/in/") + QLatin1String(row.name), true),
                  row.code);
        EXPECT_EQ(QFile::exists(target), row.code == 0);
        if (row.code == 0) {
            QFile landed(target);
            ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
            EXPECT_EQ(landed.readAll(), row.served);
            EXPECT_EQ(task.completedBytes, 100 + static_cast<quint64>(row.served.size()));
        }
        if (row.code == Sources::kLocalFileChanged) {
            EXPECT_EQ(task.completedBytes, 100u); // the bytes of a version that is gone are not progress
        }
        // Nothing but the file itself is left in the box's folder.
        const QStringList left = QDir(folder.filePath(QStringLiteral("box/in"))).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left.join(u',').toStdString(), row.code == 0 ? std::string(row.name) : std::string());
        if (row.code == 0)
            QFile::remove(target);
    }
}

TEST_F(SimTransferLocalSourcesTest, ALinkThatCameOnTheWayAsTheFileWasReadIsNotWrittenThrough)
{
    using Sources = SimTransferLocalSources;
    // The upload goes to /in/deeper/f.bin. As its last byte is read, what stood at `at` is
    // moved under `to` and a link to it put in its place: the file must not land through it,
    // where the folder went.
    struct Row
    {
        const char *name;
        QString at;
        bool outside; // the link leads out of the box
    };
    const Row rows[] = {
        {"first_folder_inside", QStringLiteral("in"), false},
        {"first_folder_outside", QStringLiteral("in"), true},
        {"last_folder_inside", QStringLiteral("in/deeper"), false},
        {"last_folder_outside", QStringLiteral("in/deeper"), true},
        {"the_name_inside", QStringLiteral("in/deeper/f.bin"), false},
    };
    const QString root = box.storageRoot();
    // Every file under the box's folder and beside it, no link followed.
    const auto filesThere = [&] {
        std::set<std::string> found;
        for (const QString &top : {root, folder.filePath(QStringLiteral("outside"))}) {
            QDirIterator it(top, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!it.fileInfo().isSymLink())
                    found.insert(path.toStdString());
            }
        }
        return found;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(root + QStringLiteral("/in")).removeRecursively();
        QFile::remove(root + QStringLiteral("/in"));
        QDir(folder.filePath(QStringLiteral("outside"))).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/in/deeper")));
        const QString to = (row.outside ? folder.filePath(QStringLiteral("outside")) : root + QStringLiteral("/elsewhere"))
                           + u'/' + QLatin1String(row.name);
        ASSERT_TRUE(QDir().mkpath(to));
        const QString local = folder.filePath(QStringLiteral("local.bin"));
        writeLocalSource(local, "the file sent");
        const kv::sim::SimFileVersion version = kv::sim::SimFileVersion::ofPath(local);
        sourcesFake().content = "the file sent";
        sourcesFake().position = 0;
        const QString at = root + u'/' + row.at;
        const QString moved = to + u'/' + QFileInfo(at).fileName();
        sourcesFake().onLastRead = [&] {
            if (QFileInfo(at).isDir()) {
                ASSERT_TRUE(QDir().rename(at, moved));
            }
            ASSERT_TRUE(QFile::link(moved, at));
        };
        const std::set<std::string> before = filesThere();
        kv::sim::SimTransferTask task;
        task.completedBytes = 100;
        EXPECT_EQ(sources.copyFile(task, streams, "key", 13, local, version, box, QStringLiteral("/in/deeper/f.bin"), true),
                  Sources::kLinkInTheWay);
        EXPECT_TRUE(QFileInfo(at).isSymLink());
        // Nothing landed, where the link leads or anywhere, and nothing is left behind.
        EXPECT_EQ(filesThere(), before);
        EXPECT_EQ(task.completedBytes, 100u);
    }
}

TEST_F(SimTransferLocalSourcesTest, AGrantedItemIsOwedBackUntilItsTaskIsDoneWithIt)
{
    kv::sim::SimTransferTask task;
    const QByteArray source = "/home/me/a.txt";
    // Granted once, owed once however often it is asked for.
    EXPECT_TRUE(sources.openItem(task, streams, source));
    EXPECT_TRUE(sources.openItem(task, streams, source));
    EXPECT_EQ(task.owedClose.join(u',').toStdString(), "/home/me/a.txt");
    // A run that did not finish pauses it and still owes its close.
    sources.releaseItem(task, streams, source, false);
    EXPECT_EQ(task.owedClose.join(u',').toStdString(), "/home/me/a.txt");
    // A finished one closes it and owes nothing.
    sources.releaseItem(task, streams, source, true);
    EXPECT_TRUE(task.owedClose.isEmpty());
    EXPECT_EQ(sourcesFake().asked.join(u',').toStdString(),
              "open:/home/me/a.txt,open:/home/me/a.txt,pause:/home/me/a.txt,close:/home/me/a.txt");

    // A refusal owes nothing; an engine without the permission hook reads as it always did.
    sourcesFake().grant = false;
    EXPECT_FALSE(sources.openItem(task, streams, "/home/me/b.txt"));
    EXPECT_TRUE(task.owedClose.isEmpty());
    SimTransferLocalSources::Streams noHooks;
    EXPECT_TRUE(sources.openItem(task, noHooks, "/home/me/c.txt"));
    EXPECT_TRUE(task.owedClose.isEmpty());
}

} // namespace
