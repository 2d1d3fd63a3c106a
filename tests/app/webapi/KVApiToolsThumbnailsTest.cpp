#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "media/common/PictureCacheEntry.h"
#include "platform/media/LibVlc.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/gui/TestMedia.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using kv::test::TestMedia;

namespace {

// Frames into memory and no sound device: no display is needed.
const bool kArguments =
    (kv::LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--vout=dummy")}), true);

constexpr qsizetype kLimit = KVApiTools::kThumbImgSizeLimit;

QImage noise(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | random.bounded(0x1000000u);
    }
    return image;
}

QByteArray encode(const QImage &image, const char *format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return out;
}

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QImage decode(const QByteArray &data)
{
    return QImage::fromData(data);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray coverJpeg(const QString &name)
{
    return KVApiTools::jpegRepresentation(KVFunctionTools::imageNamed(name));
}

// A facade of its own over a folder of its own; records the access calls and can hold every
// conversion at the access step, which runs inside the facade's slot.
class Thumbnails : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        small = dir.path() + QStringLiteral("/korvi.small.image");
        QDir().mkpath(small);
        KVApiTools::ShellServices shell;
        shell.smallImageCacheFolderPath = [this] { return small; };
        shell.accessFileWithFilePaths = [this](const QStringList &paths, bool allUsers) {
            {
                std::unique_lock lock(mutex);
                access.push_back(QStringLiteral("open ") + paths.join(u'|') + (allUsers ? u'+' : u'-'));
                const int now = ++inside;
                maxInside = std::max(maxInside, now);
                changed.notify_all();
                changed.wait(lock, [&] { return !holding || released > 0; });
                if (holding)
                    --released;
                --inside;
            }
            if (dwell.count() > 0)
                std::this_thread::sleep_for(dwell);
            return true;
        };
        shell.stopFileAccessWithFilePaths = [this](const QStringList &paths, bool allUsers) {
            std::lock_guard lock(mutex);
            access.push_back(QStringLiteral("stop ") + paths.join(u'|') + (allUsers ? u'+' : u'-'));
        };
        shell.imageNamed = [](const QString &name) { return KVFunctionTools::imageNamed(name); };
        tools = std::make_unique<KVApiTools>(shell);
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(mutex);
            holding = false;
            changed.notify_all();
        }
        tools.reset();
    }

    QString cachePathOf(const QString &path) const { return small + u'/' + KVSDKTools::md5ForString(path); }
    QString put(const QString &name, const QByteArray &data) const
    {
        const QString path = dir.path() + u'/' + name;
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }
    QString copyOf(const QString &source, const QString &name) const
    {
        const QString path = dir.path() + u'/' + name;
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(source, path)) << source.toStdString();
        return path;
    }
    QStringList cacheEntries() const { return QDir(small).entryList(QDir::Files); }
    // The returned bytes are what the cache holds, under the MD5 of the path.
    void expectCached(const QString &path, const QByteArray &bytes) const
    {
        EXPECT_EQ(cacheEntries(), QStringList{KVSDKTools::md5ForString(path)});
        EXPECT_EQ(readFile(cachePathOf(path)), bytes);
    }

    QTemporaryDir dir;
    QString small;
    std::unique_ptr<KVApiTools> tools;
    std::mutex mutex;
    std::condition_variable changed;
    QStringList access;
    bool holding = false;
    int released = 0;
    int inside = 0;
    int maxInside = 0;
    std::chrono::milliseconds dwell{0};
};

TEST_F(Thumbnails, CachedEntryFollowsItsSource)
{
    const QString path = put(QStringLiteral("photo.png"), encode(noise(40, 30, 1), "PNG"));
    const QByteArray first = tools->acquireLocalFileThumbImgWithPath(path, true);
    ASSERT_FALSE(first.isEmpty());
    expectCached(path, first);
    EXPECT_EQ(cachePathOf(path).section(u'/', -1), KVSDKTools::md5ForString(path).toLower());

    // Unchanged: answered from the cache, with no slot and no access.
    access.clear();
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(path, true), first);
    EXPECT_TRUE(access.isEmpty());

    // Replaced by another picture: the new one's thumbnail, kept in place of the first.
    const QImage other = noise(80, 60, 2);
    ASSERT_TRUE(writeFile(path, encode(other, "PNG")));
    const QByteArray second = tools->acquireLocalFileThumbImgWithPath(path, true);
    EXPECT_EQ(decode(second).size(), other.size());
    expectCached(path, second);
    EXPECT_FALSE(access.isEmpty());

    // The same bytes written again at another time: made again, as nothing tells them apart.
    access.clear();
    QFile touched(path);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    touched.close();
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(path, true), second);
    EXPECT_FALSE(access.isEmpty());

    // A thumbnail from before records, or one beside a damaged record, is made again; once the
    // file is gone, nothing tells it apart and the kept one is handed back.
    const QString record = kv::media::PictureCacheEntry::recordPathOf(cachePathOf(path));
    for (const QByteArray &damage : {QByteArray(), QByteArray("{\"kind\":")}) {
        ASSERT_TRUE(QFile::remove(record));
        if (!damage.isNull()) {
            ASSERT_TRUE(writeFile(record, damage));
        }
        ASSERT_TRUE(writeFile(cachePathOf(path), "stale"));
        EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(path, true), second);
    }
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(path, true), second);

    // Whatever lies under the name is handed back for a path that never existed.
    const QString never = dir.path() + QStringLiteral("/never.mp3");
    ASSERT_TRUE(writeFile(cachePathOf(never), "cached"));
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(never, false), QByteArray("cached"));
}

TEST_F(Thumbnails, FolderOrNothingGivesNilAndWritesNothing)
{
    QDir().mkpath(dir.path() + QStringLiteral("/album.jpg"));
    const QString cases[] = {dir.path() + QStringLiteral("/album.jpg"), dir.path() + QStringLiteral("/gone.jpg"),
                             dir.path(), QString(), QStringLiteral("relative/none.mp4")};
    for (const QString &path : cases) {
        const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, true);
        EXPECT_TRUE(bytes.isNull()) << path.toStdString();
    }
    EXPECT_TRUE(cacheEntries().isEmpty());
    EXPECT_TRUE(access.isEmpty());
}

// A JPEG padded with bytes after its end marker to an exact length: decoders stop at the
// marker, so the picture is the same whatever the length.
QByteArray jpegOfLength(const QImage &image, qsizetype length)
{
    QByteArray jpeg;
    for (int quality = 95; quality > 5 && (jpeg.isEmpty() || jpeg.size() > length); quality -= 5)
        jpeg = encode(image, "JPG", quality);
    jpeg.append(QByteArray(length - jpeg.size(), '\0'));
    return jpeg;
}

TEST_F(Thumbnails, PictureAtTheLimitIsReencodedOnceAndNotShrunk)
{
    const QImage image = noise(180, 120, 3);
    const QByteArray data = jpegOfLength(image, kLimit);
    ASSERT_EQ(data.size(), kLimit);
    const QString path = put(QStringLiteral("at limit.JPG"), data);
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, false);
    EXPECT_EQ(bytes, KVApiTools::jpegRepresentation(decode(data)));
    EXPECT_EQ(decode(bytes).size(), image.size());
    expectCached(path, bytes);
}

TEST_F(Thumbnails, PictureOneByteOverIsShrunk)
{
    const QImage image = noise(180, 120, 3);
    const QByteArray data = jpegOfLength(image, kLimit + 1);
    const QString path = put(QStringLiteral("over.jpeg"), data);
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, true);
    const QImage thumb = decode(bytes);
    ASSERT_FALSE(thumb.isNull());
    EXPECT_LT(thumb.width(), image.width());
    EXPECT_LT(thumb.height(), image.height());
    EXPECT_LE(bytes.size(), kLimit);
    expectCached(path, bytes);
    // Access around the read, one path, never for all users.
    EXPECT_EQ(access, (QStringList{QStringLiteral("open ") + path + u'-', QStringLiteral("stop ") + path + u'-'}));
}

TEST_F(Thumbnails, LargePictureShrinksInProportionToItsExcess)
{
    const QImage image = noise(1600, 1000, 4);
    const QString path = put(QStringLiteral("big.png"), encode(image, "PNG"));
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, false);
    EXPECT_LE(bytes.size(), kLimit);
    const QImage thumb = decode(bytes);
    ASSERT_FALSE(thumb.isNull());
    EXPECT_NEAR(double(thumb.width()) / thumb.height(), 1.6, 0.05);
    EXPECT_TRUE(access.isEmpty());
}

TEST(ThumbnailShrink, StopsWhenAPassChangesNothing)
{
    // A limit no picture can reach: each pass gets smaller until the encoder's floor, where the
    // length no longer changes; or the picture shrinks to nothing.
    const QByteArray start = KVApiTools::jpegRepresentation(noise(64, 64, 5));
    const QByteArray out = KVApiTools::shrinkPicture(start, 10);
    if (!out.isNull()) {
        EXPECT_GT(out.size(), 10);
        EXPECT_LT(out.size(), start.size());
    }
    EXPECT_TRUE(KVApiTools::shrinkPicture(QByteArray(kLimit + 10, 'x')).isNull());
}

TEST_F(Thumbnails, BadPicturesGiveTheirBytesOrTheCover)
{
    QByteArray png = encode(noise(8, 8, 6), "PNG");
    QByteArray hugePng = png;
    // IHDR width and height, after the 8-byte signature and the chunk's length and type.
    const uchar claimed[] = {0, 0, 0xc3, 0x50, 0, 0, 0xc3, 0x50}; // 50000 x 50000
    hugePng.replace(16, 8, QByteArray(reinterpret_cast<const char *>(claimed), 8));
    // A well-formed header, checksum included: only its size makes it undecodable.
    const quint32 crc = crc32(hugePng.mid(12, 17));
    for (int i = 0; i < 4; ++i)
        hugePng[29 + i] = char((crc >> (24 - 8 * i)) & 0xff);
    {
        QBuffer buffer(&hugePng);
        buffer.open(QIODevice::ReadOnly);
        ASSERT_EQ(QImageReader(&buffer).size(), QSize(50000, 50000));
        EXPECT_TRUE(KVApiTools::decodePicture(hugePng).isNull());
    }
    const QByteArray jpeg = encode(noise(200, 200, 7), "JPG", 90);
    QByteArray randomBig(kLimit * 3, '\0');
    QRandomGenerator random(8);
    for (char &c : randomBig)
        c = char(random.bounded(256));

    struct Case
    {
        const char *name;
        QByteArray data;
        QByteArray expected; // null: any non-empty bytes
    };
    const Case cases[] = {
        {"huge header.png", hugePng, hugePng},
        {"empty.jpg", QByteArray(""), coverJpeg(QStringLiteral("file_image_big"))},
        {"noise over limit.jpg", randomBig, coverJpeg(QStringLiteral("file_image_big"))},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2), {}},
        {"unknown.xyz", QByteArray("data"), coverJpeg(QStringLiteral("file_unknown_big"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = put(QString::fromUtf8(c.name), c.data);
        const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, true);
        ASSERT_FALSE(bytes.isEmpty());
        if (!c.expected.isNull()) {
            EXPECT_EQ(bytes, c.expected);
        }
        EXPECT_EQ(readFile(cachePathOf(path)), bytes);
    }
}

TEST_F(Thumbnails, PathWithInvalidUtf8GivesNoCrash)
{
    const QByteArray name = QFile::encodeName(dir.path()) + "/bad\xff\xfe.jpg";
    const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "xx", 2), 2);
    ::close(fd);
    // Whether the name's bytes survive the trip through a QString decides what the tool can
    // find: the file itself (two bytes that decode as no picture, handed over and kept as
    // read), or nothing there (no answer and no cache entry). Either way no crash, and the
    // answer matches what is on the disk.
    const QString path = QFile::decodeName(name);
    const bool reachable = QFileInfo(path).isFile();
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, true);
    ::unlink(name.constData());
    if (reachable) {
        EXPECT_EQ(bytes, QByteArray("xx"));
        EXPECT_EQ(readFile(cachePathOf(path)), bytes);
    } else {
        EXPECT_TRUE(bytes.isNull());
        EXPECT_TRUE(cacheEntries().isEmpty());
    }
}

TEST_F(Thumbnails, UnreadablePictureGetsTheCover)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not hold for root";
    }
    const QString path = put(QStringLiteral("locked.jpg"), encode(noise(8, 8, 9), "JPG"));
    QFile::setPermissions(path, QFileDevice::Permissions());
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(path, true), coverJpeg(QStringLiteral("file_image_big")));
}

TEST_F(Thumbnails, VideoFrameOnlyForFrameExtensions)
{
    ASSERT_TRUE(QFileInfo(TestMedia::shared().clip()).size() > 0);
    const QString mov = copyOf(TestMedia::shared().clip(), QStringLiteral("clip.MOV"));
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(mov, true);
    const QImage frame = decode(bytes);
    ASSERT_EQ(frame.size(), QSize(400, 400));
    // The test clip's quadrants, stretched to the box: red top left, green top right, blue
    // bottom right, white bottom left.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60
            && std::abs(a.blue() - b.blue()) < 60;
    };
    EXPECT_TRUE(near(frame.pixelColor(100, 100), Qt::red)) << frame.pixelColor(100, 100).name().toStdString();
    EXPECT_TRUE(near(frame.pixelColor(300, 100), Qt::green));
    EXPECT_TRUE(near(frame.pixelColor(300, 300), Qt::blue));
    EXPECT_TRUE(near(frame.pixelColor(100, 300), Qt::white));
    expectCached(mov, bytes);

    const QByteArray movie = coverJpeg(QStringLiteral("file_movie_big"));
    ASSERT_FALSE(movie.isEmpty());
    const QString avi = copyOf(TestMedia::shared().clip(), QStringLiteral("clip.avi"));
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(avi, true), movie);
    // A corrupt medium gives no frame: the cover. The player is given up on at the frame's
    // time limit; the bound, many times that, only guards against a player that never ends.
    const QString corrupt = copyOf(TestMedia::shared().garbage(), QStringLiteral("corrupt.mp4"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(corrupt, true), movie);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(6 * KVApiTools::kVideoFrameTimeLimitMs));
}

TEST_F(Thumbnails, SongArtworkAsStoredElseTheMusicCover)
{
    const QString with = copyOf(TestMedia::shared().artworkMp3(), QStringLiteral("with.mp3"));
    const QString without = copyOf(TestMedia::shared().silentMp3(), QStringLiteral("without.MP3"));
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(with, true), TestMedia::artworkBytes());
    EXPECT_EQ(readFile(cachePathOf(with)), TestMedia::artworkBytes());
    const QByteArray music = coverJpeg(QStringLiteral("file_music_big"));
    ASSERT_FALSE(music.isEmpty());
    EXPECT_EQ(tools->acquireLocalFileThumbImgWithPath(without, true), music);

    // A picture frame claiming more than the file holds: cut the file inside the artwork.
    const QByteArray whole = readFile(TestMedia::shared().artworkMp3());
    const qsizetype at = whole.indexOf(TestMedia::artworkBytes().left(8));
    ASSERT_GT(at, 0);
    const QString cut = put(QStringLiteral("cut.mp3"), whole.left(at + 20));
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(cut, true);
    EXPECT_FALSE(bytes.isEmpty());
    EXPECT_NE(bytes, TestMedia::artworkBytes());
}

TEST_F(Thumbnails, FourthCallerWaitsForOneOfThree)
{
    holding = true;
    QStringList paths;
    for (int i = 0; i < 4; ++i)
        paths << put(QStringLiteral("p%1.png").arg(i), encode(noise(20, 20, 10 + i), "PNG"));
    std::vector<std::future<QByteArray>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] { return tools->acquireLocalFileThumbImgWithPath(paths[i], true); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 3; }));
    }
    calls.push_back(std::async(std::launch::async, [&] { return tools->acquireLocalFileThumbImgWithPath(paths[3], true); }));
    EXPECT_EQ(calls[3].wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(access.size(), 3);
        released = 1;
        changed.notify_all();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return access.count() >= 5; }));
        // One of the three finished (open and stop), then the fourth came in.
        EXPECT_TRUE(access.last().startsWith(QStringLiteral("open ") + paths[3])
                    || access[access.size() - 2].startsWith(QStringLiteral("open ") + paths[3]));
        holding = false;
        changed.notify_all();
    }
    for (auto &call : calls)
        EXPECT_FALSE(call.get().isEmpty());
    EXPECT_EQ(maxInside, 3);
}

TEST_F(Thumbnails, TenCallersNeverMoreThanThreeAtOnce)
{
    dwell = std::chrono::milliseconds(40);
    std::atomic<int> converting{0};
    std::vector<std::future<QByteArray>> calls;
    for (int i = 0; i < 10; ++i) {
        const QString path = put(QStringLiteral("t%1.png").arg(i), encode(noise(30, 30, 20 + i), "PNG"));
        calls.push_back(std::async(std::launch::async, [&, path] { return tools->acquireLocalFileThumbImgWithPath(path, true); }));
    }
    for (auto &call : calls)
        EXPECT_FALSE(call.get().isEmpty());
    EXPECT_EQ(cacheEntries().size(), 10);
    EXPECT_GE(maxInside, 1);
    EXPECT_LE(maxInside, 3);
    EXPECT_EQ(tools->thumbImg_semaphore()->available(), 3);
}

TEST(SharedFacade, CachesInTheUtilitiesSmallFolderWhereTheMusicRowsLook)
{
    KVApiTools *tools = KVApiTools::shareApiTool();
    EXPECT_EQ(KVApiTools::shareApiTool(), tools);
    EXPECT_EQ(tools->thumbImg_semaphore()->available(), 3);
    QTemporaryDir dir(kv::test::TestEnvironment::home() + QStringLiteral("/pictures-XXXXXX"));
    const QString path = dir.path() + QStringLiteral("/shared.png");
    ASSERT_TRUE(writeFile(path, encode(noise(24, 24, 40), "PNG")));
    const QByteArray bytes = tools->acquireLocalFileThumbImgWithPath(path, true);
    ASSERT_FALSE(bytes.isEmpty());
    const QString cached = KVFunctionTools::smallImageCacheFolderPath() + u'/' + KVSDKTools::md5ForString(path);
    EXPECT_EQ(readFile(cached), bytes);
    QFile::remove(cached);
}

} // namespace
