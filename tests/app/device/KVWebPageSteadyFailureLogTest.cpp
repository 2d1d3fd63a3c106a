// A transfer that fails again and again at a steady pace, as a user meets it when the disk is
// full and Retry is pressed every second: the service's rows come through the real WebSocket,
// the page's calls through the real bridge, and everything lands in the client's bounded log.
// On the log's own clock, moved 1.01 s for each failure, ten minutes of it write at most 30
// lines a minute, all shapes together (each shape within its own bound of 30), the failure
// itself in full.
// Normal build only (the reason is beside KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"

#include <QRegularExpression>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>

namespace {
using kv::test::pattern;
using kv::test::WebPageRoad;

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
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();

    const QString failedPushes = QStringLiteral(
        "kvPage.socketEvents.filter(function (t) { try { var v = JSON.parse(t); "
        "return !!v && v.status === 4; } catch (e) { return false; } }).length");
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

} // namespace
