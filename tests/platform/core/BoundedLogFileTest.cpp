// The client's log file: rotated at a size with a few files kept, every failure written at
// once, bursts of one shape beyond their first lines summed up with their count and codes once
// they go quiet, long messages cut, redacted once; on a clock of the test's own.

#include "platform/core/BoundedLogFile.h"
#include "platform/core/Redactor.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/LogFileCapture.h"
#include "tests/support/SeededProperty.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

QByteArray stampOf(const QDateTime &at)
{
    return at.toString(Qt::ISODateWithMs).toUtf8();
}

QByteArrayList linesOf(const QString &path)
{
    return kv::test::linesOfLogFile(path);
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

// A count line's parts: how many lines it stands for, the time of its first one, and its own.
struct CountLine
{
    qint64 leftOut = 0;
    QDateTime since;
    QDateTime at;
};
std::optional<CountLine> countLineOf(const QByteArray &line)
{
    static const QRegularExpression count(
        QStringLiteral(R"(^(\S+) \S+ \S+: (\d+) more lines? like ".*" left out since (\S+?)(,|$))"));
    const QRegularExpressionMatch match = count.match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return std::nullopt;
    return CountLine{match.captured(2).toLongLong(), QDateTime::fromString(match.captured(3), Qt::ISODateWithMs),
                     QDateTime::fromString(match.captured(1), Qt::ISODateWithMs)};
}

// Whether a line of the file begins a message (a message of several lines goes on in lines
// without a time).
bool stamped(const QByteArray &line)
{
    static const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"));
    return stamp.match(QString::fromUtf8(line)).hasMatch();
}

// The messages of the file, each of its lines joined.
QByteArrayList recordsOf(const QByteArrayList &lines)
{
    QByteArrayList records;
    for (const QByteArray &line : lines) {
        if (records.isEmpty() || stamped(line))
            records.append(line);
        else
            records.last() += '\n' + line;
    }
    return records;
}

// How many lines the file accounts for: those written in full and those counted.
qint64 accountedFor(const QByteArrayList &lines)
{
    qint64 all = 0;
    for (const QByteArray &line : lines)
        all += countLineOf(line) ? countLineOf(line)->leftOut : 1;
    return all;
}

// A shape reads every word with a digit, and every quoted value (a file's name, a path), as
// one; the names of an object's fields stay.
TEST(BoundedLogFile, ShapesReadEveryWordWithADigitAndEveryQuotedValueAsOne)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("no digits here"), QStringLiteral("no digits here")},
        {QStringLiteral("progress 45.5% of 1,024 bytes"), QStringLiteral("progress #.#% of #,# bytes")},
        {QStringLiteral("object 0x7f3a9c00 in SIMBOX0002"), QStringLiteral("object # in #")},
        {QStringLiteral("ALSA: pcm.c:2664 (snd_pcm_open_noupdate) Unknown PCM default"),
         QStringLiteral("ALSA: pcm.c:# (snd_pcm_open_noupdate) Unknown PCM default")},
        {QStringLiteral(u"正在连接中 3 次"), QStringLiteral(u"正在连接中 # 次")},
        {QString(), QString()},
        {QStringLiteral(R"(row：{"task_name":"holiday-abc.txt","src":"/Queue/My Trip/holiday-abc.txt","k2":"", "status":4})"),
         QStringLiteral(R"(row：{"task_name":"#","src":"#","#":"", "status":#})")},
        {QStringLiteral(R"(could not open "/home/ann/notes.txt": read-only, "a \"quoted\" name", 5" screen)"),
         QStringLiteral(R"(could not open "#": read-only, "#", #" screen)")},
        {QStringLiteral("heartbeat, answered \"korvi\""), QStringLiteral("heartbeat, answered \"#\"")},
        // A quote the line does not close is no value.
        {QStringLiteral("token = \"abc\n\"def\""), QStringLiteral("token = \"abc\n\"#\"")},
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

// Lines of one shape that come fewer than a burst's first lines are written each in full and at
// once, failures or not, whether they come close together or a while apart.
TEST(BoundedLogFile, LinesOfOneShapeBelowABurstAreAllWritten)
{
    struct Case
    {
        const char *name;
        QByteArray level;
        QStringList lines;
    };
    const QStringList downloads = {QStringLiteral("download IMG_0001.jpg failed: 10317"),
                                   QStringLiteral("download IMG_0002.jpg failed: 10314"),
                                   QStringLiteral("download IMG_0003.jpg failed: 10322")};
    const QStringList accounts = {
        QStringLiteral("simulated world: the box on port 41235 closed a connection from user id 65534; it serves only user id 0"),
        QStringLiteral("simulated world: the box on port 41235 closed a connection from user id 1001; it serves only user id 0"),
        QStringLiteral("simulated world: the box on port 41235 closed a connection from user id 1002; it serves only user id 0")};
    const Case cases[] = {
        {"failed downloads", "warning", downloads},
        {"downloads as details", "info", downloads},
        {"refused accounts", "warning", accounts},
    };
    for (const Case &c : cases) {
        for (const qint64 apartMs : {10, 20000}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(apartMs) + " ms apart");
            QTemporaryDir folder;
            ASSERT_TRUE(folder.isValid());
            const QString path = folder.filePath(QStringLiteral("kvclient.log"));
            HandClock time;
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            ASSERT_TRUE(log.open(path));
            QByteArrayList expected;
            for (const QString &line : c.lines) {
                log.write(c.level, "kv", line);
                expected += stampOf(time.now) + ' ' + c.level + " kv: " + line.toUtf8();
                // In the file at once, not held for what may follow.
                EXPECT_EQ(linesOf(path).join('\n').toStdString(), expected.join('\n').toStdString());
                time.now = time.now.addMSecs(apartMs);
            }
        }
    }
}

// A failure reaches the file at once whatever came before it: the lines of its shape in a
// burst before it and after it, a flood of one failure repeated word for word (which is
// counted, with its codes, once it goes quiet).
TEST(BoundedLogFile, AFailureIsWrittenAtOnceWhateverCameBeforeIt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
    ASSERT_TRUE(log.open(path));
    const QString repeated = QStringLiteral("download IMG_0001.jpg failed: 10317");
    const QString users = QStringLiteral("download IMG_0002.jpg failed: 10322");
    const auto step = [&] { time.now = time.now.addMSecs(100); };
    for (int i = 0; i < 8; ++i) {
        log.write("info", "kv", QStringLiteral("download IMG_%1.jpg at %2%").arg(i).arg(i * 10));
        log.write("warning", "kv", repeated);
        step();
    }
    log.write("warning", "kv", users);
    ASSERT_FALSE(linesOf(path).isEmpty());
    EXPECT_EQ(linesOf(path).last().toStdString(), QByteArray(stampOf(time.now) + " warning kv: " + users.toUtf8()).toStdString());
    step();
    for (int i = 0; i < 3; ++i) {
        log.write("warning", "kv", repeated);
        log.write("info", "kv", QStringLiteral("download IMG_%1.jpg at %2%").arg(i + 8).arg(i));
        step();
    }
    time.now = time.now.addSecs(2);
    log.tick();

    const auto at = [](int ms) { return stampOf(QDateTime(QDate(2026, 12, 14), QTime(2, 0), Qt::UTC).addMSecs(ms)); };
    const QByteArrayList lines = linesOf(path);
    EXPECT_EQ(lines.count(at(800) + " warning kv: " + users.toUtf8()), 1) << lines.join('\n').constData();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(repeated.toUtf8()); }), 5);
    EXPECT_TRUE(lines.contains(at(3200) + " warning kv: 6 more lines like \"download IMG_#.jpg failed: #\" left out since "
                               + at(500) + ", carrying 0001, 10317"))
        << lines.join('\n').constData();
    EXPECT_TRUE(lines.contains(at(3200) + " info kv: 6 more lines like \"download IMG_#.jpg at #%\" left out since " + at(500)
                               + ", carrying 5, 50, 6, 60, 7, 70, 8, 0, 9, 1, 10, 2"))
        << lines.join('\n').constData();
}

// The first lines of a burst are written in full; the rest are counted, and once the shape
// has been quiet for a moment one line says how many were left out and which codes they
// carried, stamped when it is written: the file stays in time order. A burst that never goes
// quiet says its count once a fold period.
TEST(BoundedLogFile, ABurstIsSummedUpOnceItGoesQuietInTimeOrder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    auto log = std::make_unique<BoundedLogFile>(BoundedLogFile::Limits{5 << 20, 3, 60000, 5, 1000}, time.clock());
    ASSERT_TRUE(log->open(path));
    const QDateTime start = time.now;
    const auto frame = [](int i) {
        return QStringLiteral(R"(WebSocket didReceiveMessage：{"data":{"id":7,"progress":%1,"token":"t-%2"}})").arg(i).arg(i);
    };
    for (int i = 0; i < 12; ++i) {
        time.now = start.addMSecs(10 * i);
        log->write("info", "kv", frame(i));
    }
    EXPECT_EQ(linesOf(path).size(), 5);
    // Not quiet yet.
    time.now = start.addMSecs(110 + 999);
    log->tick();
    EXPECT_EQ(linesOf(path).size(), 5);
    time.now = start.addMSecs(110 + 1000);
    log->tick();
    QByteArrayList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').constData();
    EXPECT_EQ(lines[0], R"(2026-12-14T02:00:00.000Z info kv: WebSocket didReceiveMessage：{"data":{"id":7,"progress":0,"token":"***"}})");
    EXPECT_EQ(lines[4], R"(2026-12-14T02:00:00.040Z info kv: WebSocket didReceiveMessage：{"data":{"id":7,"progress":4,"token":"***"}})");
    // The count is redacted like any line: the tokens' numbers are no codes of it.
    EXPECT_EQ(lines[5], R"(2026-12-14T02:00:01.110Z info kv: 7 more lines like "WebSocket didReceiveMessage：{"data":{"id":#,"progress":#,"token":"#"}}" left out since 2026-12-14T02:00:00.050Z, carrying 7, 5, 6, 8, 9, 10, 11)");

    // Quiet ends a burst; the next begins with its first lines in full again.
    time.now = start.addSecs(5);
    log->write("info", "kv", frame(100));
    EXPECT_EQ(linesOf(path).size(), 7);

    // Without the timer, the next line finds the count due and writes it first, at its own time.
    for (int i = 0; i < 10; ++i)
        log->write("info", "kv", frame(101 + i));
    time.now = start.addSecs(7);
    log->write("info", "kv", QStringLiteral("the user opened a folder"));
    lines = linesOf(path);
    ASSERT_EQ(lines.size(), 7 + 4 + 2) << lines.join('\n').constData();
    EXPECT_TRUE(lines[11].startsWith("2026-12-14T02:00:07.000Z info kv: 6 more lines like ")) << lines[11].constData();
    EXPECT_EQ(lines[12], "2026-12-14T02:00:07.000Z info kv: the user opened a folder");

    // Ten frames a second for three minutes: a count once a minute, all in time order.
    const QDateTime flood = start.addSecs(10);
    for (int i = 0; i < 1800; ++i) {
        time.now = flood.addMSecs(100 * i);
        log->write("info", "kv", frame(1000 + i));
    }
    lines = linesOf(path);
    EXPECT_EQ(lines.size(), 13 + 5 + 2) << lines.join('\n').constData();
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                               [](const QByteArray &a, const QByteArray &b) { return a.left(24) < b.left(24); }));

    // A burst still counting when the log closes says its count.
    log.reset();
    lines = linesOf(path);
    ASSERT_EQ(lines.size(), 21);
    EXPECT_TRUE(lines.last().contains(" more lines like ")) << lines.last().constData();
    EXPECT_TRUE(lines.last().endsWith(" and others")) << lines.last().constData();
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

// A crash (the process ends with _exit: nothing of it runs after) loses no line that was
// written, a failure after lines of its shape included; while the process runs, the log's own
// timer writes the count of a burst once it is quiet, with no further line to bring it.
TEST(BoundedLogFile, ACrashLosesNoLineThatWasWritten)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    // Every text is made before the child exists; it only writes them.
    QStringList uploads;
    for (int i = 0; i < 8; ++i)
        uploads << QStringLiteral("upload IMG_000") + QString::number(i) + QStringLiteral(".jpg at ") + QString::number(i * 10) + u'%';
    const QString failure = QStringLiteral("download IMG_0001.jpg failed: 10317");
    const QString users = QStringLiteral("download IMG_0002.jpg failed: 10322");
    const QString lastLine = QStringLiteral("upload IMG_0008.jpg at 100%");
    // Two failures of the uploads' own shape, told apart only by their code, in the midst of
    // the burst.
    const QStringList sameShape{QStringLiteral("upload IMG_0004.jpg at 10317%"), QStringLiteral("upload IMG_0004.jpg at 10322%")};

    const int code = kv::test::codeOfChildEndingWithExit([&] {
        auto *log = new BoundedLogFile(BoundedLogFile::Limits{});
        if (!log->open(path))
            return 10;
        for (int i = 0; i < uploads.size(); ++i) {
            log->write("info", "kv", uploads[i]);
            if (i == 4 || i == 5)
                log->write("warning", "kv", sameShape[i - 4]);
        }
        log->write("warning", "kv", failure);
        log->write("warning", "kv", users);
        QDeadlineTimer guard(20000);
        while (!linesOf(path).join('\n').contains(" more lines like ")) {
            if (guard.hasExpired())
                break;
            ::usleep(20000);
        }
        log->write("info", "kv", lastLine);
        return guard.hasExpired() ? 11 : 3;
    });
    ASSERT_NE(code, -1) << "the child did not end";
    EXPECT_EQ(code, 3) << "11: the count of the burst was never written";

    const QByteArrayList lines = linesOf(path);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(QByteArray(": " + lastLine.toUtf8()))) << lines.join('\n').constData();
    for (const QString &failed : {failure, users, sameShape[0], sameShape[1]}) {
        const QByteArray said = " warning kv: " + failed.toUtf8();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(said); }), 1)
            << lines.join('\n').constData();
    }
    // Each upload is in the file, in full or in a count (the two failures among them in full).
    int uploadsSeen = 0;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch count = QRegularExpression(QStringLiteral(R"(: (\d+) more lines? like "upload IMG_#\.jpg at #%")"))
                                                  .match(QString::fromUtf8(line));
        if (count.hasMatch())
            uploadsSeen += count.captured(1).toInt();
        else if (line.contains(": upload IMG_"))
            ++uploadsSeen;
    }
    EXPECT_EQ(uploadsSeen, 11) << lines.join('\n').constData();
}

// A burst that never goes quiet says its count every two seconds: a crash in the middle of
// it (the process ends with _exit) loses no more than its last two seconds. Its lines come
// ten a second on the log's clock, which is ticked as the log's own timer would.
TEST(BoundedLogFile, ACrashLosesAtMostTheLastTwoSecondsOfABurst)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    constexpr int kLines = 50;
    constexpr qint64 kApartMs = 100;
    QStringList frames;
    for (int i = 0; i < kLines; ++i)
        frames << QStringLiteral(R"(WebSocket didReceiveMessage：{"data":{"id":7,"progress":%1}})").arg(i);
    HandClock time;
    const QDateTime start = time.now;

    const int code = kv::test::codeOfChildEndingWithExit([&] {
        auto *log = new BoundedLogFile(BoundedLogFile::Limits{}, time.clock());
        if (!log->open(path))
            return 10;
        for (int i = 0; i < kLines; ++i) {
            time.now = start.addMSecs(kApartMs * i);
            log->write("info", "kv", frames[i]);
            log->tick();
        }
        return 3;
    });
    ASSERT_EQ(code, 3);

    const QByteArrayList lines = linesOf(path);
    ASSERT_GE(lines.size(), 5) << lines.join('\n').constData();
    // Every line of the burst more than two seconds older than the crash is in the file, in
    // full or counted.
    const qint64 lost = kLines - accountedFor(lines);
    EXPECT_GE(lost, 0);
    EXPECT_LE(lost, 2000 / kApartMs) << lines.join('\n').constData();
}

// A flood that never stops leaves the log at most thirty lines in any minute and loses nothing:
// of one shape, its first five lines and then a count every two seconds, a count waiting for
// room where the minute is full; of many accounts' refusals, which the world says at most once
// a minute for each, never more than a line a minute for each account, whether their texts
// repeat word for word or not. A count that waits is said within a minute of its due time.
TEST(BoundedLogFile, AFloodThatNeverStopsStaysWithinThirtyLinesAMinute)
{
    struct Case
    {
        const char *name;
        QByteArray level;
        int perMinute;
        std::function<QString(int i)> text;
        qint64 mostLines;
    };
    constexpr int kMinutes = 3;
    constexpr int kAccounts = 100;
    const auto refusal = [](int account, int unsaid) {
        return QStringLiteral("simulated world: the box on port 41235 closed a connection from user id %1; it serves "
                              "only user id 1000 (%2 more of its connections were closed since the last such line)")
            .arg(2000 + account)
            .arg(unsaid);
    };
    const Case cases[] = {
        {"one shape ten times a second", "info", 600,
         [](int i) { return QStringLiteral(R"(WebSocket didReceiveMessage：{"data":{"id":7,"progress":%1}})").arg(i); },
         30 * kMinutes + 1},
        {"accounts repeating their refusals", "warning", kAccounts,
         [&](int i) { return refusal(i % kAccounts, 40); }, kAccounts * kMinutes},
        {"accounts with new counts", "warning", kAccounts,
         [&](int i) { return refusal(i % kAccounts, 40 + i / kAccounts); }, kAccounts * kMinutes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("kvclient.log"));
        HandClock time;
        const QDateTime start = time.now;
        const int count = c.perMinute * kMinutes;
        {
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            ASSERT_TRUE(log.open(path));
            for (int i = 0; i < count; ++i) {
                time.now = start.addMSecs(qint64(i) * 60000 / c.perMinute);
                log.write(c.level, "kv", c.text(i));
                log.tick();
            }
        }
        const QByteArrayList lines = linesOf(path);
        EXPECT_LE(lines.size(), c.mostLines);
        // Nothing is lost once the log has closed.
        EXPECT_EQ(accountedFor(lines), count);
        // The clock is ticked with each line: a count is due two seconds on (or, for a
        // slower pace, twenty of its gaps on), said by the first tick after, or once the
        // minute has room for it.
        const qint64 gap = 60000 / c.perMinute;
        const qint64 due = std::max<qint64>(2000, std::min(BoundedLogFile::kLinesPerCount * gap, BoundedLogFile::kLongestHoldMs));
        QHash<qint64, int> perMinute;
        // The count said as the log closes aside.
        for (const QByteArray &line : lines.first(lines.size() - 1)) {
            const QDateTime at = QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs);
            ++perMinute[start.secsTo(at) / 60];
            if (const std::optional<CountLine> counted = countLineOf(line)) {
                EXPECT_LE(counted->since.msecsTo(counted->at), due + 60000 + gap) << line.constData();
            }
        }
        for (auto minute = perMinute.cbegin(); minute != perMinute.cend(); ++minute)
            EXPECT_LE(minute.value(), 30) << "minute " << minute.key();
    }
}

// Of many distinct failures of one shape that come round again and again in one burst, each
// is written in full at most once, as many as the minute has room for (all of a few), and the
// rest, and every repeat, counted. A burst remembers the failures it saw last: one that keeps
// coming back among a stream of others is never written twice.
TEST(BoundedLogFile, ManyDistinctFailuresInABurstAreEachWrittenAtMostOnce)
{
    const auto failure = [](int n) { return QStringLiteral("download IMG_%1.jpg failed: 10322").arg(n, 4, 10, QChar(u'0')); };
    for (const int distinct : {10, 100, 250}) {
        SCOPED_TRACE(distinct);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("kvclient.log"));
        HandClock time;
        constexpr int kRounds = 20;
        {
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            ASSERT_TRUE(log.open(path));
            for (int round = 0; round < kRounds; ++round) {
                for (int n = 0; n < distinct; ++n) {
                    log.write("warning", "kv", failure(n));
                    time.now = time.now.addMSecs(1);
                }
            }
        }
        const QByteArrayList lines = linesOf(path);
        int inFull = 0;
        for (int n = 0; n < distinct; ++n) {
            const QByteArray said = " warning kv: " + failure(n).toUtf8();
            const auto times = std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(said); });
            ASSERT_LE(times, 1) << said.constData();
            inFull += int(times);
        }
        EXPECT_EQ(inFull, std::min(distinct, int(BoundedLogFile::Limits{}.linesPerMinute)));
        EXPECT_EQ(accountedFor(lines), distinct * kRounds);
        // Besides them only a count every two seconds of the burst, and the one at the close.
        EXPECT_LE(lines.size(), inFull + distinct * kRounds / 2000 + 1);
    }

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
    ASSERT_TRUE(log.open(path));
    const QString again = QStringLiteral("download IMG_0001.jpg failed: 10320");
    for (int n = 0; n < 4 * int(BoundedLogFile::kMostFailures); ++n) {
        if (n % 10 == 0)
            log.write("warning", "kv", again);
        log.write("warning", "kv", failure(1000 + n));
        time.now = time.now.addMSecs(250);
        log.tick();
    }
    const QByteArrayList lines = linesOf(path);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(again.toUtf8()); }), 1);
}

// A minute already full of other lines (a sign-in's first lines of forty shapes, a burst of
// one shape ten times a second, warnings of other shapes) keeps room for the failures of a
// burst that come after them: its first line and ten more distinct failures are written in
// full, the rest counted, and a later line of any other burst finds no room the failures left.
TEST(BoundedLogFile, AFullMinuteKeepsRoomForItsFirstFailures)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    const QDateTime start = time.now;
    const qint64 kept = BoundedLogFile::Limits{}.failureLinesPerMinute;
    constexpr int kFailures = 14;
    {
        BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
        ASSERT_TRUE(log.open(path));
        for (int shape = 0; shape < 40; ++shape)
            log.write(shape % 4 ? "info" : "warning", "kv", QStringLiteral("sign-in step %1 done").arg(lettersOf(shape)));
        for (int i = 0; i < 100; ++i) {
            log.write("info", "kv", QStringLiteral("progress %1").arg(i));
            time.now = time.now.addMSecs(100);
            log.tick();
        }
        for (int n = 0; n < kFailures; ++n) {
            log.write("warning", "kv", QStringLiteral("download IMG_%1.jpg failed: 10322").arg(4000 + n));
            log.write("info", "kv", QStringLiteral("progress %1").arg(1000 + n));
            time.now = time.now.addMSecs(100);
            log.tick();
        }
    }
    const QByteArrayList lines = linesOf(path);
    const auto failuresInFull = std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.contains(" warning kv: download IMG_");
    });
    EXPECT_EQ(failuresInFull, 1 + kept) << lines.join('\n').constData();
    // Within the minute: the first lines of the shapes, then thirty at most.
    const auto inTheMinute = std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) {
        return start.msecsTo(QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs)) < 60000;
    });
    EXPECT_LE(inTheMinute, 40 + BoundedLogFile::Limits{}.linesPerMinute) << lines.join('\n').constData();
    // The failures left out are counted with their code once the log closes.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) {
        const QByteArray count = " warning kv: " + QByteArray::number(kFailures - 1 - kept) + " more lines like \"download IMG_#.jpg failed: #\"";
        return line.contains(count);
    })) << lines.join('\n').constData();
    EXPECT_EQ(accountedFor(lines), 40 + 100 + 2 * kFailures);
}

// A message of megabytes is cut to its first few kilobytes with the count of what was left out,
// and a secret the cut runs through shows no part of itself.
TEST(BoundedLogFile, ALongMessageIsCutWithTheCountOfTheRest)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
    ASSERT_TRUE(log.open(path));
    const QString head = QStringLiteral(R"(WebSocket didReceiveMessage：{"data":")");
    const QString tokenAt = QStringLiteral(R"(","token":")");
    const qsizetype most = BoundedLogFile::kMostMessageChars;
    // The cut falls in the middle of the token.
    const QString message = head + QString(most - head.size() - tokenAt.size() - 4, u'a') + tokenAt
                            + QStringLiteral("Zq9Xw7VbZq9Xw7Vb") + QString(4 * 1024 * 1024, u'b') + QStringLiteral(R"("}})");
    log.write("info", "kv", message);
    const QByteArrayList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1);
    const QString line = QString::fromUtf8(lines.first());
    EXPECT_LE(line.size(), most + 100);
    EXPECT_TRUE(line.endsWith(QStringLiteral("\"***\u2026 [%1 more characters]").arg(message.size() - most))) << line.right(80).toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("Zq"))) << line.right(80).toStdString();
    EXPECT_TRUE(line.startsWith(QStringLiteral("2026-12-14T02:00:00.000Z info kv: ") + head + QStringLiteral("aaaa")));
}

// The file is the user's alone from the moment it is made, at every rotation, and so are the
// folders made for it, whatever the process's umask lets through; a file an earlier version
// left open to others is closed to them.
TEST(BoundedLogFile, TheFileAndItsFoldersAreTheUsersAlone)
{
    struct OpenUmask
    {
        mode_t before = ::umask(0);
        ~OpenUmask() { ::umask(before); }
    };
    const auto modeOf = [](const QString &name) {
        struct stat status {};
        return ::stat(QFile::encodeName(name).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("state/kvclient/kvclient.log"));
    HandClock time;
    {
        OpenUmask open;
        BoundedLogFile log({400, 2, 0}, time.clock());
        ASSERT_TRUE(log.open(path));
        for (int i = 0; i < 40; ++i)
            log.write("info", "kv", QStringLiteral("line %1 of the test").arg(i));
    }
    EXPECT_EQ(modeOf(folder.filePath(QStringLiteral("state"))), 0700);
    EXPECT_EQ(modeOf(folder.filePath(QStringLiteral("state/kvclient"))), 0700);
    for (const QString &name : QStringList{path, path + QStringLiteral(".1"), path + QStringLiteral(".2")})
        EXPECT_EQ(modeOf(name), 0600) << name.toStdString();

    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    BoundedLogFile again({400, 2, 0}, time.clock());
    ASSERT_TRUE(again.open(path));
    EXPECT_EQ(modeOf(path), 0600);
}

// Each message is cut and redacted once, on the writing thread, with the log free: another
// thread's line goes in while a message is being redacted. A text redacted already (the
// system log's) is not redacted again.
TEST(BoundedLogFile, RedactsEachMessageOnceWithTheLogFree)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    std::atomic<int> calls{0};
    std::atomic<bool> otherWrote{false};
    BoundedLogFile *self = nullptr;
    BoundedLogFile log({5 << 20, 3, 0}, time.clock(), [&](const QString &message) {
        ++calls;
        if (message.startsWith(QStringLiteral("big"))) {
            auto other = std::async(std::launch::async, [&] { self->write("info", "kv", QStringLiteral("another thread's line")); });
            otherWrote = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        }
        return kv::Redactor::redactCut(message, BoundedLogFile::kMostMessageChars);
    });
    self = &log;
    ASSERT_TRUE(log.open(path));
    log.write("info", "kv", QStringLiteral("big token=Zq9Xw7Vb; ") + QString(4 * 1024 * 1024, u'c'));
    EXPECT_TRUE(otherWrote.load());
    EXPECT_EQ(calls.load(), 2);
    log.writeRedacted("info", "kv", QStringLiteral("a line of the system log, token=***"));
    EXPECT_EQ(calls.load(), 2);

    const QByteArrayList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(": another thread's line"));
    EXPECT_TRUE(lines[1].contains(": big token=***; ccc")) << lines[1].left(80).constData();
    EXPECT_TRUE(lines[1].endsWith(" more characters]"));
    EXPECT_TRUE(lines[2].endsWith(": a line of the system log, token=***"));
}

// A line that repeats at a steady pace is folded whatever the pace: a timer's line a little
// over a second apart (a second is no bound of a burst), one every five seconds, a failure
// repeated word for word, a cluster of lines every second. An hour of each leaves its first
// lines and a count at least every minute, never more than thirty lines in any minute, and
// nothing unaccounted for; after a long silence the line is written in full again.
TEST(BoundedLogFile, ALineRepeatingAtAnySteadyPaceStaysBoundedForAnHour)
{
    struct Case
    {
        const char *name;
        QByteArray level;
        std::function<qint64(int i)> gapMs;
        QString text;
        qint64 mostLines;
    };
    const Case cases[] = {
        // A one-second timer ticks 1.001 to 1.012 s apart.
        {"a timer a second", "info", [](int i) { return 1001 + (i * 7) % 12; }, QStringLiteral("Unknown device"), 200},
        {"every five seconds", "info", [](int) { return 5000; }, QStringLiteral("Cannot find default output device!"), 70},
        {"a failure every 1.01 s", "warning", [](int) { return 1010; },
         QStringLiteral("No volume returned for device 0x2a"), 200},
        {"ten a second", "info", [](int) { return 100; }, QStringLiteral("progress of task 7"), 5 + 30 * 60 + 1},
        // A transfer failing every 1.01 s: each failure brings three lines of one shape a few
        // milliseconds apart (the rows the service pushes, the page's calls), then a pause.
        {"a cluster every 1.01 s", "info", [](int i) { return i % 3 == 2 ? 1010 - 6 : 3; },
         QStringLiteral("KVJSListener_____NativeListener"), 5 + 10 * 60 + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("kvclient.log"));
        HandClock time;
        const QDateTime start = time.now;
        qint64 count = 0;
        {
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            ASSERT_TRUE(log.open(path));
            for (int i = 0; start.secsTo(time.now) < 3600; ++i) {
                log.write(c.level, "kv", c.text);
                ++count;
                time.now = time.now.addMSecs(c.gapMs(i));
                log.tick();
            }
            // After a silence far longer than its pace, the line is news again. The log's
            // own timer ticks through the silence.
            for (int second = 0; second < 120; ++second) {
                time.now = time.now.addSecs(1);
                log.tick();
            }
            const qsizetype before = linesOf(path).size();
            log.write(c.level, "kv", c.text);
            ++count;
            const QByteArrayList lines = linesOf(path);
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.last(), stampOf(time.now) + ' ' + c.level + " kv: " + c.text.toUtf8());
        }
        const QByteArrayList lines = linesOf(path);
        EXPECT_LE(lines.size(), c.mostLines) << lines.mid(0, 20).join('\n').constData();
        EXPECT_EQ(accountedFor(lines), count);
        QHash<qint64, int> perMinute;
        for (const QByteArray &line : lines) {
            const QDateTime at = QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs);
            ++perMinute[start.secsTo(at) / 60];
            if (const std::optional<CountLine> counted = countLineOf(line)) {
                EXPECT_LE(counted->since.msecsTo(counted->at), 60000 + 5000) << line.constData();
            }
        }
        // Thirty lines a minute at most, besides the burst's first lines.
        for (auto minute = perMinute.cbegin(); minute != perMinute.cend(); ++minute)
            EXPECT_LE(minute.value(), 30 + BoundedLogFile::Limits{}.burstLines) << "minute " << minute.key();
    }
}

// A transfer that fails again and again as the user presses Retry: each failure brings a turn
// of lines of several shapes a few milliseconds apart (the rows the service pushes, the page's
// calls and their answers, the failure itself repeated word for word), then a pause until the
// next press: 1.01 s on a timer, or a person's rhythm (0.9 to 1.4 s, and one press in ten after
// a pause of 2.5 to 4 s, from a fixed seed). Or hundreds of transfers failing on each Start
// all, each row naming its own file, the rows of failure each their own text, an answer of
// several lines among them. Ten minutes of it write at most thirty lines in any minute, the
// first included, all shapes together, and account for every line.
TEST(BoundedLogFile, ASteadyFailureOfManyShapesStaysWithinThirtyLinesAMinute)
{
    struct Case
    {
        const char *name;
        int shapes;
        bool person;
        int tasks;
    };
    const Case cases[] = {
        {"eight shapes at a person's rhythm", 8, true, 0},
        {"twelve shapes on a timer", 12, false, 0},
        {"twelve shapes at a person's rhythm", 12, true, 0},
        {"three hundred transfers at a person's rhythm", 4, true, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("kvclient.log"));
        HandClock time;
        const QDateTime start = time.now;
        std::mt19937 presses(20261215);
        const auto pauseMs = [&]() -> qint64 {
            if (!c.person)
                return 1010;
            if (std::uniform_int_distribution<int>(0, 9)(presses) == 0)
                return std::uniform_int_distribution<qint64>(2500, 4000)(presses);
            return std::uniform_int_distribution<qint64>(900, 1400)(presses);
        };
        const QString failure = QStringLiteral("WebSocket didReceiveMessage: {\"id\":7,\"status\":4,\"err_no\":10322}");
        const auto row = [](int task, int status) {
            return QStringLiteral(R"(WebSocket didReceiveMessage：{"data":{"id":%1,"task_name":"holiday-%2.txt","src":"/Trips/holiday-%2.txt","status":%3,"err_no":%4},"error_code":0})")
                .arg(task)
                .arg(lettersOf(task))
                .arg(status)
                .arg(status == 4 ? 10322 : 0);
        };
        const QString answer = QStringLiteral("responseDict - http://127.0.0.1:16036/middleware/transfer/v1/task?opt=start - {\n"
                                              "    task_list = (\n    );\n} - {\n    error_code = 0;\n}");
        qint64 count = 0;
        {
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            ASSERT_TRUE(log.open(path));
            while (start.secsTo(time.now) < 600) {
                const QDateTime turn = time.now;
                for (int shape = 0; shape < c.shapes; ++shape) {
                    time.now = turn.addMSecs(3 * shape);
                    if (shape == 0)
                        log.write("warning", "kv", failure);
                    else
                        log.write("info", "kv", QStringLiteral("page call %1 for task 7 took 3 ms").arg(lettersOf(shape)));
                    ++count;
                }
                if (c.tasks > 0) {
                    log.write("info", "kv", answer);
                    ++count;
                }
                for (int task = 0; task < c.tasks; ++task) {
                    time.now = turn.addMSecs(3 * c.shapes + task);
                    log.write("info", "kv", row(task, 1));
                    log.write("warning", "kv", row(task, 4));
                    count += 2;
                }
                // The log's own timer ticks through the pause.
                const QDateTime next = std::max(time.now, turn.addMSecs(pauseMs()));
                while (time.now < next) {
                    time.now = std::min(time.now.addMSecs(250), next);
                    log.tick();
                }
            }
            time.now = time.now.addSecs(120);
            log.tick();
        }
        const QByteArrayList lines = linesOf(path);
        EXPECT_EQ(accountedFor(recordsOf(lines)), count);
        EXPECT_TRUE(lines.contains(stampOf(start) + " warning kv: " + failure.toUtf8()));
        // By the lines of the file: an answer of several lines counts each.
        QHash<qint64, int> perMinute;
        QDateTime at = start;
        for (const QByteArray &line : lines) {
            if (stamped(line))
                at = QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs);
            ++perMinute[start.secsTo(at) / 60];
        }
        if (perMinute.value(0) > 30)
            ADD_FAILURE() << lines.mid(0, 80).join('\n').constData();
        // Every minute of the failure, the first with each shape's first lines, holds thirty
        // lines at most; the last may hold the counts of the end.
        for (qint64 minute = 0; minute < 10; ++minute)
            EXPECT_LE(perMinute.value(minute), 30) << "minute " << minute << " of " << lines.size() << " lines";
    }
}

// A mass failure: tens of thousands of transfers failing one after another, each row its own
// text, after the run's first lines. The burst writes its first failures in full, as many as
// the minute has room for, and counts the rest with their codes, so the log keeps its start and
// stays a fraction of its size; the same holds for a few hundred distinct failures that come
// round again and again.
TEST(BoundedLogFile, AMassFailureKeepsTheLogsStartAndCountsTheRest)
{
    const auto row = [](int id, int code) {
        return QStringLiteral(R"(WebSocket didReceiveMessage：{"error_code":0,"data":{"id":%1,"task_name":"IMG_%1.jpg","src":"/home/ann/Pictures/IMG_%1.jpg","des":"/Photos","status":4,"err_no":%2,"type":1,"completed_size":0,"total_size":2483711}})")
            .arg(id)
            .arg(code);
    };
    struct Case
    {
        const char *name;
        int rows;
        std::function<QString(int i)> text;
    };
    const Case cases[] = {
        {"42,609 uploads failing at sign-in", 42609, [&](int i) { return row(100000 + i, i % 50 == 0 ? 10320 : 10330); }},
        {"257 failures coming round twenty times", 257 * 20, [&](int i) { return row(100000 + i % 257, 10330); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("kvclient.log"));
        HandClock time;
        constexpr qint64 kFile = 1 << 20;
        {
            BoundedLogFile log({kFile, 3}, time.clock());
            ASSERT_TRUE(log.open(path));
            log.write("info", "kv", QStringLiteral("kvclient starts, version 4.1"));
            log.write("info", "kv", QStringLiteral("the user signs in"));
            for (int i = 0; i < c.rows; ++i) {
                log.write("warning", "kv", c.text(i));
                if (i % 20 == 0)
                    time.now = time.now.addMSecs(1);
                if (i % 1000 == 0)
                    log.tick();
            }
        }
        EXPECT_FALSE(QFile::exists(path + QStringLiteral(".1"))) << "the log was moved aside";
        const QByteArrayList lines = linesOf(path);
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[0].endsWith(" info kv: kvclient starts, version 4.1")) << lines[0].constData();
        EXPECT_TRUE(lines[1].endsWith(" info kv: the user signs in"));
        const qsizetype inFull = std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) {
            return line.contains(" warning kv: WebSocket didReceiveMessage");
        });
        // As many as the minute has room for besides the two lines before them.
        EXPECT_EQ(inFull, BoundedLogFile::Limits{}.linesPerMinute - 2);
        EXPECT_LE(lines.size(), BoundedLogFile::Limits{}.linesPerMinute + 1) << lines.size();
        EXPECT_EQ(accountedFor(lines), c.rows + 2);
        // The counts carry the failures' code.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QByteArray &line) {
            return countLineOf(line) && line.contains("10330");
        }));
    }
}

// The last words of a process that ends with _exit, its destructors never run: what the log
// still counted (two failures past the minute's share, told apart only by their code, whose
// count waits for room for a minute) and the lines held to be said later reach the file. And
// a thread stuck while it holds the log does not hold them up: they give up within their wait,
// and the log takes them once the thread lets go.
TEST(BoundedLogFile, TheLastWordsWriteWhatIsHeldAndWaitForNoStuckThread)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    HandClock time;
    const qint64 kept = BoundedLogFile::Limits{}.failureLinesPerMinute;
    const QString held = QStringLiteral("2 more transfers failed, counted rather than written one by one: 1 upload with 10320, "
                                        "1 upload with 10322");
    const int code = kv::test::codeOfChildEndingWithExit([&] {
        auto *log = new BoundedLogFile(BoundedLogFile::Limits{}, time.clock());
        if (!log->open(path))
            return 10;
        // The minute full, and its failures' share taken.
        for (int shape = 0; shape < 30; ++shape)
            log->write("info", "kv", QStringLiteral("sign-in step %1 done").arg(lettersOf(shape)));
        for (qint64 n = 0; n <= kept; ++n)
            log->write("warning", "kv", QStringLiteral("download IMG_%1.jpg failed: 10322").arg(4000 + n));
        log->write("warning", "kv", QStringLiteral("download IMG_5000.jpg failed: 10320"));
        log->write("warning", "kv", QStringLiteral("download IMG_5000.jpg failed: 10322"));
        // Gone quiet: the count is due, and waits for room.
        time.now = time.now.addSecs(5);
        log->tick();
        return log->flushFoldedWithin(std::chrono::seconds(1), "warning", "kv", {held}) ? 3 : 11;
    });
    ASSERT_EQ(code, 3) << "11: the log was held";
    const QByteArrayList lines = linesOf(path);
    const auto counted = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.contains(" warning kv: 2 more lines like \"download IMG_#.jpg failed: #\"");
    });
    ASSERT_NE(counted, lines.end()) << lines.join('\n').constData();
    EXPECT_TRUE(counted->contains("10320") && counted->contains("10322")) << counted->constData();
    EXPECT_TRUE(lines.last().endsWith(QByteArray(" warning kv: " + held.toUtf8()))) << lines.join('\n').constData();
    EXPECT_EQ(accountedFor(lines), 30 + 1 + kept + 2 + 1);

    // A thread stuck in the log: its clock, read under the log's lock, answers once let go.
    std::atomic<int> clockState{0}; // 1: the next reading sticks; 2: stuck
    std::promise<void> letGo;
    const std::shared_future<void> released = letGo.get_future().share();
    const QString again = folder.filePath(QStringLiteral("again.log"));
    BoundedLogFile log(BoundedLogFile::Limits{}, [&] {
        int armed = 1;
        if (clockState.compare_exchange_strong(armed, 2))
            released.wait();
        return time.now;
    });
    ASSERT_TRUE(log.open(again));
    log.write("info", "kv", QStringLiteral("a line before"));
    clockState = 1;
    std::thread stuck([&] { log.write("info", "kv", QStringLiteral("the stuck thread's line")); });
    for (QDeadlineTimer guard(20000); clockState.load() != 2 && !guard.hasExpired();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(clockState.load(), 2);
    auto lastWords = std::async(std::launch::async, [&] {
        return log.flushFoldedWithin(std::chrono::milliseconds(100), "warning", "kv", {held});
    });
    // A hang guard only: the words give up after their wait, long before it.
    const bool ended = lastWords.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    letGo.set_value();
    stuck.join();
    ASSERT_TRUE(ended) << "the last words waited for the stuck thread";
    EXPECT_FALSE(lastWords.get()) << "the log was held, yet the words were said";
    EXPECT_TRUE(log.flushFoldedWithin(std::chrono::seconds(1), "warning", "kv", {held}));
    const QByteArray written = linesOf(again).join('\n');
    EXPECT_TRUE(written.contains("the stuck thread's line") && written.endsWith(held.toUtf8())) << written.constData();
}

// The log's own timer, as its thread drives it: it sleeps for nextTick() and ticks, or until the
// next line comes. Returns how many times it woke.
struct TimerDrivenLog
{
    HandClock time;
    std::unique_ptr<BoundedLogFile> log;
    qint64 wakes = 0;

    explicit TimerDrivenLog(const QString &path)
        : log(std::make_unique<BoundedLogFile>(BoundedLogFile::Limits{}, time.clock()))
    {
        EXPECT_TRUE(log->open(path));
    }
    // Moves the clock to `until`, ticking at every moment the log names.
    void runUntil(const QDateTime &until)
    {
        for (;;) {
            const std::optional<std::chrono::milliseconds> due = log->nextTick();
            if (!due || time.now.addMSecs(std::max<qint64>(due->count(), 1)) > until)
                break;
            time.now = time.now.addMSecs(std::max<qint64>(due->count(), 1));
            log->tick();
            ++wakes;
        }
        time.now = until;
    }
    // The transfer service's heartbeat heard `beats` times, ten seconds apart (and up to
    // `jitterMs` more, beat by beat), then `quietSeconds` of nothing; the lines written.
    qint64 heartbeats(int beats, int jitterMs, int quietSeconds)
    {
        for (int beat = 0; beat < beats; ++beat) {
            log->write("info", "kv", QStringLiteral("WebSocket: the transfer service's heartbeat, answered \"korvi\""));
            runUntil(time.now.addMSecs(10000 + beat % (jitterMs + 1)));
        }
        runUntil(time.now.addSecs(quietSeconds));
        return beats;
    }
};

// An idle client hears the transfer service's heartbeat every ten seconds and writes a line of
// it: a slow burst whose count is held up to a minute, all the time. The log's timer wakes when
// a count is due, a few times a minute at most, not a few times a second for as long as any count
// is held; and what it writes is every line accounted for, a count at least every minute.
TEST(BoundedLogFile, ItsTimerWakesOnlyWhenACountIsDue)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    qint64 lines = 0;
    qint64 wakes = 0;
    {
        TimerDrivenLog driven(path);
        const QDateTime start = driven.time.now;
        lines += driven.heartbeats(60, 2, 180);
        wakes = driven.wakes;
        EXPECT_EQ(driven.log->nextTick(), std::nullopt) << "nothing is held once the heartbeat stopped";
        EXPECT_LE(start.secsTo(driven.time.now), 60 * 10 + 180 + 1);
    }
    // Ten minutes of heartbeats, three of silence: a count a minute and the burst's end.
    EXPECT_LE(wakes, 2 * 13) << "a timer ticking a few times a second wakes about " << 4 * 60 * 13;
    const QByteArrayList written = linesOf(path);
    EXPECT_EQ(accountedFor(written), lines);
    for (const QByteArray &line : written) {
        if (const std::optional<CountLine> counted = countLineOf(line)) {
            EXPECT_LE(counted->since.msecsTo(counted->at), BoundedLogFile::kLongestHoldMs) << line.constData();
        }
    }
}

// A client starting writes a few lines of many shapes at once: their counts fill the minute, and
// the last of them wait for its room, which comes only as the first lines leave the minute. The
// log's timer wakes when the room comes, not a few times a second until then, and every line is
// accounted for.
TEST(BoundedLogFile, ACountWaitingForTheMinutesRoomWakesTheTimerWhenTheRoomComes)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    qint64 lines = 0;
    qint64 wakes = 0;
    {
        TimerDrivenLog driven(path);
        for (int round = 0; round < 3; ++round) {
            for (int shape = 0; shape < 30; ++shape) {
                driven.log->write("info", "kv", QStringLiteral("starting, step ") + lettersOf(shape) + QStringLiteral(" %1").arg(round));
                ++lines;
            }
            driven.runUntil(driven.time.now.addMSecs(300));
        }
        // Three quiet minutes but for the heartbeat.
        lines += driven.heartbeats(18, 0, 180);
        wakes = driven.wakes;
        EXPECT_EQ(driven.log->nextTick(), std::nullopt);
    }
    const QByteArrayList written = linesOf(path);
    EXPECT_EQ(accountedFor(written), lines);
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const QByteArray &line) {
        return line.contains("more line") && line.contains("starting, step");
    })) << "no count of the start was written: the case holds no count waiting";
    EXPECT_LE(wakes, 40) << "a timer ticking a few times a second while a count waits wakes hundreds of times";
}

// Whatever lines come at whatever pace, a log whose timer wakes only at the moments nextTick()
// names writes the very file, to the millisecond, of one ticked every millisecond: no count is
// written later (or sooner) than the log's rules say.
TEST(BoundedLogFile, ItsTimerWakingWhenCountsAreDueWritesWhatTickingEveryMillisecondWrites)
{
    const rc::detail::TestParams params = kv::test::propertyParams(25);
    const auto property = [] {
        const int count = *rc::gen::element(4, 12, 24, 40);
        std::vector<std::pair<int, qint64>> lines; // shape and the gap after it
        for (int i = 0; i < count; ++i)
            lines.emplace_back(*rc::gen::element(0, 1, 2, 3),
                               *rc::gen::element<qint64>(0, 3, 40, 400, 1100, 2500, 10000, 45000, 70000));
        QTemporaryDir folder;
        RC_ASSERT(folder.isValid());
        const auto textOf = [](int shape, int i) {
            return shape == 3 ? QStringLiteral("transfer %1 failed with 5").arg(i)
                              : QStringLiteral("line of shape ") + lettersOf(shape) + QStringLiteral(" number %1").arg(i);
        };
        const auto levelOf = [](int shape) { return shape == 3 ? QByteArray("warning") : QByteArray("info"); };
        const QString everyMs = folder.filePath(QStringLiteral("every-ms.log"));
        const QString whenDue = folder.filePath(QStringLiteral("when-due.log"));
        {
            HandClock time;
            BoundedLogFile log(BoundedLogFile::Limits{}, time.clock());
            RC_ASSERT(log.open(everyMs));
            for (int i = 0; i < count; ++i) {
                log.write(levelOf(lines[i].first), "kv", textOf(lines[i].first, i));
                for (qint64 ms = 0; ms < lines[i].second; ++ms) {
                    time.now = time.now.addMSecs(1);
                    log.tick();
                }
            }
            for (qint64 ms = 0; ms < 130000; ++ms) {
                time.now = time.now.addMSecs(1);
                log.tick();
            }
        }
        {
            TimerDrivenLog driven(whenDue);
            for (int i = 0; i < count; ++i) {
                driven.log->write(levelOf(lines[i].first), "kv", textOf(lines[i].first, i));
                driven.runUntil(driven.time.now.addMSecs(lines[i].second));
            }
            driven.runUntil(driven.time.now.addMSecs(130000));
        }
        const QByteArrayList expected = linesOf(everyMs);
        const QByteArrayList actual = linesOf(whenDue);
        RC_LOG() << "ticked every millisecond:\n" << expected.join('\n').toStdString() << "\nwoken when due:\n"
                 << actual.join('\n').toStdString() << std::endl;
        RC_ASSERT(actual == expected);
    };
    kv::test::checkProperty("BoundedLogFile/ItsTimerWakingWhenCountsAreDue", property, params);
}

} // namespace
