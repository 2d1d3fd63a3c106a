// A transfer that fails again and again at a steady pace, as a user meets it when the disk is
// full and Retry is pressed every second: the service's rows come through the real WebSocket,
// the page's calls through the real bridge, and everything lands in the client's bounded log.
// On the log's own clock, moved 1.01 s for each failure, ten minutes of it write at most 30
// lines a minute, all shapes together (each shape within its own bound of 30), the failure
// itself in full; and on the system's clock, three minutes of it as the running client meets
// it, at most 30 lines in any of its minutes. So do hundreds of downloads failing again on
// every Start all, each row naming its own file, from their first minute on.
// Normal build only (the reason is beside KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"

#include <QRegularExpression>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>

namespace {
using kv::test::pattern;
using kv::test::WebPageRoad;

// A script that has the page count the failed rows it is handed from then on, in
// window.failedPushes: the page itself keeps only its latest socket texts.
QString countFailedPushes()
{
    return QStringLiteral("(function () { var handle = window.socketTaskHandle; window.failedPushes = 0;"
                          " window.socketTaskHandle = function (text) { try { var v = JSON.parse(text);"
                          " if (!!v && v.status === 4) { window.failedPushes += 1; } } catch (e) {} return handle(text); }; })(); 0");
}

// The shape a line of the log is folded by, from its text after "<time> <level> <category>: ".
QString shapeOfLine(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(": ");
    const QByteArray head = line.mid(25, colon > 25 ? colon - 25 : 0); // level and category
    QString text = QString::fromUtf8(line.mid(colon + 2));
    // A count line stands for the shape it counts.
    static const QRegularExpression counted(QStringLiteral(R"re(^\d+ more lines? like "(.*)" left out since )re"),
                                            QRegularExpression::DotMatchesEverythingOption);
    if (const QRegularExpressionMatch match = counted.match(text); match.hasMatch())
        text = match.captured(1);
    return QString::fromUtf8(head) + u' ' + kv::BoundedLogFile::shapeOf(text);
}

// The log's records written from `began` to before `ended`, by their minute since `began`: a
// message of several lines is one record (its later lines carry no time).
struct LinesByMinute
{
    QHash<qint64, int> count;
    QHash<qint64, QByteArrayList> written;
};

LinesByMinute linesByMinute(const QByteArrayList &lines, const QDateTime &began, const QDateTime &ended)
{
    QList<std::pair<QDateTime, QByteArray>> records;
    static const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"));
    for (const QByteArray &line : lines) {
        if (records.isEmpty() || stamped.match(QString::fromUtf8(line)).hasMatch())
            records.append({QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs), line});
        else
            records.last().second += '\n' + line;
    }
    LinesByMinute byMinute;
    for (const auto &[at, line] : std::as_const(records)) {
        if (at < began || at >= ended)
            continue;
        const qint64 minute = began.msecsTo(at) / 60000;
        ++byMinute.count[minute];
        byMinute.written[minute].append(line);
    }
    return byMinute;
}

TEST_F(WebPageRoad, ASteadyFailureKeepsEveryShapeOfTheLogWithinItsBound)
{
    // The log's clock: each failure's turn begins 1.01 s after the one before, and within a
    // turn the lines keep the gaps they really have (up to a second), as the rows, the page's
    // calls and their answers come a few milliseconds apart.
    std::atomic<qint64> now{QDateTime(QDate(2026, 12, 14), QTime(3, 0), Qt::UTC).toMSecsSinceEpoch()};
    QElapsedTimer turn;
    turn.start();
    std::atomic<qint64> turnBegan{0};
    kv::test::LogFileCapture log(kv::BoundedLogFile::Limits{}, [&] {
        const qint64 within = std::clamp<qint64>(turn.elapsed() - turnBegan.load(), 0, 1000);
        return QDateTime::fromMSecsSinceEpoch(now.load() + within, Qt::UTC);
    });
    write(QStringLiteral("steady.bin"), pattern(4000, 'z'));
    // The computer's disk is full: every start of the download fails at once.
    world().peer().transfer().setFreeSpaceProbe([](const QString &) { return qint64(0); });
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    run(QStringLiteral("kvPage.ops.select(['/steady.bin'])"));
    run(countFailedPushes());
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();

    const QString failedPushes = QStringLiteral("window.failedPushes");
    const QString retryButton = QStringLiteral("document.querySelector('#tasks button.retryTask')");
    // Ten minutes of failures, one every 1.01 s, each retried from its row as a user does.
    constexpr int kFailures = 600;
    for (int failure = 1; failure <= kFailures; ++failure) {
        ASSERT_TRUE(waitForPage(failedPushes + QStringLiteral(" >= ") + QString::number(failure) + QStringLiteral(" && !!")
                                + retryButton))
            << "failure " << failure << ": " << run(failedPushes).toInt() << " failed rows pushed; the last events: "
            << run(QStringLiteral("JSON.stringify(kvPage.socketEvents.slice(-3))")).toString().toStdString();
        now += 1010;
        turnBegan = turn.elapsed();
        log.log().tick();
        if (failure < kFailures)
            run(retryButton + QStringLiteral(".click(); 0"));
    }
    world().peer().transfer().setFreeSpaceProbe(nullptr);
    // Past the failures: every count held is written.
    now += 120000;
    turnBegan = turn.elapsed();
    log.log().tick();

    // The log's records: a message of several lines goes on in the lines without a time.
    QByteArrayList lines;
    static const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"));
    for (const QByteArray &line : log.lines()) {
        if (lines.isEmpty() || stamped.match(QString::fromUtf8(line)).hasMatch())
            lines.append(line);
        else
            lines.last() += '\n' + line;
    }
    const QDateTime start = QDateTime::fromString(QString::fromUtf8(lines.value(0).left(24)), Qt::ISODateWithMs);
    QHash<QString, QHash<qint64, int>> perShapeAndMinute;
    for (const QByteArray &line : lines) {
        const qint64 minute = start.secsTo(QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs)) / 60;
        ++perShapeAndMinute[shapeOfLine(line)][minute];
    }
    // The steady minutes (after the first, before the last) hold thirty lines at most, all
    // shapes together: each shape of the failure's turn counted once for twenty of its lines.
    QHash<qint64, int> perMinute;
    for (const auto &minutes : std::as_const(perShapeAndMinute))
        for (auto minute = minutes.cbegin(); minute != minutes.cend(); ++minute)
            perMinute[minute.key()] += minute.value();
    const qint64 lastMinute = (qint64(kFailures) * 1010 / 1000) / 60;
    for (qint64 minute = 1; minute < lastMinute; ++minute)
        EXPECT_LE(perMinute.value(minute), 30) << "minute " << minute;
    // Thirty lines a minute for each shape at most, besides a burst's first lines.
    for (auto shape = perShapeAndMinute.cbegin(); shape != perShapeAndMinute.cend(); ++shape) {
        for (auto minute = shape->cbegin(); minute != shape->cend(); ++minute)
            EXPECT_LE(minute.value(), 30 + kv::BoundedLogFile::Limits{}.burstLines)
                << "minute " << minute.key() << " of " << shape.key().toStdString();
    }
    // The steady minutes hold far fewer lines than the failures they stand for: the ten
    // minutes write a fraction of one line per failure.
    EXPECT_LT(lines.size(), kFailures / 2) << lines.size() << " lines:\n" << lines.mid(0, 80).join('\n').constData();
    // The failure itself is in the log in full, with its file and code.
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
        return line.contains(" warning kv: WebSocket didReceiveMessage：") && line.contains("steady.bin")
            && line.contains("\"err_no\":10322");
    })) << lines.mid(0, 80).join('\n').constData();
    std::cout << lines.size() << " log lines for " << kFailures << " failures in " << perShapeAndMinute.size()
              << " shapes" << std::endl;
}

// The same steady failure on the system's clock, as the running client meets it: the log
// keeps the time itself and its own timer writes the counts, the transfer service and the
// page run as they do, and Retry is pressed a second after each failure, for three minutes. A
// run of its own (test_app_device_steady_log), since it takes that long.
class WebPageRoadLive : public WebPageRoad
{
};

TEST_F(WebPageRoadLive, ASteadyFailureWritesAtMostThirtyLinesAMinute)
{
    kv::test::LogFileCapture log;
    write(QStringLiteral("steady.bin"), pattern(4000, 'z'));
    world().peer().transfer().setFreeSpaceProbe([](const QString &) { return qint64(0); });
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    run(QStringLiteral("kvPage.ops.select(['/steady.bin'])"));
    run(countFailedPushes());
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const QString failedPushes = QStringLiteral("window.failedPushes");
    const QString retryButton = QStringLiteral("document.querySelector('#tasks button.retryTask')");
    const QDateTime began = QDateTime::currentDateTimeUtc();
    constexpr qint64 kSteadyMs = 3 * 60 * 1000 + 5000;
    int failures = 0;
    while (began.msecsTo(QDateTime::currentDateTimeUtc()) < kSteadyMs) {
        ++failures;
        ASSERT_TRUE(waitForPage(failedPushes + QStringLiteral(" >= ") + QString::number(failures) + QStringLiteral(" && !!")
                                + retryButton))
            << "failure " << failures;
        kv::test::waitUntil([] { return false; }, 1000); // a user's second
        run(retryButton + QStringLiteral(".click(); 0"));
    }
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    world().peer().transfer().setFreeSpaceProbe(nullptr);

    const LinesByMinute byMinute = linesByMinute(log.lines(), began, ended);
    // Every whole minute of the failure, its start's first lines and the last minute's counts
    // included, holds thirty lines at most.
    const qint64 wholeMinutes = began.msecsTo(ended) / 60000;
    ASSERT_GE(wholeMinutes, 3);
    for (qint64 minute = 0; minute < wholeMinutes; ++minute)
        EXPECT_LE(byMinute.count.value(minute), 30) << "minute " << minute << " of " << failures << " failures:\n"
                                                    << byMinute.written.value(minute).join('\n').left(20000).constData();
    // The failure itself is in the log in full, with its file and code, and then its count.
    const QByteArray all = log.lines().join('\n');
    EXPECT_TRUE(all.contains("steady.bin") && all.contains("\"err_no\":10322")) << all.left(4000).constData();
    EXPECT_TRUE(all.contains("more transfers failed, counted rather than written one by one: ")) << all.right(4000).constData();
    std::cout << failures << " failures in " << began.msecsTo(ended) / 1000.0 << " s, lines by minute:";
    for (qint64 minute = 0; minute <= wholeMinutes; ++minute)
        std::cout << ' ' << byMinute.count.value(minute);
    std::cout << std::endl;
}

} // namespace

namespace {

// A word for n made of letters only, so that file names built of it differ in shape.
QString lettersOf(int n)
{
    QString word;
    do {
        word.prepend(QChar(u'a' + n % 26));
        n /= 26;
    } while (n > 0);
    return word;
}

// Three hundred downloads into a full disk, Start all pressed a second after each round of
// failures, for two minutes on the system's clock: every minute, the first with the first
// failures in full, holds thirty lines at most, and the rest is counted by kind and code.
TEST_F(WebPageRoadLive, ManyTransfersFailingSteadilyWriteAtMostThirtyLinesAMinute)
{
    kv::BoundedLogFile::Limits limits;
    limits.maxFileBytes = qint64(1) << 30;
    kv::test::LogFileCapture log(limits);
    // A queue of downloads, half of them named in words alone (each name its own shape in the
    // log), half numbered as a camera names them.
    constexpr int kTasks = 300;
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Queue")));
    for (int i = 0; i < kTasks; ++i)
        write(QStringLiteral("Queue/") + (i % 2 ? QStringLiteral("IMG_%1.jpg").arg(4000 + i) : QStringLiteral("holiday-%1.txt").arg(lettersOf(i + 700))),
              pattern(2000 + i, 'y'));
    world().peer().transfer().setFreeSpaceProbe([](const QString &) { return qint64(0); });
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    act(QStringLiteral("kvPage.open('/Queue').then(function () { return [0, '', {}]; })"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.entries.length === %1").arg(kTasks)));
    ASSERT_EQ(run(QStringLiteral("kvPage.ops.select(kvPage.entries.map(function (e) { return e.path; }))")).toInt(), kTasks);
    run(countFailedPushes());
    const QString failedPushes = QStringLiteral("window.failedPushes");
    const QDateTime began = QDateTime::currentDateTimeUtc();
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    // Two whole minutes, the first with the failures' first rows in full.
    constexpr qint64 kSteadyMs = 2 * 60 * 1000 + 5000;
    int rounds = 0;
    while (began.msecsTo(QDateTime::currentDateTimeUtc()) < kSteadyMs) {
        ++rounds;
        ASSERT_TRUE(waitForPage(failedPushes + QStringLiteral(" >= ") + QString::number(rounds * kTasks), 120000))
            << "round " << rounds << ": " << run(failedPushes).toInt() << " failed rows pushed";
        kv::test::waitUntil([] { return false; }, 1000); // a user's second
        run(QStringLiteral("document.getElementById('taskStart').click(); 0"));
    }
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    world().peer().transfer().setFreeSpaceProbe(nullptr);

    const LinesByMinute byMinute = linesByMinute(log.lines(), began, ended);
    const qint64 wholeMinutes = began.msecsTo(ended) / 60000;
    ASSERT_GE(wholeMinutes, 2);
    for (qint64 minute = 0; minute < wholeMinutes; ++minute)
        EXPECT_LE(byMinute.count.value(minute), 30) << "minute " << minute << " of " << rounds << " rounds:\n"
                                                    << byMinute.written.value(minute).join('\n').left(20000).constData();
    const QByteArray all = log.lines().join('\n');
    EXPECT_TRUE(all.contains(" warning kv: WebSocket didReceiveMessage：") && all.contains("\"err_no\":10322"))
        << all.left(4000).constData();
    EXPECT_TRUE(all.contains("more transfers failed, counted rather than written one by one: ")) << all.right(4000).constData();
    std::cout << rounds << " rounds of " << kTasks << " failures in " << began.msecsTo(ended) / 1000.0 << " s, lines by minute:";
    for (qint64 minute = 0; minute <= wholeMinutes; ++minute)
        std::cout << ' ' << byMinute.count.value(minute);
    std::cout << std::endl;
}

} // namespace
