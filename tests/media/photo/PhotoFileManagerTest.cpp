/*
 * Drives XXPhotoFileManager and PictureCacheEntry against real files, in cache folders handed out
 * by fake services, then looks into those folders directly to see what was stored. A model's
 * diskPath or path is hashed into a file name, its download kind picks the tier folder, and a
 * hidden record beside the picture tells which source it was made from. Helpers turn the manager's
 * asynchronous calls into plain return values by waiting for the callback. The thumbnail and
 * download tests add a simulated box, whose request counts and sent bytes show whether the network
 * was used.
 */
#include "tests/media/photo/PhotoTestSupport.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/ExifJpegBuilder.h"
#include "tests/support/media/FakeMediaServices.h"

#include "media/common/PictureCacheEntry.h"
#include "media/photo/XXPhotoFileManager.h"
#include "platform/core/MainQueue.h"
#include "sdk/core/KVSDKTools.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using kv::media::XXFileModel;
using kv::media::XXFileModelPtr;
using kv::media::XXPhotoFileManager;
using kv::test::ExifJpegBuilder;
using kv::test::ExifSpec;
using kv::test::pngBytes;
using kv::test::waitUntil;
using namespace Qt::StringLiterals;

namespace {

// A file that cannot be opened gives an empty array, which compares equal to the content of an
// empty file. A test that cares whether the file exists has to ask QFileInfo.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes missing parent folders first. A failed ASSERT_TRUE leaves this helper but not the test
// that called it. Other readers see the bytes on return, because QFile flushes and closes in its
// destructor.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class PhotoFileManagerTest : public ::testing::Test
{
protected:
    // 3000 ms is below the 8000 ms that thumbnail() waits by default, so a request that stalls can
    // still end in an answer before the helper gives up.
    void SetUp() override { manager.setSocketTimeoutMs(3000); }

    // Works out where a picture has to lie without asking the manager: the tier's folder joined
    // with the md5 of the source. Pass the diskPath for a box picture and the path for a picture
    // that has no diskPath, the same choice storageNameOf makes; the other string leads to a name
    // nothing was stored under.
    QString tierFile(quint64 tier, const QString &source) const
    {
        return QDir(XXPhotoFileManager::cacheDirPathForPhotoType(tier)).filePath(KVSDKTools::md5ForString(source));
    }

    // Copies and waits for the answer; also checks it came on the GUI thread.
    bool copy(const XXFileModelPtr &model)
    {
        // Empty until the callback has run, which keeps "no answer yet" apart from "answered
        // false".
        std::optional<bool> answer;
        manager.copyImageDataFromCacheDirToDownloadsDir(model, [&](bool success) {
            EXPECT_TRUE(kv::MainQueue::isMainThread());
            answer = success;
        });
        // The wait is an expectation of its own because a timeout returns false as well, and the
        // tests of refused copies would otherwise take it for a proper answer.
        EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));
        return answer.value_or(false);
    }

    // The three values of one thumbnail answer, kept together so that they outlive the callback's
    // arguments.
    struct Thumb
    {
        QByteArray data;
        // In degrees: -90 comes with the embedded thumbnail of a picture with EXIF orientation 6,
        // 0 with a thumbnail answered from the small tier.
        int rotation = 0;
        // 0.75 for the EXIF picture declared as 4000 x 3000 (3000 / 4000), and 0 for the other
        // pictures checked below.
        float scale = 0;
    };
    // No value means the callback did not run in time; a value with empty data means the manager
    // answered that there is no thumbnail. A timeout alone records no failure here, so callers
    // assert has_value() before they use the result.
    std::optional<Thumb> thumbnail(const XXFileModelPtr &model, int timeoutMs = 8000)
    {
        std::optional<Thumb> answer;
        manager.thumbImageWithFileModel(model, [&](const QByteArray &data, int rotation, float scale) {
            EXPECT_TRUE(kv::MainQueue::isMainThread());
            answer = Thumb{data, rotation, scale};
        });
        waitUntil([&] { return answer.has_value(); }, timeoutMs);
        return answer;
    }

    // Declared before the manager on purpose: members are built in this order and destroyed in
    // reverse, so the fake services are in place before the manager exists and outlast it.
    kv::test::FakeMediaServicesScope services;
    XXPhotoFileManager manager;
    QTemporaryDir downloads;
};

} // namespace

TEST_F(PhotoFileManagerTest, TiersAndNames)
{
    EXPECT_EQ(XXPhotoFileManager::cacheDirPathForPhotoType(0), services.shell->orignImageCacheFolderPath());
    EXPECT_EQ(XXPhotoFileManager::cacheDirPathForPhotoType(1), services.shell->middleImageCacheFolderPath());
    EXPECT_EQ(XXPhotoFileManager::cacheDirPathForPhotoType(2), services.shell->smallImageCacheFolderPath());
    // A tier outside 0 to 2 has no folder, and the empty path is how callers can tell.
    EXPECT_EQ(XXPhotoFileManager::cacheDirPathForPhotoType(3), QStringLiteral(""));
    EXPECT_TRUE(XXPhotoFileManager::cacheDirPathForPhotoType(0).contains(QStringLiteral("box-1")));

    XXFileModel model;
    model.path = QStringLiteral("http://127.0.0.2/file/a.jpg");
    model.diskPath = QStringLiteral("/Photos/a.jpg");
    // The name is made from diskPath while that has text, and from path once it is empty. A box
    // picture therefore keeps its cache entry when its address changes but its place on the box
    // does not.
    EXPECT_EQ(XXPhotoFileManager::storageNameOf(model), KVSDKTools::md5ForString(model.diskPath));
    model.diskPath = QStringLiteral("");
    EXPECT_EQ(XXPhotoFileManager::storageNameOf(model), KVSDKTools::md5ForString(model.path));

    // The download kind names the tier: 1 and 2 themselves, anything else the full size.
    const struct
    {
        qint64 kind;
        quint64 tier;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {5, 0}, {-1, 0}, {3, 0}};
    // One name for all the rows, so that they differ in the download kind and the tier alone.
    model.diskPath = QStringLiteral("/Photos/kinds.jpg");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kind);
        const QByteArray data = "picture of kind " + QByteArray::number(row.kind);
        manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(model), row.tier, data);
        model.downloadPhotoType = row.kind;
        EXPECT_TRUE(manager.downloadImgDataIsExistWithFileModel(model));
        // Compared with the file and not with data, because a stored picture is kept: kinds 5, -1
        // and 3 all lead to tier 0 and read back "picture of kind 0", which the first row left
        // there.
        EXPECT_EQ(manager.acquireDownloadDataWithFileModel(model), readFile(tierFile(row.tier, model.diskPath)));
        EXPECT_EQ(manager.originImgDataIsExistWithFileModel(model), QFileInfo::exists(tierFile(0, model.diskPath)));
    }
}

TEST_F(PhotoFileManagerTest, StoresOnceAndReadsWhatIsThere)
{
    XXFileModel model;
    model.diskPath = QStringLiteral("/Photos/once.jpg");
    const QString name = XXPhotoFileManager::storageNameOf(model);
    manager.cachePhotoWithPhotoStorgeName(name, 0, "first");
    // Same name, same tier and no source given either time, so the manager has no reason to think
    // the picture changed and leaves the first bytes alone.
    manager.cachePhotoWithPhotoStorgeName(name, 0, "second");
    EXPECT_EQ(manager.acquireOriginImgDataWithFileModel(model), QByteArray("first"));
    // No temporary is left beside it and its record (which knows nothing of its source).
    EXPECT_EQ(QDir(XXPhotoFileManager::cacheDirPathForPhotoType(0)).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // Nothing is stored for empty data, an unknown tier or a name that is not one component.
    manager.cachePhotoWithPhotoStorgeName(QStringLiteral("emptyname"), 1, QByteArray());
    // Tier 3 has an empty folder path, and a QDir made from an empty path means the working
    // directory. The store has to stop before it joins a file name to that.
    manager.cachePhotoWithPhotoStorgeName(QStringLiteral("x"), 3, "data");
    // "." and ".." name folders, "../escape" would leave the tier, and "a/b" would need a folder
    // inside it.
    for (const QString &bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../escape"),
                               QStringLiteral("a/b"), QStringLiteral("a\nb")})
        manager.cachePhotoWithPhotoStorgeName(bad, 1, "data");
    // The two are "first" and its record in tier 0, since hidden files are counted; none of the
    // refused stores added a file.
    EXPECT_EQ(manager.getDiskCount(), 2u);
    // Taken from tier 1, "../escape" would land in the folder above it, which the count of the
    // tiers does not look into.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(XXPhotoFileManager::cacheDirPathForPhotoType(1)).path() + u"/escape"_s));

    // An empty tier file reads as none, though it exists.
    XXFileModel empty;
    empty.diskPath = QStringLiteral("/Photos/empty.jpg");
    // Written past the manager, which refuses empty data, so that a tier file of zero bytes exists
    // with no record beside it.
    writeFile(tierFile(1, empty.diskPath), QByteArray());
    empty.downloadPhotoType = 1;
    // Existence and content are two questions: the file is there, yet reading it gives a null
    // array. A caller that has seen "exists" must still check the data it gets.
    EXPECT_TRUE(manager.downloadImgDataIsExistWithFileModel(empty));
    EXPECT_TRUE(manager.acquireDownloadDataWithFileModel(empty).isNull());
    EXPECT_TRUE(manager.acquireOriginImgDataWithFileModel(empty).isNull());
}

TEST_F(PhotoFileManagerTest, SizeCountAndExpiryOverFourFolders)
{
    // Taken once, so that all the ages below are measured from the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QStringList folders = {XXPhotoFileManager::cacheDirPathForPhotoType(0),
                                 XXPhotoFileManager::cacheDirPathForPhotoType(1),
                                 XXPhotoFileManager::cacheDirPathForPhotoType(2),
                                 services.shell->documentFileCacheFolderPath()};
    // Sets a file's modification time back by the given seconds. QFile needs the file open for
    // this, and ReadWrite opens it without cutting its content. Call it after writeFile, as
    // writing moves the time forward again.
    const auto age = [&](const QString &path, qint64 seconds) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(now.addSecs(-seconds), QFileDevice::FileModificationTime));
    };
    for (const QString &folder : folders) {
        writeFile(folder + u"/old"_s, QByteArray(100, 'o'));
        age(folder + u"/old"_s, 7200);
        writeFile(folder + u"/new"_s, QByteArray(10, 'n'));
        age(folder + u"/new"_s, 60);
        // As old as "old" but hidden: it shows that the sweep passes over hidden files whatever
        // their age, although size and count include them.
        writeFile(folder + u"/.hidden"_s, QByteArray(1, 'h'));
        age(folder + u"/.hidden"_s, 7200);
    }
    EXPECT_EQ(manager.getDiskCount(), 9u);       // tiers 0 to 2, hidden entries included
    // A tier holds 100 + 10 + 1 = 111 bytes, so the three come to 333. The document folder holds
    // another 111, which are left out here although the sweep below covers that folder.
    EXPECT_EQ(manager.getSize(), 3u * 111u);

    bool done = false;
    // The limit of 3600 seconds lies between the two ages: 7200 is past it and 60 is not.
    manager.deleteOldFilesWithMaxCacheTime(3600, [&] {
        EXPECT_TRUE(kv::MainQueue::isMainThread());
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    for (const QString &folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_FALSE(QFileInfo::exists(folder + u"/old"_s));
        EXPECT_TRUE(QFileInfo::exists(folder + u"/new"_s));
        EXPECT_TRUE(QFileInfo::exists(folder + u"/.hidden"_s));
    }
    // 10 bytes of "new" and 1 of ".hidden" remain in a tier, 33 in all.
    EXPECT_EQ(manager.getSize(), 3u * 11u);
    // Without a completion, and with an age of 0, everything not hidden goes.
    manager.deleteOldFilesWithMaxCacheTime(0, nullptr);
    // With no completion to wait for, the count is polled until the three hidden files, one in
    // each tier, are what is left.
    EXPECT_TRUE(waitUntil([&] { return manager.getDiskCount() == 3u; }));
}

TEST_F(PhotoFileManagerTest, TierFilesCountWhileTheirSourceIsTheOneRecorded)
{
    XXFileModel model;
    model.diskPath = QStringLiteral("/Camera/IMG_0001.jpg");
    model.fileSize = 713877;
    model.mtime = 1700000000;
    model.downloadPhotoType = 1;
    // The name comes from diskPath alone, so the changes of size and time below keep leading to
    // the same tier file and the same record.
    const QString name = XXPhotoFileManager::storageNameOf(model);
    const QString picture = tierFile(1, model.diskPath);
    const QString record = kv::media::PictureCacheEntry::recordPathOf(picture);
    // Reads the model when it is called, so the record written carries whatever size and time the
    // model has at that moment.
    const auto store = [&](const QByteArray &data) {
        manager.cachePhotoWithPhotoStorgeName(name, 1, data, kv::media::PictureCacheEntry::sourceOf(model));
    };
    // Asks the way a caller does, existence first and data second. A picture said to exist but
    // read as null would come out as an empty array, which matches neither a picture nor "miss",
    // so a disagreement between the two calls shows.
    const auto answer = [&] {
        return manager.downloadImgDataIsExistWithFileModel(model) ? manager.acquireDownloadDataWithFileModel(model)
                                                                  : QByteArray("miss");
    };

    store("old picture");
    EXPECT_EQ(answer(), QByteArray("old picture"));
    store("another download of it"); // an unchanged picture is stored once
    EXPECT_EQ(answer(), QByteArray("old picture"));
    EXPECT_EQ(QFileInfo(record).fileName(), u"."_s + name + u".source"_s);

    // The box's file changed: another size, or the same size at another time.
    model.fileSize = 201539;
    EXPECT_EQ(answer(), QByteArray("miss"));
    // The record still names 713877 bytes while the model now says 201539, so this store replaces
    // the picture and its record, where the earlier repeated store was skipped.
    store("new picture");
    EXPECT_EQ(answer(), QByteArray("new picture"));
    // The size stays at 201539, and a difference of 1 in the time is enough to turn the entry into
    // a miss.
    model.mtime += 1;
    EXPECT_EQ(answer(), QByteArray("miss"));
    store("newer picture");
    EXPECT_EQ(answer(), QByteArray("newer picture"));
    EXPECT_EQ(QDir(QFileInfo(picture).path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temporaries

    // Records that count for nothing: each is a miss, and the next store mends it.
    const QByteArray good = readFile(record);
    // Equal in size and time and different in diskPath, so the source fields cannot tell the two
    // records apart; something that ties a record to its own picture has to.
    XXFileModel other = model;
    other.diskPath = QStringLiteral("/Camera/IMG_0002.jpg");
    manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(other), 1, "newer picture",
                                          kv::media::PictureCacheEntry::sourceOf(other));
    const QByteArray ofAnotherPicture = readFile(kv::media::PictureCacheEntry::recordPathOf(tierFile(1, other.diskPath)));
    const struct
    {
        const char *what;
        QByteArray bytes;
        // Puts the bytes in a second file and a symbolic link at the record's name. The content is
        // then right and the link itself is what must be refused.
        bool asLink = false;
    } rows[] = {
        {"garbage", "\xff\xfe not a record"},
        {"empty", ""},
        {"cut short", good.left(good.size() / 2)},
        {"another kind", QByteArray(good).replace("kvclient picture source 1", "some other record")},
        {"a field that is no number", QByteArray(good).replace("\"size\":\"201539\"", "\"size\":\"201539x\"")},
        {"too long", good + QByteArray(2000, ' ')},
        {"the record of another picture with the same source", ofAnotherPicture},
        {"a link to the right record", good, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Removed first because QFile::link fails on a name that is taken, and because writeFile
        // would follow a link and change the file behind it.
        QFile::remove(record);
        if (row.asLink) {
            writeFile(record + u".real"_s, row.bytes);
            ASSERT_TRUE(QFile::link(record + u".real"_s, record));
        } else {
            writeFile(record, row.bytes);
        }
        // The picture itself is untouched, so the record alone causes the miss. From the second
        // row on, the old and the new picture have the same bytes, and this line is what proves
        // the bad record was refused.
        EXPECT_EQ(answer(), QByteArray("miss"));
        store("mended picture");
        EXPECT_EQ(answer(), QByteArray("mended picture"));
        QFile::remove(record + u".real"_s);
    }

    // Tier files from before records: the original tier holds the box file's own bytes, whose
    // length vouches for them; a thumbnail vouches for nothing; a record that knows nothing of
    // its source takes whatever is there.
    XXFileModel legacy;
    // Size and time are left unset at first, so nothing is known about the source when the two
    // files are stored and first asked for.
    legacy.diskPath = QStringLiteral("/Camera/legacy.jpg");
    manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(legacy), 0, "1234");
    manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(legacy), 1, "12");
    legacy.downloadPhotoType = 1;
    EXPECT_TRUE(manager.downloadImgDataIsExistWithFileModel(legacy));
    EXPECT_EQ(manager.acquireOriginImgDataWithFileModel(legacy), QByteArray("1234"));
    // The size is now known: "1234" has 4 bytes and still counts in tier 0, while "12" in tier 1
    // becomes a miss. With 5 below, the same 4 bytes in tier 0 no longer count either.
    legacy.fileSize = 4;
    EXPECT_TRUE(manager.originImgDataIsExistWithFileModel(legacy));
    EXPECT_EQ(manager.acquireOriginImgDataWithFileModel(legacy), QByteArray("1234"));
    EXPECT_FALSE(manager.downloadImgDataIsExistWithFileModel(legacy));
    EXPECT_TRUE(manager.acquireDownloadDataWithFileModel(legacy).isNull());
    legacy.fileSize = 5;
    EXPECT_FALSE(manager.originImgDataIsExistWithFileModel(legacy));
    EXPECT_TRUE(manager.acquireOriginImgDataWithFileModel(legacy).isNull());
}

// A link or a FIFO at a tier's name is no tier file: the tier is asked and read without
// following the link or waiting on the FIFO (which would hold the tier's lock for every other
// reader), and the next store puts a picture in its place.
TEST_F(PhotoFileManagerTest, ALinkOrAFifoAtATiersNameIsNoPicture)
{
    XXFileModel model;
    model.fileSize = 4000;
    model.mtime = 1700000000;
    model.downloadPhotoType = 1;
    // Lies in tier 0 while the link is made in tier 1, so a reader that followed the link would
    // come back with real bytes, and a store that wrote through it would change this file.
    const QString elsewhere = QDir(XXPhotoFileManager::cacheDirPathForPhotoType(0)).filePath(u"elsewhere"_s);
    writeFile(elsewhere, "a picture somewhere else");
    const struct
    {
        const char *what;
        // Puts the odd entry at the given path and returns whether that worked.
        std::function<bool(const QString &)> make;
    } rows[] = {
        {"a link", [&](const QString &at) { return QFile::link(elsewhere, at); }},
        {"a FIFO", [](const QString &at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        model.diskPath = u"/Camera/"_s + QLatin1String(row.what) + u".jpg"_s;
        const QString at = tierFile(1, model.diskPath);
        ASSERT_TRUE(row.make(at));
        // Asked both ways because an unknown source accepts whatever file is there. In that round
        // nothing but the kind of the entry can lead to a refusal.
        for (const bool knownSource : {false, true}) {
            XXFileModel asked = model;
            if (!knownSource)
                asked.fileSize = asked.mtime = 0;
            // Asked aside, so that a read held by the FIFO fails here instead of hanging.
            auto answer = std::async(std::launch::async, [&] {
                // Captures locals of this loop by reference, which holds because get() below ends
                // the thread's work before they go out of scope.
                return std::make_pair(manager.downloadImgDataIsExistWithFileModel(asked),
                                      manager.acquireDownloadDataWithFileModel(asked));
            });
            if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "the tier's read waits on what lies at the name";
                // Opening the writing end wakes a reader that is stuck in open, and closing it
                // again gives that reader an end of file. Without this, get() below would block
                // for good. O_NONBLOCK makes this open fail at once when nobody is reading, where
                // it would otherwise wait itself.
                const int writer = ::open(QFile::encodeName(at).constData(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                    ::close(writer);
            }
            const auto [exists, data] = answer.get();
            EXPECT_FALSE(exists) << knownSource;
            EXPECT_TRUE(data.isNull()) << knownSource;
        }
        manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(model), 1, "the picture",
                                              kv::media::PictureCacheEntry::sourceOf(model));
        EXPECT_EQ(manager.acquireDownloadDataWithFileModel(model), QByteArray("the picture"));
    }
    // The store put a new file at the link's name; had it written through the link, these bytes
    // would be "the picture".
    EXPECT_EQ(readFile(elsewhere), QByteArray("a picture somewhere else"));
}

TEST_F(PhotoFileManagerTest, AReaderNeverTakesAPictureForAnotherSource)
{
    // Two writers (as two processes would, without the manager's lock) keep replacing one entry
    // with pictures of two sources; a reader asking for one source gets its picture or a miss.
    using kv::media::PictureCacheEntry;
    const QString picture = tierFile(1, QStringLiteral("/Camera/busy.jpg"));
    const PictureCacheEntry::Source first{1000, 1};
    const PictureCacheEntry::Source second{2000, 2};
    std::atomic<bool> stop{false};
    // Starts a thread that rewrites the entry until stop is set. The inner lambda copies source
    // and data because they are parameters of the outer one and are gone once it returns; picture
    // and stop live in the test and are shared by reference.
    const auto writer = [&](const PictureCacheEntry::Source &source, const QByteArray &data) {
        return std::thread([&, source, data] {
            while (!stop)
                PictureCacheEntry::write(picture, data, source);
        });
    };
    std::thread a = writer(first, QByteArray(300, 'a'));
    std::thread b = writer(second, QByteArray(300, 'b'));
    // Ends at the first wrong read instead of repeating the same failure up to 3000 times.
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        // With Miss, a picture that has no record is refused as well, so a read that falls between
        // the writing of a picture and of its record cannot pass one off as the other.
        const QByteArray read = PictureCacheEntry::read(picture, first, PictureCacheEntry::Unrecorded::Miss);
        // Empty is a miss and allowed at any moment. The fault looked for is a read that mixes
        // letters or gives the 'b' picture under the first source.
        if (!read.isEmpty()) {
            EXPECT_EQ(read, QByteArray(300, 'a'));
        }
    }
    // Both writers must have ended before the last write: a late round of the second one could
    // still replace the entry and break the checks that follow.
    stop = true;
    a.join();
    b.join();
    PictureCacheEntry::write(picture, QByteArray(300, 'a'), first);
    EXPECT_EQ(PictureCacheEntry::read(picture, first, PictureCacheEntry::Unrecorded::Miss), QByteArray(300, 'a'));
    EXPECT_TRUE(PictureCacheEntry::read(picture, second, PictureCacheEntry::Unrecorded::Miss).isNull());
    // No temporary of either writer is left.
    EXPECT_EQ(QDir(QFileInfo(picture).path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(PhotoFileManagerTest, CopiesIntoTheDownloadFolderBesideTakenNames)
{
    services.shell->setDownloadPath(downloads.path());
    const QString local = downloads.filePath(QStringLiteral("source/pic.bin"));
    writeFile(local, "local picture");
    writeFile(downloads.filePath(u"a.jpg"_s), "taken");
    writeFile(downloads.filePath(u"a(0).jpg"_s), "taken too");

    auto model = std::make_shared<XXFileModel>();
    model->path = local;
    model->name = QStringLiteral("a.jpg");
    // "a.jpg" and "a(0).jpg" are taken, so the copy becomes "a(1).jpg": numbers start at 0 and go
    // before the extension. The next copy finds that taken too and becomes "a(2).jpg".
    EXPECT_TRUE(copy(model));
    EXPECT_EQ(readFile(downloads.filePath(u"a(1).jpg"_s)), QByteArray("local picture"));
    EXPECT_EQ(readFile(downloads.filePath(u"a.jpg"_s)), QByteArray("taken"));
    EXPECT_TRUE(copy(model));
    EXPECT_EQ(readFile(downloads.filePath(u"a(2).jpg"_s)), QByteArray("local picture"));

    // Only the last component of the name is used.
    model->name = QStringLiteral("../x.jpg");
    // The part before the slash is dropped, so the copy lands inside the download folder and not
    // in its parent.
    EXPECT_TRUE(copy(model));
    EXPECT_EQ(readFile(downloads.filePath(u"x.jpg"_s)), QByteArray("local picture"));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(downloads.path()).path() + u"/x.jpg"_s));
    model->name = QStringLiteral("noext");
    EXPECT_TRUE(copy(model));
    // The first copy took "noext" itself; with no extension to go before, the number of the second
    // one goes at the end.
    EXPECT_TRUE(copy(model));
    EXPECT_TRUE(QFileInfo::exists(downloads.filePath(u"noext(0)"_s)));

    // A box picture comes from the full-size tier.
    auto remote = std::make_shared<XXFileModel>();
    // An http address rather than a path of this computer; diskPath names the cache entry that the
    // copy has to read.
    remote->path = QStringLiteral("http://127.0.0.2/file/Photos/b.jpg");
    remote->diskPath = QStringLiteral("/Photos/b.jpg");
    remote->name = QStringLiteral("b.jpg");
    EXPECT_FALSE(copy(remote)); // not cached yet
    manager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(*remote), 0, "box picture");
    EXPECT_TRUE(copy(remote));
    EXPECT_EQ(readFile(downloads.filePath(u"b.jpg"_s)), QByteArray("box picture"));
    // No temporary is left in the folder.
    EXPECT_TRUE(QDir(downloads.path()).entryList(QStringList{QStringLiteral(".kv-*")}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(PhotoFileManagerTest, CopiesThatAnswerNo)
{
    const QString local = downloads.filePath(QStringLiteral("source/pic.bin"));
    writeFile(local, "local picture");
    auto model = std::make_shared<XXFileModel>();
    model->path = local;
    model->name = QStringLiteral("c.jpg");
    EXPECT_FALSE(copy(model)); // no download folder

    services.shell->setDownloadPath(downloads.filePath(u"out"_s));
    QDir().mkpath(downloads.filePath(u"out"_s));
    // The first row fails for lack of data and the others for their name. "a/.." and "a/" are
    // judged by what follows the last slash, ".." and nothing. 296 letters and ".jpg" make 300
    // bytes, more than the 255 that common Linux file systems allow for one name.
    const struct
    {
        const char *why;
        QString name;
        QString path;
    } rows[] = {
        {"no data", QStringLiteral("c.jpg"), downloads.filePath(u"missing.jpg"_s)},
        {"empty name", QString(), local},
        {"dot", QStringLiteral("."), local},
        {"dot dot", QStringLiteral("a/.."), local},
        {"a folder's name only", QStringLiteral("a/"), local},
        {"control character", QStringLiteral("c\x01.jpg"), local},
        {"line feed", QStringLiteral("c\n.jpg"), local},
        {"a 300-byte name", QString(296, u'n') + QStringLiteral(".jpg"), local},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        model->name = row.name;
        model->path = row.path;
        EXPECT_FALSE(copy(model));
    }
    // Hidden files are listed as well, so a refused copy that left a temporary behind would be
    // seen.
    EXPECT_TRUE(QDir(downloads.filePath(u"out"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    // A folder that cannot be written to.
    model->name = QStringLiteral("c.jpg");
    model->path = local;
    QFile::setPermissions(downloads.filePath(u"out"_s), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The super-user may write whatever the permission bits say, so this refusal can be expected
    // of other users alone.
    if (::geteuid() != 0) {
        EXPECT_FALSE(copy(model));
    }
    // Refused even to the super-user.
    services.shell->setDownloadPath(QStringLiteral("/proc"));
    EXPECT_FALSE(copy(model));
    // The parents of this folder do not exist, and the copy answers no instead of creating them.
    services.shell->setDownloadPath(downloads.filePath(u"not/a/folder/file"_s));
    EXPECT_FALSE(copy(model));
    QFile::setPermissions(downloads.filePath(u"out"_s), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(PhotoFileManagerTest, ThumbnailsFromEverySourceStoredOnceInTheSmallTier)
{
    kv::test::PhotoBox box;
    ASSERT_TRUE(box.started);
    ExifSpec spec;
    // EXIF orientation 6 asks for a quarter turn on display. The embedded thumbnail is handed out
    // unturned, at 16 x 12, with -90 beside it.
    spec.orientation = 6;
    spec.pixelWidth = 4000;
    spec.pixelHeight = 3000;
    box.put(QStringLiteral("/exif.jpg"), ExifJpegBuilder::exifJpeg(400, 300, spec));
    box.put(QStringLiteral("/jfif.JPEG"),
            ExifJpegBuilder::jfifWithThumbnail(64, 64, 2, 1, QByteArray("\xFF\x00\x00\x00\x00\xFF", 6)));
    box.put(QStringLiteral("/plain.png"), pngBytes(640, 320));
    box.put(QStringLiteral("/noexif.jpg"), ExifJpegBuilder::qtJpeg(300, 600));
    // No picture at all, so a thumbnail for this path can come from nowhere but the full-size
    // tier.
    box.put(QStringLiteral("/cached.jpg"), QByteArray("never read"));

    // Asks twice for one picture. The first answer is compared with the expected size, turn and
    // scale and with the file in the small tier; requests is the total for that path, and it must
    // not grow with the second answer.
    const auto check = [&](const QString &boxPath, QSize size, int rotation, float scale, int requests) {
        SCOPED_TRACE(boxPath.toStdString());
        const auto model = box.model(boxPath);
        const auto thumb = thumbnail(model);
        ASSERT_TRUE(thumb.has_value());
        const QImage image = QImage::fromData(thumb->data);
        EXPECT_EQ(image.size(), size);
        EXPECT_EQ(thumb->rotation, rotation);
        EXPECT_FLOAT_EQ(thumb->scale, scale);
        EXPECT_EQ(readFile(tierFile(2, boxPath)), thumb->data);
        EXPECT_EQ(box.requestsFor(boxPath), requests);
        // Asked again, the small tier answers, with no request and no new file.
        const auto again = thumbnail(model);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->data, thumb->data);
        // The small tier keeps the bytes but not the turn: /exif.jpg comes with -90 the first time
        // and with 0, for the same bytes, the second.
        EXPECT_EQ(again->rotation, 0);
        EXPECT_EQ(box.requestsFor(boxPath), requests);
    };
    // Embedded: one range request.
    check(QStringLiteral("/exif.jpg"), QSize(16, 12), -90, 0.75f, 1);
    // A JFIF thumbnail is stored as a picture (PNG), not as raw pixels.
    check(QStringLiteral("/jfif.JPEG"), QSize(2, 1), 0, 0.0f, 1);
    EXPECT_TRUE(readFile(tierFile(2, QStringLiteral("/jfif.JPEG"))).startsWith("\x89PNG"));
    // The raw thumbnail was FF 00 00 and 00 FF 00, so its left pixel must still be red after the
    // conversion.
    EXPECT_EQ(QImage::fromData(readFile(tierFile(2, QStringLiteral("/jfif.JPEG")))).pixelColor(0, 0), QColor(Qt::red));
    // Not a JPEG: the full download, scaled to 100 pixels on its longer side.
    check(QStringLiteral("/plain.png"), QSize(100, 50), 0, 0.0f, 1);
    // A JPEG without an embedded thumbnail: the range request, then the full download.
    check(QStringLiteral("/noexif.jpg"), QSize(50, 100), 0, 0.0f, 2);
    // The full-size tier comes before the box.
    manager.cachePhotoWithPhotoStorgeName(KVSDKTools::md5ForString(QStringLiteral("/cached.jpg")), 0,
                                          pngBytes(300, 300, Qt::green));
    // The green 300 x 300 picture from tier 0 is scaled down to 100 x 100, without a single
    // request to the box.
    check(QStringLiteral("/cached.jpg"), QSize(100, 100), 0, 0.0f, 0);

    // A picture of this computer is made from its file.
    auto local = std::make_shared<XXFileModel>();
    local->path = downloads.filePath(u"local.png"_s);
    writeFile(local->path, pngBytes(50, 200));
    const auto thumb = thumbnail(local);
    ASSERT_TRUE(thumb.has_value());
    // 50 x 200 has its longer side brought to 100, which halves both sides.
    EXPECT_EQ(QImage::fromData(thumb->data).size(), QSize(25, 100));
    EXPECT_EQ(readFile(tierFile(2, local->path)), thumb->data);
    local->path = downloads.filePath(u"nothing.png"_s);
    const auto none = thumbnail(local);
    // A missing file is still answered, with empty data, so a caller waiting for its callback is
    // not left hanging.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->data.isEmpty());
}

TEST_F(PhotoFileManagerTest, FullDownloadsThatGiveNothing)
{
    kv::test::PhotoBox box;
    ASSERT_TRUE(box.started);
    const QByteArray picture = pngBytes(400, 400);
    box.put(QStringLiteral("/p.png"), picture);
    const auto model = box.model(QStringLiteral("/p.png"));

    using Script = kv::sim::SimBoxMedia::Script;
    const struct
    {
        const char *why;
        Script script;
        QString path;
    } rows[] = {
        {"no such file", {}, box.address(QStringLiteral("/missing.png"))},
        {"closed after some bytes", [] { Script s; s.closeAfterBodyBytes = 100; return s; }(), model->path},
        {"no length", [] { Script s; s.noContentLength = true; return s; }(), model->path},
        {"a 200 without range whose length is cut", [] { Script s; s.ignoreRange = true; s.closeAfterBodyBytes = 10; return s; }(), model->path},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Clears what the previous row set, so the rows do not add up.
        box.box->media().clearScripts();
        box.box->media().script(QStringLiteral("/p.png"), row.script);
        // A copy whose diskPath stays "/p.png" even when its path is replaced. All the rows
        // therefore watch the same small-tier file, which must stay absent until a download
        // succeeds.
        XXFileModel record = *model;
        record.path = row.path;
        EXPECT_TRUE(manager.downloadImgAndCompressThumbImgWithModel(record).isNull());
        // Nothing is stored after a failure; a thumbnail kept from a cut picture would be answered
        // again later.
        EXPECT_FALSE(QFileInfo::exists(tierFile(2, record.diskPath)));
    }
    // A server that ignores the range answers 200 with the whole picture: that is enough.
    box.box->media().clearScripts();
    box.box->media().script(QStringLiteral("/p.png"), [] { Script s; s.ignoreRange = true; return s; }());
    EXPECT_EQ(manager.downloadImgAndCompressThumbImgWithModel(*model).size(), QSize(100, 100));
    EXPECT_TRUE(QFileInfo::exists(tierFile(2, model->diskPath)));

    // A record the request cannot be made for.
    XXFileModel bad = *model;
    bad.ipAddress = QStringLiteral("example.com");
    // Null although the small tier holds this picture by now: this call goes to the box and does
    // not look there first.
    EXPECT_TRUE(manager.downloadImgAndCompressThumbImgWithModel(bad).isNull());
}

TEST_F(PhotoFileManagerTest, ACancelStopsAFullDownloadAfterItsPiece)
{
    kv::test::PhotoBox box;
    ASSERT_TRUE(box.started);
    // The 400000 bytes after the picture make the transfer long. In pieces of 4096 with 5 ms
    // between them it takes about 98 pieces, close to half a second, so a cancel after 20000 bytes
    // falls well inside it.
    box.put(QStringLiteral("/slow.png"), pngBytes(1200, 1200, Qt::transparent) + QByteArray(400000, 'x'));
    box.put(QStringLiteral("/queued.png"), pngBytes(10, 10));
    kv::sim::SimBoxMedia::Script script;
    script.trickleBytes = 4096;
    script.trickleIntervalMs = 5;
    box.box->media().script(QStringLiteral("/slow.png"), script);

    std::optional<QByteArray> slow;
    bool queuedAnswered = false;
    manager.thumbImageWithFileModel(box.model(QStringLiteral("/slow.png")),
                                    [&](const QByteArray &data, int, float) { slow = data; });
    manager.thumbImageWithFileModel(box.model(QStringLiteral("/queued.png")),
                                    [&](const QByteArray &, int, float) { queuedAnswered = true; });
    // Waits until the download is plainly under way. An earlier cancel could catch the first
    // operation while it is still queued, and that one would then give no answer.
    ASSERT_TRUE(waitUntil([&] { return box.bodyBytesSent(QStringLiteral("/slow.png")) > 20000; }));
    manager.cancelAllAcquireThumbImgTask();
    ASSERT_TRUE(waitUntil([&] { return slow.has_value(); }));
    // The running operation answers with empty data, while the queued one gives no answer at all.
    // Callers that cancel must not count on a callback for what had not started.
    EXPECT_TRUE(slow->isEmpty());
    const qint64 sent = box.bodyBytesSent(QStringLiteral("/slow.png"));
    // Well under the 400000 bytes of the body, which proves the transfer stopped early, and far
    // enough above 20000 to allow for the piece in progress and for socket buffers.
    EXPECT_LT(sent, 300000);
    kv::test::drainEvents();
    // Gives a callback that should not come time to be posted; the second drain would then deliver
    // it before the check.
    QThread::msleep(100);
    kv::test::drainEvents();
    EXPECT_FALSE(queuedAnswered); // the queued operation never ran
    EXPECT_EQ(box.requestsFor(QStringLiteral("/queued.png")), 0);
    EXPECT_FALSE(QFileInfo::exists(tierFile(2, QStringLiteral("/slow.png"))));

    // The next remote operation clears the cancel and runs.
    const auto after = thumbnail(box.model(QStringLiteral("/queued.png")));
    ASSERT_TRUE(after.has_value());
    // Already below 100 pixels on its longer side, so it keeps its size and is not enlarged.
    EXPECT_EQ(QImage::fromData(after->data).size(), QSize(10, 10));
}
