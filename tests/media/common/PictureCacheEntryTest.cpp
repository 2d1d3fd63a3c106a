#include "media/common/PictureCacheEntry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using kv::media::PictureCacheEntry;
using namespace std::chrono_literals;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class PictureCacheEntryTest : public ::testing::Test
{
protected:
    QString entry(const char *name) const { return dir.filePath(QLatin1String(name)); }

    QTemporaryDir dir;
};

// What lies at a picture's name is read as it lies: a link is not followed, and a FIFO (which
// would hold an opening reader until some writer came) is refused at once, as is anything that
// is not a regular file.
TEST_F(PictureCacheEntryTest, OnlyARegularFileAtThePicturesNameIsRead)
{
    const QByteArray picture("the picture's bytes");
    const PictureCacheEntry::Source source{4321, 1700000000};
    const QString real = entry("real");
    ASSERT_TRUE(writeFile(real, picture));

    const struct
    {
        const char *what;
        std::function<bool(const QString &)> make;
        PictureCacheEntry::Source asked;
    } rows[] = {
        {"a link to a picture, nothing known of its source",
         [&](const QString &at) { return QFile::link(real, at); }, {}},
        {"a link to a picture written with its record",
         [&](const QString &at) {
             // The record beside the link names the very file the link leads to.
             const QString target = at + QStringLiteral(".target");
             return PictureCacheEntry::write(at, picture, source)
                 && ::rename(QFile::encodeName(at).constData(), QFile::encodeName(target).constData()) == 0
                 && QFile::link(target, at);
         },
         source},
        {"a FIFO", [](const QString &at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }, {}},
        {"a FIFO, its source known", [](const QString &at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; },
         source},
        {"a folder", [](const QString &at) { return QDir().mkdir(at); }, {}},
    };
    int row = 0;
    for (const auto &[what, make, asked] : rows) {
        SCOPED_TRACE(what);
        const QString at = entry("entry") + QString::number(row++);
        ASSERT_TRUE(make(at));
        EXPECT_FALSE(PictureCacheEntry::holds(at, asked, PictureCacheEntry::Unrecorded::Miss));
        // The read runs aside so that a read held by a FIFO fails here instead of hanging.
        auto read = std::async(std::launch::async, [at, asked] {
            return PictureCacheEntry::read(at, asked, PictureCacheEntry::Unrecorded::Miss);
        });
        if (read.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits on what lies at the name";
            // A writer that comes and goes lets the held reader go.
            const int writer = ::open(QFile::encodeName(at).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_TRUE(read.get().isNull());
    }
    // The picture itself, at its own name, is read as before.
    ASSERT_TRUE(PictureCacheEntry::write(real, picture, source));
    EXPECT_EQ(PictureCacheEntry::read(real, source, PictureCacheEntry::Unrecorded::Miss), picture);
}

// Two writers of one name at once (a music cover and a local thumbnail share names): after
// each race the entry holds one of the two pictures with its own record, never a picture with
// the other's record, which is a miss for both.
TEST_F(PictureCacheEntryTest, TwoWritersOfOneNameLeaveOneWholeEntry)
{
    const QString picture = entry("shared");
    const PictureCacheEntry::Source first{1000, 1};
    const PictureCacheEntry::Source second{2000, 2};
    const QByteArray firstBytes(3000, 'a');
    const QByteArray secondBytes(5000, 'b');
    constexpr int kRaces = 500;
    int holdingNeither = 0;
    for (int race = 0; race < kRaces; ++race) {
        std::atomic<int> ready{0};
        const auto writer = [&](const PictureCacheEntry::Source &source, const QByteArray &bytes) {
            return std::thread([&, source, bytes] {
                // Both start together, so their steps interleave.
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                PictureCacheEntry::write(picture, bytes, source);
            });
        };
        std::thread a = writer(first, firstBytes);
        std::thread b = writer(second, secondBytes);
        a.join();
        b.join();
        const bool holdsFirst = PictureCacheEntry::read(picture, first, PictureCacheEntry::Unrecorded::Miss) == firstBytes;
        const bool holdsSecond =
            PictureCacheEntry::read(picture, second, PictureCacheEntry::Unrecorded::Miss) == secondBytes;
        EXPECT_NE(holdsFirst, holdsSecond) << "race " << race;
        holdingNeither += !holdsFirst && !holdsSecond ? 1 : 0;
    }
    EXPECT_EQ(holdingNeither, 0) << "of " << kRaces << " races";
    // Nothing but the entry and its record is left.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// What an asker knows of a source must be what the record says; what it does not know (a time
// of 0, as a listing that gives only sizes) does not decide.
TEST_F(PictureCacheEntryTest, AKnownFactMustAgreeWithTheRecord)
{
    const PictureCacheEntry::Source recorded{713877, 1700000000};
    const struct
    {
        const char *what;
        PictureCacheEntry::Source asked;
        bool agrees;
    } rows[] = {
        {"the same size and time", {713877, 1700000000}, true},
        {"the size only", {713877, 0}, true},
        {"the time only", {0, 1700000000}, true},
        {"another size", {713878, 0}, false},
        {"the same size at another time", {713877, 1700000001}, false},
        {"another time only", {0, 1700000001}, false},
    };
    const QString picture = entry("told");
    ASSERT_TRUE(PictureCacheEntry::write(picture, "picture", recorded));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PictureCacheEntry::agrees(recorded, row.asked), row.agrees);
        EXPECT_EQ(PictureCacheEntry::holds(picture, row.asked, PictureCacheEntry::Unrecorded::Miss), row.agrees);
        EXPECT_EQ(PictureCacheEntry::read(picture, row.asked, PictureCacheEntry::Unrecorded::Miss).isNull(), !row.agrees);
    }
    // A record written when nothing was known of the source vouches for nothing once something
    // is: the picture then counts as one from before records.
    const QString unknown = entry("unknown");
    ASSERT_TRUE(PictureCacheEntry::write(unknown, "1234", PictureCacheEntry::Source{}));
    EXPECT_TRUE(PictureCacheEntry::holds(unknown, {}, PictureCacheEntry::Unrecorded::Miss));
    EXPECT_FALSE(PictureCacheEntry::holds(unknown, {4, 0}, PictureCacheEntry::Unrecorded::Miss));
    EXPECT_TRUE(PictureCacheEntry::holds(unknown, {4, 0}, PictureCacheEntry::Unrecorded::WholeSource));
    EXPECT_FALSE(PictureCacheEntry::holds(unknown, {5, 0}, PictureCacheEntry::Unrecorded::WholeSource));
}

// A picture recorded with what was known then is recorded again once more is known: only when
// the record says exactly what the caller stored, and the picture stays the very file it was.
TEST_F(PictureCacheEntryTest, ARecordIsWrittenAgainOnlyFromWhatItSays)
{
    const PictureCacheEntry::Source listed{713877, 0};
    const PictureCacheEntry::Source known{713877, 1700000000};
    const QString picture = entry("grown");
    ASSERT_TRUE(PictureCacheEntry::write(picture, "picture", listed));
    EXPECT_FALSE(PictureCacheEntry::holds(picture, known, PictureCacheEntry::Unrecorded::Miss));
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(picture).constData(), &before), 0);

    // From a record that says something else: nothing changes.
    EXPECT_FALSE(PictureCacheEntry::rerecord(picture, {713877, 1600000000}, known));
    EXPECT_FALSE(PictureCacheEntry::rerecord(entry("missing"), listed, known));
    EXPECT_FALSE(PictureCacheEntry::holds(picture, known, PictureCacheEntry::Unrecorded::Miss));

    EXPECT_TRUE(PictureCacheEntry::rerecord(picture, listed, known));
    EXPECT_TRUE(PictureCacheEntry::holds(picture, known, PictureCacheEntry::Unrecorded::Miss));
    EXPECT_EQ(PictureCacheEntry::read(picture, known, PictureCacheEntry::Unrecorded::Miss), QByteArray("picture"));
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(picture).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the picture itself is not written again
    // Said once: the record now says `known`, not `listed`.
    EXPECT_FALSE(PictureCacheEntry::rerecord(picture, listed, {713877, 1700000001}));
    EXPECT_TRUE(PictureCacheEntry::holds(picture, known, PictureCacheEntry::Unrecorded::Miss));
}

// A record kept in memory is known again only while its file is the one read: a record
// rewritten in place, replaced by another or removed counts from what lies there now.
TEST_F(PictureCacheEntryTest, ARecordChangedOnDiskIsReadAgain)
{
    const PictureCacheEntry::Source first{111, 1};
    const PictureCacheEntry::Source second{222, 2};
    const struct
    {
        const char *what;
        std::function<bool(const QString &record, const QByteArray &bytes)> change;
        bool holdsSecond;
    } rows[] = {
        {"rewritten in place", [](const QString &record, const QByteArray &bytes) { return writeFile(record, bytes); },
         true},
        {"replaced by another file",
         [](const QString &record, const QByteArray &bytes) {
             return writeFile(record + QStringLiteral(".new"), bytes)
                 && ::rename(QFile::encodeName(record + QStringLiteral(".new")).constData(),
                             QFile::encodeName(record).constData())
                        == 0;
         },
         true},
        {"removed", [](const QString &record, const QByteArray &) { return QFile::remove(record); }, false},
    };
    QStringList pictures;
    for (const auto &row : rows) {
        pictures.append(entry(row.what));
        ASSERT_TRUE(PictureCacheEntry::write(pictures.last(), "picture", first));
    }
    // Records are kept in memory once they have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(PictureCacheEntry::kSettledRecordAgeMs + 300));
    int index = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const QString picture = pictures.at(index++);
        const QString record = PictureCacheEntry::recordPathOf(picture);
        ASSERT_TRUE(PictureCacheEntry::holds(picture, first, PictureCacheEntry::Unrecorded::Miss));
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray changed = file.readAll();
        file.close();
        // The same length, so only the file's stamp tells the change.
        changed.replace("\"size\":\"111\"", "\"size\":\"222\"").replace("\"mtime\":\"1\"", "\"mtime\":\"2\"");
        ASSERT_TRUE(changed.contains("\"222\""));
        ASSERT_TRUE(row.change(record, changed));
        EXPECT_FALSE(PictureCacheEntry::holds(picture, first, PictureCacheEntry::Unrecorded::Miss));
        EXPECT_EQ(PictureCacheEntry::holds(picture, second, PictureCacheEntry::Unrecorded::Miss), row.holdsSecond);
        EXPECT_EQ(PictureCacheEntry::read(picture, second, PictureCacheEntry::Unrecorded::Miss).isNull(),
                  !row.holdsSecond);
    }
}

} // namespace
