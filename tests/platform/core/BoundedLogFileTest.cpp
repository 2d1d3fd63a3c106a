// The client's log file: rotated at a size with a few files kept, bursts of one shape folded
// into a line with their count, on a clock of the test's own.

#include "platform/core/BoundedLogFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using kv::BoundedLogFile;

// A clock the test moves by hand.
struct HandClock
{
    QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(2, 0), Qt::UTC);
    BoundedLogFile::Clock clock()
    {
        return [this] { return now; };
    }
};

QByteArrayList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A word for n made of letters only, so that lines built of it differ in shape.
QString lettersOf(int n)
{
    QString word;
    do {
        word += QChar(u'a' + n % 26);
        n /= 26;
    } while (n > 0);
    return word;
}

TEST(BoundedLogFile, ShapesReadEveryWordWithADigitAsOne)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("no digits here"), QStringLiteral("no digits here")},
        {QStringLiteral("progress 45.5% of 1,024 bytes"), QStringLiteral("progress #.#% of #,# bytes")},
        {QStringLiteral("object 0x7f3a9c00 in SIMBOX0002"), QStringLiteral("object # in #")},
        {QStringLiteral("ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default"),
         QStringLiteral("ALSA: pcm.c:# (snd_pcm_open_noupdate) Unknown PCM default")},
        {QStringLiteral(u"正在连接中 3 次"), QStringLiteral(u"正在连接中 # 次")},
        {QString(), QString()},
    };
    for (const auto &[line, shape] : cases)
        EXPECT_EQ(BoundedLogFile::shapeOf(line), shape) << line.toStdString();
}

// The file is moved aside at its size; only the kept files stay, and together they hold the
// latest lines without a gap.
TEST(BoundedLogFile, RotatesAtItsSizeAndKeepsAFewFiles)
{
    for (const int kept : {0, 1, 3}) {
        SCOPED_TRACE(kept);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("logs/kvclient.log"));
        HandClock time;
        // No folding: every line is written.
        BoundedLogFile log({2000, kept, 0}, time.clock());
        ASSERT_TRUE(log.open(path));
        constexpr int kLines = 500;
        for (int i = 0; i < kLines; ++i)
            log.write("info", "kv", QStringLiteral("line %1 of the test").arg(i));

        QByteArrayList all;
        for (int n = kept; n >= 0; --n) {
            const QString name = n == 0 ? path : path + u'.' + QString::number(n);
            ASSERT_TRUE(QFile::exists(name)) << name.toStdString();
            EXPECT_LE(QFile(name).size(), 2000) << name.toStdString();
            all += linesOf(name);
        }
        EXPECT_FALSE(QFile::exists(path + u'.' + QString::number(kept + 1)));
        EXPECT_EQ(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
        ASSERT_FALSE(all.isEmpty());
        const int first = kLines - int(all.size());
        for (int i = 0; i < all.size(); ++i)
            ASSERT_TRUE(all[i].endsWith(QStringLiteral(": line %1 of the test").arg(first + i).toUtf8())) << all[i].constData();
        EXPECT_EQ(all.last(), "2026-12-14T02:00:00.000Z info kv: line 499 of the test");
    }
}

// A log an earlier run left far over the size is moved aside before anything is added.
TEST(BoundedLogFile, ALogLeftOverTheSizeIsMovedAsideOnOpen)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
    }
    HandClock time;
    BoundedLogFile log({4000, 2, 60000}, time.clock());
    ASSERT_TRUE(log.open(path));
    log.write("info", "kv", QStringLiteral("a new run"));
    EXPECT_EQ(linesOf(path), QByteArrayList{"2026-12-14T02:00:00.000Z info kv: a new run"});
    EXPECT_EQ(QFile(path + QStringLiteral(".1")).size(), 100000);
}

// A burst of lines of one shape is one line in full, then one with the last of them and their
// count once the period is over; bursts of several shapes interleaved are folded each.
TEST(BoundedLogFile, FoldsABurstOfLinesOfOneShape)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    auto log = std::make_unique<BoundedLogFile>(BoundedLogFile::Limits{5 << 20, 3, 60000}, time.clock());
    ASSERT_TRUE(log->open(path));
    const QDateTime start = time.now;
    // 5,000 progress frames 10 ms apart, a sound library's complaint after every tenth.
    for (int i = 0; i < 5000; ++i) {
        time.now = start.addMSecs(10 * i);
        log->write("info", "kv",
                   QStringLiteral(R"(WebSocket didReceiveMessage：{"data":{"id":7,"progress":%1,"token":"t-%2"}})")
                       .arg(i)
                       .arg(i));
        if (i % 10 == 0)
            log->write("info", "kv", QStringLiteral("ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default"));
    }
    // The same text at another level is no part of the burst.
    log->write("warning", "kv", QStringLiteral("ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default"));
    time.now = start.addSecs(61);
    log->write("info", "kv", QStringLiteral("the user opened a folder"));

    const QByteArrayList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').constData();
    EXPECT_EQ(lines[0], R"(2026-12-14T02:00:00.000Z info kv: WebSocket didReceiveMessage：{"data":{"id":7,"progress":0,"token":"***"}})");
    EXPECT_EQ(lines[1], "2026-12-14T02:00:00.000Z info kv: ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default");
    EXPECT_EQ(lines[2], "2026-12-14T02:00:49.990Z warning kv: ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default");
    // The counts come once the period is over, before the line that found it over, oldest
    // burst first; the folded line is redacted like any other.
    EXPECT_EQ(lines[3], R"(2026-12-14T02:00:49.990Z info kv: WebSocket didReceiveMessage：{"data":{"id":7,"progress":4999,"token":"***"}})"
                        " (the last of 4999 more lines like it since 2026-12-14T02:00:00.000Z, folded into this one)");
    EXPECT_EQ(lines[4], "2026-12-14T02:00:49.900Z info kv: ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default"
                        " (the last of 499 more lines like it since 2026-12-14T02:00:00.000Z, folded into this one)");
    EXPECT_EQ(lines[5], "2026-12-14T02:01:01.000Z info kv: the user opened a folder");

    // A burst still folded when the log closes is written with its count.
    time.now = start.addSecs(62);
    log->write("info", "kv", QStringLiteral("frame 1"));
    log->write("info", "kv", QStringLiteral("frame 2"));
    log->write("info", "kv", QStringLiteral("frame 3"));
    log.reset();
    const QByteArrayList closed = linesOf(path);
    ASSERT_EQ(closed.size(), 8);
    EXPECT_EQ(closed[6], "2026-12-14T02:01:02.000Z info kv: frame 1");
    EXPECT_EQ(closed[7], "2026-12-14T02:01:02.000Z info kv: frame 3"
                         " (the last of 2 more lines like it since 2026-12-14T02:01:02.000Z, folded into this one)");
}

// A song played with no sound card: the media engine tries its sound output again with every
// block of sound, and each try leaves the same six lines (about 30 tries a second). An hour
// of it, among lines of many shapes, leaves a log no larger than its files allow, and the
// complaints a few lines a minute.
TEST(BoundedLogFile, AnHourOfSongWithoutSoundCardStaysBounded)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    constexpr qint64 kFile = 64 * 1024;
    const QString complaints[] = {
        QStringLiteral("ALSA: pcm.c:2666 (snd_pcm_open_noupdate) Unknown PCM default"),
        QStringLiteral(R"(libVLC error: cannot open ALSA device "default": No such file or directory)"),
        QStringLiteral("libVLC error: Audio output failed"),
        QStringLiteral(R"(libVLC error: The audio device "default" could not be used:)"),
        QStringLiteral("libVLC error: module not functional"),
        QStringLiteral("libVLC error: failed to create audio output"),
    };
    {
        BoundedLogFile log({kFile, 2, 60000}, time.clock());
        ASSERT_TRUE(log.open(path));
        const QDateTime start = time.now;
        for (int i = 0; i < 30 * 3600; ++i) {
            time.now = start.addMSecs(i * 1000 / 30);
            for (const QString &complaint : complaints)
                log.write("info", "kv", complaint);
            if (i % 120 == 0) // a line of its own every four seconds
                log.write("info", "kv", QStringLiteral("a line of its own: ") + lettersOf(i));
        }
    }
    qint64 total = 0;
    int said = 0;
    for (const QString &name : QStringList{path, path + QStringLiteral(".1"), path + QStringLiteral(".2")}) {
        total += QFile(name).size();
        for (const QByteArray &line : linesOf(name))
            said += line.contains(" of its own: ") ? 0 : 1;
    }
    EXPECT_LE(total, 3 * kFile);
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".3")));
    // Each complaint a line in full and a line with its count a minute, for sixty minutes
    // (what the kept files still hold of them).
    EXPECT_GT(said, 0);
    EXPECT_LE(said, 6 * 2 * 61);
}

} // namespace
