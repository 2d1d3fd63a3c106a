// The box's thumbnails as a folder of camera pictures meets them: made off the listener's
// thread (a file read is answered while one is made), made once per version of a picture
// (kept, and joined while under way), made anew for an edited picture, and refused for
// pictures too large or hostile without the decoder ever seeing them.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "sim/box/SimBoxThumbnails.h"
#include "sim/box/SimThumbnailMaker.h"

#include "platform/core/PictureCodec.h"
#include "tests/support/BoxStorageFolder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <limits>
#include <memory>

namespace sim_box_thumbnails_test {

using kv::sim::SimBox;
using kv::sim::SimBoxMedia;
using kv::sim::SimBoxThumbnails;

// Hang guard: an answer that a free listener gives at once, on a busy machine.
constexpr int kAnswerGuardMs = 20000;

// What the codec below answers for a file's bytes.
QByteArray thumbnailOf(const QByteArray &bytes, int maxEdge)
{
    return "\xFF\xD8\xFF thumbnail " + QByteArray::number(maxEdge) + " of "
        + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A codec that pictures any bytes as a short JPEG-looking answer naming the bytes and the
// edge, counts how often it ran and can hold every caller until released. Bytes ending in
// "undecodable" it cannot picture.
class HeldCodec final : public kv::PictureCodec
{
public:
    std::optional<QSize> pictureSize(const QByteArray &) const override { return std::nullopt; }
    QByteArray scaledJpeg(const QByteArray &, const QSize &, int) const override { return {}; }
    QByteArray fittedJpeg(const QByteArray &bytes, int maxEdge, int) const override
    {
        QMutexLocker locker(&m_mutex);
        ++m_entered;
        m_enteredWith.append(bytes);
        m_changed.wakeAll();
        while (m_holding)
            m_changed.wait(&m_mutex);
        ++m_runs;
        if (bytes.endsWith("undecodable"))
            return {};
        return thumbnailOf(bytes, maxEdge);
    }

    void hold()
    {
        QMutexLocker locker(&m_mutex);
        m_holding = true;
    }
    void release()
    {
        QMutexLocker locker(&m_mutex);
        m_holding = false;
        m_changed.wakeAll();
    }
    // Whether `count` callers have come in, within the hang guard.
    bool waitEntered(int count) const
    {
        QDeadlineTimer deadline(kAnswerGuardMs);
        QMutexLocker locker(&m_mutex);
        while (m_entered < count) {
            if (!m_changed.wait(&m_mutex, deadline))
                return m_entered >= count;
        }
        return true;
    }
    // Whether a caller has come in with these bytes, within the hang guard.
    bool waitEnteredWith(const QByteArray &bytes) const
    {
        QDeadlineTimer deadline(kAnswerGuardMs);
        QMutexLocker locker(&m_mutex);
        while (!m_enteredWith.contains(bytes)) {
            if (!m_changed.wait(&m_mutex, deadline))
                return m_enteredWith.contains(bytes);
        }
        return true;
    }
    bool enteredWith(const QByteArray &bytes) const
    {
        QMutexLocker locker(&m_mutex);
        return m_enteredWith.contains(bytes);
    }
    int runs() const
    {
        QMutexLocker locker(&m_mutex);
        return m_runs;
    }
    int entered() const
    {
        QMutexLocker locker(&m_mutex);
        return m_entered;
    }

private:
    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    bool m_holding = false;
    mutable int m_entered = 0;
    mutable QList<QByteArray> m_enteredWith;
    mutable int m_runs = 0;
};

// A PNG header stating the size, then `rest`: all the box reads before it decodes.
QByteArray pngClaiming(quint32 width, quint32 height, const QByteArray &rest = QByteArray(64, 'p'))
{
    QByteArray bytes("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
    bytes.resize(24);
    qToBigEndian<quint32>(width, bytes.data() + 16);
    qToBigEndian<quint32>(height, bytes.data() + 20);
    return bytes + QByteArray("\x08\x02\x00\x00\x00", 5) + rest;
}

void appendBigEndian16(QByteArray &bytes, int value)
{
    bytes += static_cast<char>((value >> 8) & 0xFF);
    bytes += static_cast<char>(value & 0xFF);
}

// The start of a JPEG: its start-of-image marker and a frame header of `marker` (0xC0
// sequential, 0xC2 progressive) for a picture of `components` components.
QByteArray jpegStart(uchar marker, int width, int height, int components)
{
    QByteArray bytes("\xFF\xD8\xFF", 3);
    bytes += static_cast<char>(marker);
    appendBigEndian16(bytes, 8 + 3 * components);
    bytes += '\x08';
    appendBigEndian16(bytes, height);
    appendBigEndian16(bytes, width);
    bytes += static_cast<char>(components);
    for (int c = 1; c <= components; ++c) {
        bytes += static_cast<char>(c);
        bytes += QByteArray("\x11\x00", 2);
    }
    return bytes;
}

// A scan header over the first `components` components, the entropy-coded data to follow it.
QByteArray jpegScan(int components = 1)
{
    QByteArray bytes("\xFF\xDA", 2);
    appendBigEndian16(bytes, 6 + 2 * components);
    bytes += static_cast<char>(components);
    for (int c = 1; c <= components; ++c) {
        bytes += static_cast<char>(c);
        bytes += '\x00';
    }
    return bytes + QByteArray("\x00\x00\x00", 3);
}

// A small progressive picture in `scans` empty scans: all a scan bomb needs.
QByteArray progressiveInScans(int scans, int width = 640, int height = 480)
{
    return jpegStart(0xC2, width, height, 3) + jpegScan(3).repeated(scans) + QByteArray("\xFF\xD9", 2);
}

struct Answer
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// One request on a connection of its own, sent now and read later.
class Exchange
{
public:
    Exchange(quint16 port, const QString &uri)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        if (!m_socket.waitForConnected(kAnswerGuardMs))
            return;
        m_socket.write("GET " + uri.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        m_socket.waitForBytesWritten(kAnswerGuardMs);
    }

    // The answer, once the server closed the connection after it; status 0 when none came
    // within the hang guard.
    Answer answer()
    {
        QDeadlineTimer deadline(kAnswerGuardMs);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
            m_socket.waitForReadyRead(50);
        const QByteArray data = m_socket.readAll();
        Answer answer;
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (m_socket.state() == QAbstractSocket::ConnectedState || end < 0)
            return answer;
        const QList<QByteArray> lines = data.left(end).split('\n');
        answer.status = lines.constFirst().split(' ').value(1).toInt();
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("content-type:"))
                answer.contentType = line.mid(13).trimmed();
        }
        answer.body = data.mid(end + 4);
        return answer;
    }

private:
    QTcpSocket m_socket;
};

class SimBoxThumbnailsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        write(QStringLiteral("notes.txt"), "0123456789");
        previousCodec = kv::PictureCodec::installed();
        kv::PictureCodec::install(codec);
        box = std::make_unique<SimBox>(dir.path());
        ASSERT_TRUE(box->start());
    }
    void TearDown() override
    {
        codec->release(); // a failed check leaves nothing held
        box.reset();
        kv::PictureCodec::install(previousCodec);
    }

    void write(const QString &relative, const QByteArray &bytes)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QString thumbnailUri(const QString &boxPath, const char *kind = "small") const
    {
        return SimBoxMedia::fileUri(boxPath) + QStringLiteral("&THUMBNAIL=") + QLatin1String(kind);
    }

    Answer ask(const QString &uri) { return Exchange(box->http().port(), uri).answer(); }
    Answer askThumbnail(const QString &boxPath, const char *kind = "small") { return ask(thumbnailUri(boxPath, kind)); }

    kv::test::BoxStorageFolder dir;
    std::shared_ptr<HeldCodec> codec = std::make_shared<HeldCodec>();
    std::shared_ptr<kv::PictureCodec> previousCodec;
    std::unique_ptr<SimBox> box;
};

TEST_F(SimBoxThumbnailsTest, AFileIsReadWhileAThumbnailIsMade)
{
    const QByteArray picture = pngClaiming(6000, 4000);
    write(QStringLiteral("Camera/a.png"), picture);
    codec->hold();
    Exchange thumbnail(box->http().port(), thumbnailUri(QStringLiteral("/Camera/a.png")));
    ASSERT_TRUE(codec->waitEntered(1));

    // The thumbnail is being made; the box still answers everything else.
    const Answer read = ask(SimBoxMedia::fileUri(QStringLiteral("/notes.txt")));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, QByteArray("0123456789"));

    codec->release();
    const Answer made = thumbnail.answer();
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.contentType, QByteArray("image/jpeg"));
    EXPECT_EQ(made.body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
}

TEST_F(SimBoxThumbnailsTest, AThumbnailIsMadeOncePerSize)
{
    const QByteArray picture = pngClaiming(4000, 3000);
    write(QStringLiteral("Camera/b.png"), picture);
    // Three asked at once: one is made, the others wait for it or find it kept.
    codec->hold();
    std::vector<std::unique_ptr<Exchange>> atOnce;
    for (int i = 0; i < 3; ++i)
        atOnce.push_back(std::make_unique<Exchange>(box->http().port(), thumbnailUri(QStringLiteral("/Camera/b.png"))));
    ASSERT_TRUE(codec->waitEntered(1));
    codec->release();
    for (const auto &exchange : atOnce) {
        const Answer answer = exchange->answer();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
    }
    EXPECT_EQ(codec->runs(), 1);

    // Asked again, it comes from what was kept; the median size is a thumbnail of its own.
    EXPECT_EQ(askThumbnail(QStringLiteral("/Camera/b.png")).body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
    EXPECT_EQ(codec->runs(), 1);
    EXPECT_EQ(askThumbnail(QStringLiteral("/Camera/b.png"), "median").body, thumbnailOf(picture, SimBoxMedia::kMedianEdge));
    EXPECT_EQ(askThumbnail(QStringLiteral("/Camera/b.png"), "median").body, thumbnailOf(picture, SimBoxMedia::kMedianEdge));
    EXPECT_EQ(codec->runs(), 2);
}

// The answers a set of requests got, from `make` (on a worker or at once) or from `kept`.
class Answers
{
public:
    void add(const QByteArray &jpeg)
    {
        QMutexLocker locker(&m_mutex);
        m_answers.append(jpeg);
        m_changed.wakeAll();
    }
    SimBoxThumbnails::Done adder()
    {
        return [this](const QByteArray &jpeg) { add(jpeg); };
    }
    // The answers, once `count` have come, within the hang guard.
    QList<QByteArray> waitFor(qsizetype count)
    {
        QDeadlineTimer deadline(kAnswerGuardMs);
        QMutexLocker locker(&m_mutex);
        while (m_answers.size() < count && m_changed.wait(&m_mutex, deadline)) {
        }
        return m_answers;
    }

private:
    QMutex m_mutex;
    QWaitCondition m_changed;
    QList<QByteArray> m_answers;
};

// Three requests for one thumbnail, each looking for a kept one and, finding none, asking for
// it to be made, as the file server does. The first one's making is held in the codec while
// the other two take their steps, each step either while it is under way or once it has
// answered; the one that looked while it was under way and asks once it has ended is the
// interleaving in which a second making would start. Whichever way, one thumbnail is made and
// all three get it.
TEST_F(SimBoxThumbnailsTest, RequestsAtOnceMakeOneThumbnailHoweverTheyInterleave)
{
    enum class When { UnderWay, Ended };
    struct Steps
    {
        When look;
        When ask; // never before the look
    };
    const std::vector<Steps> kinds = {
        {When::UnderWay, When::UnderWay},
        {When::UnderWay, When::Ended},
        {When::Ended, When::Ended},
    };
    constexpr int kEdge = 160;
    const QByteArray picture = pngClaiming(4000, 3000);
    write(QStringLiteral("Camera/i.png"), picture);
    const auto job = SimBoxThumbnails::job(dir.filePath(QStringLiteral("Camera/i.png")), kEdge);
    ASSERT_TRUE(job);

    auto steps = [&](const Steps &second, const Steps &third) {
        SimBoxThumbnails made; // nothing kept yet
        Answers answers;
        const int runsBefore = codec->runs();
        const int enteredBefore = codec->entered();
        codec->hold();
        ASSERT_FALSE(made.kept(*job));
        made.make(*job, answers.adder());
        ASSERT_TRUE(codec->waitEntered(enteredBefore + 1));

        const std::vector<Steps> others = {second, third};
        // While the first making is under way nothing is kept: a look then finds nothing.
        for (const Steps &other : others) {
            if (other.look == When::UnderWay) {
                ASSERT_FALSE(made.kept(*job));
            }
        }
        qsizetype asked = 1;
        for (const Steps &other : others) {
            if (other.ask == When::UnderWay) {
                made.make(*job, answers.adder());
                ++asked;
            }
        }
        codec->release();
        // The first making has ended once those asked so far are answered.
        ASSERT_EQ(answers.waitFor(asked).size(), asked);
        for (const Steps &other : others) {
            if (other.look == When::Ended) {
                const std::optional<QByteArray> kept = made.kept(*job);
                ASSERT_TRUE(kept);
                answers.add(*kept);
            } else if (other.ask == When::Ended) {
                made.make(*job, answers.adder());
            }
        }
        const QList<QByteArray> got = answers.waitFor(3);
        ASSERT_EQ(got.size(), 3);
        for (const QByteArray &jpeg : got)
            EXPECT_EQ(jpeg, thumbnailOf(picture, kEdge));
        EXPECT_EQ(codec->runs() - runsBefore, 1);
    };
    for (const Steps &second : kinds) {
        for (const Steps &third : kinds) {
            SCOPED_TRACE(testing::Message() << "second looks " << (second.look == When::Ended ? "after" : "during")
                                            << ", asks " << (second.ask == When::Ended ? "after" : "during")
                                            << "; third looks " << (third.look == When::Ended ? "after" : "during")
                                            << ", asks " << (third.ask == When::Ended ? "after" : "during"));
            steps(second, third);
        }
    }
}

TEST_F(SimBoxThumbnailsTest, AnEditedPictureGetsANewThumbnail)
{
    const QString local = dir.filePath(QStringLiteral("Camera/c.png"));
    const QString boxPath = QStringLiteral("/Camera/c.png");
    struct Edit
    {
        const char *what;
        std::function<void(const QByteArray &)> apply;
    };
    const std::vector<Edit> edits = {
        // The same size written in place: its modification time tells it apart.
        {"rewritten, same size, later",
         [&](const QByteArray &bytes) {
             const QDateTime before = QFileInfo(local).lastModified();
             write(QStringLiteral("Camera/c.png"), bytes);
             QFile file(local);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.setFileTime(before.addSecs(2), QFileDevice::FileModificationTime));
         }},
        // A new file renamed over the old one, even one claiming the old one's time.
        {"replaced, same size and time",
         [&](const QByteArray &bytes) {
             const QByteArray old = QFile::encodeName(local);
             const QByteArray replacement = QFile::encodeName(dir.filePath(QStringLiteral("Camera/c.new")));
             struct stat before = {};
             ASSERT_EQ(::stat(old.constData(), &before), 0);
             write(QStringLiteral("Camera/c.new"), bytes);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, replacement.constData(), times, 0), 0);
             ASSERT_EQ(std::rename(replacement.constData(), old.constData()), 0);
         }},
        {"rewritten, longer", [&](const QByteArray &bytes) { write(QStringLiteral("Camera/c.png"), bytes + "more"); }},
    };
    QByteArray picture = pngClaiming(4000, 3000, QByteArray(64, 'a'));
    write(QStringLiteral("Camera/c.png"), picture);
    EXPECT_EQ(askThumbnail(boxPath).body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
    int runs = 1;
    char fill = 'b';
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.what);
        const QByteArray edited = pngClaiming(4000, 3000, QByteArray(64, fill++));
        edit.apply(edited);
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        ASSERT_NE(now, picture);
        picture = now;
        EXPECT_EQ(askThumbnail(boxPath).body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
        EXPECT_EQ(askThumbnail(boxPath).body, thumbnailOf(picture, SimBoxMedia::kSmallEdge));
        EXPECT_EQ(codec->runs(), ++runs);
    }
}

TEST_F(SimBoxThumbnailsTest, PicturesTooLargeOrHostileAreRefused)
{
    QByteArray jpegHuge("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03", 12);
    QByteArray bmpUpsideDown("BM", 2);
    bmpUpsideDown.append(QByteArray(24, '\0'));
    qToLittleEndian<qint32>(4000, bmpUpsideDown.data() + 18);
    qToLittleEndian<qint32>(std::numeric_limits<qint32>::min(), bmpUpsideDown.data() + 22);
    QByteArray jpegLateFrame("\xFF\xD8", 2); // its size beyond what the header reader is given
    for (int i = 0; i < 6; ++i)
        jpegLateFrame += QByteArray("\xFF\xE1\xFF\xFF", 4) + QByteArray(0xFFFD, 'x');
    jpegLateFrame += QByteArray("\xFF\xC0\x00\x11\x08\x01\x00\x01\x00\x03", 10);
    // Scan bombs: past the scans the box decodes, their scans beyond the header reader's
    // bytes, among stray bytes or with entropy-coded data of their own.
    const qsizetype overScans = kv::sim::SimThumbnailMaker::kMaxJpegScans + 1;
    const QByteArray scanBomb = progressiveInScans(5000);
    const QByteArray lateBomb = jpegStart(0xC2, 640, 480, 3) + jpegScan(3) + QByteArray(300 * 1024, '\x12')
        + jpegScan(3).repeated(overScans) + QByteArray("\xFF\xD9", 2);
    const QByteArray strayBomb = jpegStart(0xC2, 640, 480, 3) + QByteArray(QByteArray("stray\xFF\xFF") + jpegScan(3)).repeated(overScans);
    const QByteArray dataBomb = jpegStart(0xC0, 640, 480, 3)
        + QByteArray(jpegScan(3) + QByteArray("\x12\xFF\x00\x34\xFF\xD0\x56", 7)).repeated(overScans);
    const struct
    {
        const char *name;
        QByteArray bytes;
    } rows[] = {
        {"scan-bomb.jpg", scanBomb},
        {"scan-bomb-late.jpg", lateBomb},
        {"scan-bomb-stray.jpg", strayBomb},
        {"scan-bomb-data.jpg", dataBomb},
        {"claims-20000-square.png", pngClaiming(20000, 20000)},
        {"one-over-32-megapixels.png", pngClaiming(8193, 4096)},
        {"claims-65535-square.jpg", jpegHuge},
        {"upside-down-min.bmp", bmpUpsideDown},
        {"nothing-wide.gif", QByteArray("GIF89a\x00\x00\x10\x00", 10) + QByteArray(32, '\0')},
        {"late-frame.jpg", jpegLateFrame},
        {"empty.png", QByteArray()},
        {"garbage.jpg", QByteArray(5000, '\x55')},
    };
    for (const auto &row : rows)
        write(QStringLiteral("Hostile/") + QLatin1String(row.name), row.bytes);
    // Over the size the box decodes, though its header is a small picture's (sparse: no
    // disk is used).
    {
        QFile file(dir.filePath(QStringLiteral("Hostile/too-many-bytes.png")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pngClaiming(64, 64));
        ASSERT_TRUE(file.resize(kv::sim::SimThumbnailMaker::kMaxPictureBytes + 1));
    }
    std::vector<QString> names;
    for (const auto &row : rows)
        names.push_back(QLatin1String(row.name));
    names.push_back(QStringLiteral("too-many-bytes.png"));
    for (int round = 0; round < 2; ++round) {
        for (const QString &name : names) {
            SCOPED_TRACE(name.toStdString());
            const Answer answer = askThumbnail(QStringLiteral("/Hostile/") + name);
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body, QByteArray("no thumbnail for this file"));
        }
    }
    EXPECT_EQ(codec->runs(), 0);

    // One the decoder cannot picture is tried once; the answer is kept like a thumbnail.
    write(QStringLiteral("Hostile/undecodable.png"), pngClaiming(640, 480, "undecodable"));
    EXPECT_EQ(askThumbnail(QStringLiteral("/Hostile/undecodable.png")).status, 404);
    EXPECT_EQ(askThumbnail(QStringLiteral("/Hostile/undecodable.png")).status, 404);
    EXPECT_EQ(codec->runs(), 1);

    // The box goes on picturing what it can, a JPEG in as many scans as it decodes too.
    const QByteArray fine = pngClaiming(640, 480);
    write(QStringLiteral("Camera/fine.png"), fine);
    EXPECT_EQ(askThumbnail(QStringLiteral("/Camera/fine.png")).body, thumbnailOf(fine, SimBoxMedia::kSmallEdge));
    const QByteArray manyScans = progressiveInScans(static_cast<int>(overScans - 1));
    write(QStringLiteral("Camera/many-scans.jpg"), manyScans);
    EXPECT_EQ(askThumbnail(QStringLiteral("/Camera/many-scans.jpg")).body, thumbnailOf(manyScans, SimBoxMedia::kSmallEdge));
}

// A progressive JPEG is decoded whole into its coefficients whatever size it is drawn at: two
// of the largest cannot be decoded at once within the box's bound, while a small picture
// still can beside one.
TEST_F(SimBoxThumbnailsTest, ALargeProgressivePictureIsDecodedAlone)
{
    const QByteArray first = progressiveInScans(10, 8192, 4096);
    const QByteArray second = progressiveInScans(11, 8192, 4096);
    const QByteArray small = progressiveInScans(10, 640, 480);
    write(QStringLiteral("Camera/first.jpg"), first);
    write(QStringLiteral("Camera/second.jpg"), second);
    write(QStringLiteral("Camera/small.jpg"), small);
    codec->hold();
    Exchange one(box->http().port(), thumbnailUri(QStringLiteral("/Camera/first.jpg")));
    ASSERT_TRUE(codec->waitEnteredWith(first));
    Exchange two(box->http().port(), thumbnailUri(QStringLiteral("/Camera/second.jpg")));
    ASSERT_TRUE(box->http().waitForRequests(2, kAnswerGuardMs));
    EXPECT_EQ(ask(SimBoxMedia::fileUri(QStringLiteral("/notes.txt"))).status, 200);
    Exchange three(box->http().port(), thumbnailUri(QStringLiteral("/Camera/small.jpg")));
    // The small one was asked after the second large one had reached the box (and a file read
    // had been answered meanwhile), and went past it.
    ASSERT_TRUE(codec->waitEnteredWith(small));
    EXPECT_FALSE(codec->enteredWith(second));
    codec->release();
    EXPECT_EQ(one.answer().body, thumbnailOf(first, SimBoxMedia::kSmallEdge));
    EXPECT_EQ(two.answer().body, thumbnailOf(second, SimBoxMedia::kSmallEdge));
    EXPECT_EQ(three.answer().body, thumbnailOf(small, SimBoxMedia::kSmallEdge));
}

// What a JPEG's decoding holds: its coefficients whole when its pixels come in more than one
// scan, only the reduced picture when in one.
TEST(SimThumbnailMakerTest, JpegsInManyScansCountTheirCoefficients)
{
    using kv::sim::SimThumbnailMaker;
    constexpr qint64 kPixels = 8192LL * 4096;
    constexpr qint64 kMiB = 1024 * 1024;
    QByteArray lateScan = jpegStart(0xC0, 8192, 4096, 3);
    while (lateScan.size() < SimThumbnailMaker::kHeaderBytes)
        lateScan += QByteArray("\xFF\xE2\xFF\xFF", 4) + QByteArray(0xFFFD, 'i');
    lateScan += jpegScan(3);
    const struct
    {
        const char *what;
        QByteArray header;
        qint64 atLeast;
        qint64 below;
    } rows[] = {
        {"sequential, one scan", jpegStart(0xC0, 8192, 4096, 3) + jpegScan(3), 0, 8 * kMiB},
        {"progressive", jpegStart(0xC2, 8192, 4096, 3) + jpegScan(3), 2 * 3 * kPixels, 200 * kMiB},
        {"progressive, arithmetic", jpegStart(0xCA, 8192, 4096, 3) + jpegScan(1), 2 * 3 * kPixels, 200 * kMiB},
        {"progressive, grey", jpegStart(0xC2, 8192, 4096, 1) + jpegScan(1), 2 * kPixels, 72 * kMiB},
        {"progressive, four components", jpegStart(0xC2, 8192, 4096, 4) + jpegScan(1), 2 * 4 * kPixels, 264 * kMiB},
        {"sequential, a scan per component", jpegStart(0xC0, 8192, 4096, 3) + jpegScan(1), 2 * 3 * kPixels, 200 * kMiB},
        {"sequential, its first scan unseen", lateScan, 2 * 3 * kPixels, 200 * kMiB},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const qint64 bytes = SimThumbnailMaker::workingBytes(row.header, 1024 * 1024, 256);
        EXPECT_GE(bytes, row.atLeast);
        EXPECT_LT(bytes, row.below);
    }
}

// The scans a decoder meets: markers inside entropy-coded data or inside other segments are
// none, stray and fill bytes between segments are passed over, nothing after the end of the
// picture counts, and no bytes make the count read out of bounds.
TEST(SimThumbnailMakerTest, ScansAreCountedAsTheDecoderMeetsThem)
{
    using kv::sim::SimThumbnailMaker;
    const QByteArray start = jpegStart(0xC2, 640, 480, 3);
    const QByteArray end("\xFF\xD9", 2);
    // An application segment whose bytes hold what look like scan headers.
    QByteArray app("\xFF\xE1", 2);
    appendBigEndian16(app, 2 + 5 * jpegScan().size());
    app += jpegScan().repeated(5);
    const struct
    {
        const char *what;
        QByteArray bytes;
        qint64 scans;
    } rows[] = {
        {"no scans", start + end, 0},
        {"scans with stuffed zeros and restarts in their data",
         start + QByteArray(jpegScan(3) + QByteArray("\x12\xFF\x00\xFF\xD3\x34\xFF\xFF\x00", 9)).repeated(10) + end, 10},
        {"scan headers inside an application segment", start + app + jpegScan() + end, 1},
        {"scans after the end of the picture", start + jpegScan().repeated(2) + end + jpegScan().repeated(5), 2},
        {"stray and fill bytes between scans", start + QByteArray(QByteArray("xx\xFF\xFF\xFF") + jpegScan()).repeated(3), 3},
        {"a segment shorter than its own length", start + QByteArray("\xFF\xFE\x00\x00", 4) + jpegScan() + end, 1},
        {"cut within a scan's length", start + jpegScan() + QByteArray("\xFF\xDA\x00", 3), 2},
        {"ending in fill bytes", start + jpegScan() + QByteArray("\xFF\xFF\xFF", 3), 1},
        {"a segment's length past the end", start + QByteArray("\xFF\xE1\xFF\xFF", 4) + jpegScan(), 0},
        {"only a start", QByteArray("\xFF\xD8", 2), 0},
        {"nothing", QByteArray(), 0},
        {"past the count asked", start + jpegScan().repeated(1000) + end, 65},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(SimThumbnailMaker::jpegScans(row.bytes, 64), row.scans);
    }
}

} // namespace sim_box_thumbnails_test
