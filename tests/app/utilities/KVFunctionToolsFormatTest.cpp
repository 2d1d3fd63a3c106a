/*
 * Checks the text helpers of KVFunctionTools, mostly with tables of inputs and expected results:
 * sizes written and read back, durations, masked numbers, file names, stream addresses, weekdays,
 * dates and initials. A failing row is identified by the input streamed into its message. The last
 * test differs in that its result depends on shared state: it sets the current device and a
 * simulated tunnel state, reads the address built from them, and resets both at the end.
 */
#include "app/utilities/KVFunctionTools.h"

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/SimTunnelState.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The text for zero bytes is localized, so the expectation is looked up under the same key instead
// of being written out.
QString zeroText()
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("0 KB"));
}

TEST(FunctionToolsFormat, FileSizesKeepThreeSignificantDigits)
{
    // The unit is chosen from the byte count before rounding: 1048575 is one short of a megabyte
    // and stays in KB, though it rounds to 1024.00. The decimals follow the rounded value: 10239 /
    // 1024 is 9.999, which rounds to 10.00 and is written 10.0. One digit before the point leaves
    // two decimals, two leave one, three leave none; longer numbers keep two. The largest quint64
    // gives 2^64 / 2^40 = 16777216 TB.
    const struct
    {
        quint64 bytes;
        const char *text;
    } cases[] = {
        {1023, "1023bytes"},   {1024, "1.00KB"},     {1536, "1.50KB"},       {10752, "10.5KB"},
        {10239, "10.0KB"},     {126419, "123KB"},    {1048575, "1024.00KB"}, {1048576, "1.00MB"},
        {10 * 1048576 + 1048575, "11.0MB"},          {1073741824ULL * 512, "512GB"},
        {1099511627776ULL * 3 / 2, "1.50TB"},        {~0ULL, "16777216.00TB"},
    };
    EXPECT_EQ(KVFunctionTools::formattedFileSize(0), zeroText());
    // Without this the check above would also pass if both texts were empty.
    EXPECT_FALSE(zeroText().isEmpty());
    for (const auto &c : cases)
        EXPECT_EQ(KVFunctionTools::formattedFileSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

TEST(FunctionToolsFormat, SizeTextsReadBack)
{
    // Units are powers of 1024, so 123KB reads as 123 * 1024 = 125952. That is not the 126419
    // bytes that are written as 123KB above: the way back is not exact. Unreadable text gives 0,
    // which a caller cannot tell from a true size of zero.
    const struct
    {
        QString text;
        quint64 bytes;
    } cases[] = {
        {QStringLiteral("1.5KB"), 1536},
        {QStringLiteral("2MB"), 2097152},
        {QStringLiteral("1TB"), 1099511627776ULL},
        {QStringLiteral("1.5GB"), 1610612736ULL},
        {QStringLiteral("1023bytes"), 1023},
        {QStringLiteral("123KB"), 125952},
        // Not sizes: nothing, another unit, a negative or absurd number, no number at all.
        {QString(), 0},
        {QStringLiteral(""), 0},
        {QStringLiteral("12PB"), 0},
        {QStringLiteral("-5KB"), 0},
        {QStringLiteral("-5bytes"), 0},
        {QStringLiteral("1e300GB"), 0},
        {QStringLiteral("KB"), 0},
        {QStringLiteral("abcMB"), 0},
    };
    EXPECT_EQ(KVFunctionTools::antiFormatFileSize(zeroText()), 0u);
    for (const auto &c : cases)
        EXPECT_EQ(KVFunctionTools::antiFormatFileSize(c.text), c.bytes) << c.text.toStdString();
    // Whatever the client writes reads back to within its three digits.
    for (const quint64 bytes : {1536ULL, 10752ULL, 3ULL * 1024 * 1024 * 1024, 5ULL * 1099511627776ULL}) {
        const quint64 back = KVFunctionTools::antiFormatFileSize(KVFunctionTools::formattedFileSize(bytes));
        // The subtraction is unsigned and wraps when back is the smaller one; the cast turns it
        // into the negative difference, which llabs makes positive. One per cent is enough because
        // a step in the last of three digits is at most 0.01 of 1.00.
        EXPECT_LE(std::llabs(static_cast<long long>(back - bytes)), static_cast<long long>(bytes / 100)) << bytes;
    }
}

TEST(FunctionToolsFormat, SecondsAsHoursMinutesSeconds)
{
    EXPECT_EQ(KVFunctionTools::formattedSecond(3725), QStringLiteral("01:02:05"));
    EXPECT_EQ(KVFunctionTools::formattedSecond(0), QStringLiteral("00:00:00"));
    EXPECT_EQ(KVFunctionTools::formattedSecond(59), QStringLiteral("00:00:59"));
    // Hours are not wrapped into days and may take more than two digits: 360061 seconds are 100
    // hours, 1 minute and 1 second.
    EXPECT_EQ(KVFunctionTools::formattedSecond(360000 + 61), QStringLiteral("100:01:01"));
}

TEST(FunctionToolsFormat, MaskingSpecialCharactersAndStreams)
{
    // The fourth to seventh characters become stars. Seven characters are the shortest text that
    // has all four, so 1234567 loses its whole tail and 123456 comes back unchanged.
    EXPECT_EQ(KVFunctionTools::numberSuitScanf(QStringLiteral("13812345678")), QStringLiteral("138****5678"));
    EXPECT_EQ(KVFunctionTools::numberSuitScanf(QStringLiteral("1234567")), QStringLiteral("123****"));
    EXPECT_EQ(KVFunctionTools::numberSuitScanf(QStringLiteral("123456")), QStringLiteral("123456"));
    EXPECT_TRUE(KVFunctionTools::numberSuitScanf(QString()).isNull());

    // Go by the value and not by the name: hasSpecialChar answers true when the name is free of
    // refused characters, and false for an empty one. The accented name passes because é can be
    // reduced to an ASCII letter.
    const struct
    {
        QString text;
        bool free;
    } names[] = {
        {QStringLiteral("report 2024.txt"), true}, {QStringLiteral("café"), true},
        {QStringLiteral("a/b"), false},            {QStringLiteral("a\\b"), false},
        {QStringLiteral("<x>"), false},            {QStringLiteral("a*"), false},
        {QStringLiteral("why?"), false},           {QStringLiteral("c:d"), false},
        {QStringLiteral("\"q\""), false},          {QStringLiteral("a|b"), false},
        {QStringLiteral(""), false},               {QString(), false},
        // No ASCII form: read as "?", which is refused.
        {QStringLiteral("照片"), false},
    };
    for (const auto &c : names)
        EXPECT_EQ(KVFunctionTools::hasSpecialChar(c.text), c.free) << c.text.toStdString();

    // The scheme may stand anywhere in the text, as in the second row. HTTPS in capitals is
    // recognized, the mixed spelling Http is not.
    const struct
    {
        const char *text;
        bool stream;
    } streams[] = {
        {"http://a/b.mp4", true}, {"see HTTPS://x", true}, {"rtsp://cam/1", true}, {"mms://m", true},
        {"rtmp://live", true},    {"/home/a.mp4", false},  {"ftp://x", false},     {"Http://x", false},
        {"", false},
    };
    for (const auto &c : streams)
        EXPECT_EQ(KVFunctionTools::isStream(QString::fromLatin1(c.text)), c.stream) << c.text;
}

TEST(FunctionToolsFormat, WeekdaysInShanghai)
{
    // 2024-01-07 16:30 UTC is Sunday in UTC and already Monday in Shanghai (UTC+8).
    const QDateTime sundayUtcMondayShanghai(QDate(2024, 1, 7), QTime(16, 30), QTimeZone::utc());
    const QDateTime wednesday(QDate(2024, 1, 10), QTime(1, 0), QTimeZone(QByteArrayLiteral("Asia/Shanghai")));
    const QDateTime sunday(QDate(2024, 1, 7), QTime(12, 0), QTimeZone(QByteArrayLiteral("Asia/Shanghai")));
    // Two and four days after the Sunday come Tues. and Thur., whose four letters rule out a plain
    // three-letter day format. An invalid date gives the empty text.
    const struct
    {
        QDateTime date;
        const char *language;
        QString text;
    } cases[] = {
        {sundayUtcMondayShanghai, "zh", QStringLiteral("星期一")},
        {sundayUtcMondayShanghai, "en", QStringLiteral("Mon.")},
        {wednesday, "zh", QStringLiteral("星期三")},
        {wednesday, "zh-Hans", QStringLiteral("Wed.")}, // only exactly "zh" is Chinese
        {sunday, "zh", QStringLiteral("星期日")},
        {sunday, "", QStringLiteral("Sun.")},
        {sunday.addDays(2), "en", QStringLiteral("Tues.")},
        {sunday.addDays(4), "en", QStringLiteral("Thur.")},
        {QDateTime(), "zh", QStringLiteral("")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KVFunctionTools::weekdayStringFromDate(c.date, QString::fromLatin1(c.language)), c.text)
            << c.date.toString(Qt::ISODate).toStdString() << " " << c.language;
}

TEST(FunctionToolsFormat, DatePatternsAndInitials)
{
    // Patterns are Unicode date patterns; the process's zone is the machine's, so compare
    // with Qt's reading of the same instant in the local zone.
    const quint64 stamp = 1700000000;
    const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(stamp), QTimeZone::systemTimeZone());
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(stamp, QStringLiteral("yyyy-MM-dd HH:mm:ss")),
              local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(stamp, QStringLiteral("'at' HH")), local.toString(QStringLiteral("'at' HH")));
    // No pattern, a time beyond any calendar date: the empty text. Patterns the formatter
    // reads loosely (unknown letters, an open quote, a lone surrogate) give a text, never a
    // crash.
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(stamp, QString()), QStringLiteral(""));
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(stamp, QStringLiteral("")), QStringLiteral(""));
    // Cast to a signed number, ~0 would be -1, the last second of 1969; the empty text shows that
    // it is not taken for that date.
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(~0ULL, QStringLiteral("yyyy")), QStringLiteral(""));
    // An unclosed quote runs to the end of the pattern, so the rest is copied as it stands: the
    // year, a space and the word open.
    EXPECT_EQ(KVFunctionTools::timeFromTimestamp(stamp, QStringLiteral("yyyy 'open")),
              local.toString(QStringLiteral("yyyy")) + QStringLiteral(" open"));
    for (const QString &odd : {QStringLiteral("Jyy ppp"), QString(QChar(0xD800)), QString(5000, u'y')})
        EXPECT_FALSE(KVFunctionTools::timeFromTimestamp(stamp, odd).isNull());

    // A Chinese name gives the first letter of its romanized form, Z for 张, and an accented letter
    // loses its accent. A digit stays as it is. Blank text has no initial and gives a null string.
    const struct
    {
        QString text;
        QString initial;
    } initials[] = {
        {QStringLiteral("张三"), QStringLiteral("Z")}, {QStringLiteral("阿里"), QStringLiteral("A")},
        {QStringLiteral("éclair"), QStringLiteral("E")}, {QStringLiteral("bob"), QStringLiteral("B")},
        {QStringLiteral("123"), QStringLiteral("1")},   {QStringLiteral(""), QString()},
        {QString(), QString()},                         {QStringLiteral("  "), QString()},
    };
    for (const auto &c : initials) {
        const QString got = KVFunctionTools::firstCharactor(c.text);
        EXPECT_EQ(got, c.initial) << c.text.toStdString();
        // QString compares null and empty as equal, so the check above cannot tell them apart.
        EXPECT_EQ(got.isNull(), c.initial.isNull()) << c.text.toStdString();
    }
}

// The kit's variant decides which of each tunnel's ports is read.
TEST(FunctionToolsFormat, DeviceAddressesOnTheNetworkAndThroughTunnels)
{
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    ASSERT_NE(manager, nullptr);
    // 0 selects a tunnel's first port, any other value the one ending in _2. The expected
    // addresses are worked out from it, so the test holds for either variant.
    const quint32 variant = KVSDKTools::getSdkVersion();
    auto device = std::make_shared<KVDeviceInfo>();
    device->ip = QStringLiteral("192.168.1.20");
    manager->setCurrentConnectDevice(device);

    // With no tunnel open the address uses the device's own ip. A path gets exactly one slash in
    // front, whether or not it brought one, and a text that already has a scheme is returned
    // untouched.
    kv::test::setTunnelState({});
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("a/b")), QStringLiteral("http://192.168.1.20/a/b"));
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("/a")), QStringLiteral("http://192.168.1.20/a"));
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("https://x/y")), QStringLiteral("https://x/y"));
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("http://x/y")), QStringLiteral("http://x/y"));

    // All four ports differ, so the address alone tells which field was read: 1001 or 2001 for the
    // normal tunnel, 1002 or 2002 for the fast one.
    kv::test::TunnelState normal;
    normal.isOpenNormalTutk = true;
    normal.isOpenFastTutk = true; // the normal tunnel wins when both are open
    normal.deviceNormalPort = 1001;
    normal.deviceNormalPort_2 = 2001;
    normal.deviceFastPort = 1002;
    normal.deviceFastPort_2 = 2002;
    kv::test::setTunnelState(normal);
    const QString expected = variant != 0 ? QStringLiteral("http://127.0.0.1:2001/a") : QStringLiteral("http://127.0.0.1:1001/a");
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("/a")), expected);

    // A copy with a single flag changed, so the move to the fast port can only come from the
    // normal tunnel being closed.
    kv::test::TunnelState fast = normal;
    fast.isOpenNormalTutk = false;
    kv::test::setTunnelState(fast);
    EXPECT_EQ(KVFunctionTools::fixHttpUrlString(QStringLiteral("a")),
              variant != 0 ? QStringLiteral("http://127.0.0.1:2002/a") : QStringLiteral("http://127.0.0.1:1002/a"));

    // The tunnel state and the current device outlive this test; left set, they would change the
    // addresses that later tests get.
    kv::test::setTunnelState({});
    manager->setCurrentConnectDevice(nullptr);
}

} // namespace
