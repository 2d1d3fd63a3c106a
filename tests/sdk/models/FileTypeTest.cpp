/*
 * Checks how three classifiers turn a file name into a type code and an icon key, and how counts
 * of seconds turn into date texts. One table of names runs through all three classifiers, so a
 * changed suffix rule shows up in the row it touches and in the classifier that moved. The epoch
 * texts are compared with constants or with the C library's answer, so a fault in Qt's zone
 * handling could not hide by agreeing with itself. The remaining time tests cover fixed zones, the
 * stored creation text and seconds that no calendar date can hold.
 */
#include "sdk/core/DateFormatter.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/core/KVPluginTaskModel.h"
#include "sdk/core/KVTransmitTaskModel.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace {

// One name seen by the three classifiers: the file record's, the plug-in task's and the
// transfer task's. They share the suffix rows but differ in ".7z", in what no match gives
// and in whether only the last path component counts.
struct NameCase
{
    const char *name; // nullptr stands for nil
    // What acquireFileTypeWithName returns. A name without a listed suffix gives 7 here, while the
    // task model gives 0 for it.
    quint64 fileCode;
    const char *fileIcon;
    const char *pluginIcon;
    // Stored into the task's fileType while its icon key is being read. It is 0 both for
    // ".DS_Store" and for a name that matches nothing.
    quint64 taskCode;
    const char *taskIcon;
};

// Mixed case shows that matching ignores case, and "backup.tar.gz" that the last suffix counts.
// "movie.mp4.part" therefore matches nothing although ".mp4" stands inside it, and ".zip" matches
// with nothing before the dot. A new suffix needs a row with all three answers, since the
// classifiers may disagree as they do for "data.7z".
const NameCase kNames[] = {
    {"Photo.JPG", 3, "file_image", "file_image", 3, "file_image"},
    {"photo.HEIC", 3, "file_image", "file_image", 3, "file_image"},
    {"Clip.MKV", 1, "file_movie", "file_movie", 1, "file_movie"},
    {".DS_Store", 0, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"backup.tar.gz", 5, "file_archive", "file_archive", 5, "file_archive"},
    {"libfoo.a", 5, "file_archive", "file_archive", 5, "file_archive"},
    {"data.7z", 5, "file_archive", "file_unknown", 0, "file_unknown"},
    {".zip", 5, "file_archive", "file_archive", 5, "file_archive"},
    {"setup.exe", 4, "file_unknown", "file_unknown", 4, "file_unknown"},
    {"server.pem", 4, "file_unknown", "file_unknown", 4, "file_unknown"},
    {"trace.log", 4, "file_unknown", "file_unknown", 4, "file_unknown"},
    {"notes.rtf", 4, "file_txt", "file_txt", 4, "file_txt"},
    {"report.final.v2.DOCX", 4, "file_doc", "file_doc", 4, "file_doc"},
    {"sheet.xlsx", 4, "file_xls", "file_xls", 4, "file_xls"},
    {"deck.ppt", 4, "file_ppt", "file_ppt", 4, "file_ppt"},
    {"paper.pdf", 4, "file_pdf", "file_pdf", 4, "file_pdf"},
    {"app.apk", 4, "file_apk", "file_apk", 4, "file_apk"},
    {"app.ipa", 4, "file_ipa", "file_ipa", 4, "file_ipa"},
    {"art.psd", 4, "file_psd", "file_psd", 4, "file_psd"},
    {"linux.iso.torrent", 4, "file_bt", "file_bt", 4, "file_bt"},
    {"main.C++", 4, "file_code", "file_code", 4, "file_code"},
    {"song.Mp3", 2, "file_music", "file_music", 2, "file_music"},
    {"radio.ra", 2, "file_music", "file_music", 2, "file_music"},
    {"stream.ts", 1, "file_movie", "file_movie", 1, "file_movie"},
    {"vcd.dat", 1, "file_movie", "file_movie", 1, "file_movie"},
    {"downloads/Movie.MP4", 1, "file_movie", "file_movie", 1, "file_movie"},
    // Only the task tables take the last path component, so a trailing slash differs.
    {"pictures/pic.png/", 7, "file_unknown", "file_image", 3, "file_image"},
    {"README", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"Makefile.", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"movie.mp4.part", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"...", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"/", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {"", 7, "file_unknown", "file_unknown", 0, "file_unknown"},
    {nullptr, 7, "file_unknown", "file_unknown", 0, "file_unknown"},
};

QString nameOf(const NameCase &c)
{
    // Keeps nil and empty apart: a null pointer becomes a null QString, while "" becomes an empty
    // one that is not null. The last two rows rely on this.
    return c.name ? QString::fromUtf8(c.name) : QString();
}

TEST(FileTypeTables, EachClassifierKeepsItsOwnRules)
{
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(c.name ? c.name : "(nil)");
        const QString name = nameOf(c);

        KVFileInfo file;
        // No row has the code 99, so finding it afterwards proves that the call left the field
        // alone.
        file.fileType = 99;
        // The call has two results: it returns the code and leaves the icon key in
        // defaultCoverImgName. The icon can be checked only after it.
        EXPECT_EQ(file.acquireFileTypeWithName(name), c.fileCode);
        EXPECT_EQ(file.defaultCoverImgName, QString::fromUtf8(c.fileIcon));
        EXPECT_EQ(file.fileType, 99u) << "the caller stores the code, not the classifier";

        KVPluginTaskModel plugin;
        plugin.name = name;
        EXPECT_EQ(plugin.defaultCoverImgName(), QString::fromUtf8(c.pluginIcon));
        // The folder flag outranks the suffix, so even "Clip.MKV" now gives the folder icon.
        // Changing the flag on the same object also shows that the key is worked out anew on the
        // second read.
        plugin.isDir = 1;
        EXPECT_EQ(plugin.defaultCoverImgName(), QStringLiteral("file_folder"));

        KVTransmitTaskModel task;
        task.srcPath = name;
        // A stale code and an assigned icon are planted, and the getter has to override both. For
        // "Clip.MKV" it answers "file_movie" instead of "file_doc" and turns 99 into 1.
        task.fileType = 99;
        task.setDefaultCoverImgName(QStringLiteral("file_doc"));
        EXPECT_EQ(task.defaultCoverImgName(), QString::fromUtf8(c.taskIcon));
        EXPECT_EQ(task.fileType, c.taskCode);
        task.sourceFileIsDir = true;
        EXPECT_EQ(task.defaultCoverImgName(), QStringLiteral("file_folder"));
        // Reading the key again rewrote the code, and 6 is a value that no name in the table
        // produces.
        EXPECT_EQ(task.fileType, 6u);
    }
}

TEST(FileTypeTables, HostileNamesAreClassifiedWithoutTrouble)
{
    // The suffix follows 1,048,576 other characters, so it has to be found at the end whatever the
    // length of the name.
    const QString huge = QString(1 << 20, u'x') + QStringLiteral(".MKV");
    // Code that stopped at the zero character, as C string functions do, would see only "a" and
    // answer 7 instead of 3.
    const QString withNul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral(".jpg");
    const QString unicode = QString::fromUtf8("\xe5\xbd\xb1\xe7\x89\x87.M\xc3\x84V"); // no listed suffix
    KVFileInfo file;
    EXPECT_EQ(file.acquireFileTypeWithName(huge), 1u);
    EXPECT_EQ(file.acquireFileTypeWithName(withNul), 3u);
    EXPECT_EQ(file.acquireFileTypeWithName(unicode), 7u);
    EXPECT_EQ(file.acquireFileTypeWithName(QStringLiteral("////")), 7u);
}

// With task type 5 the name comes from bt_name, so a usable srcPath does not help while bt_name is
// unset. Going back to type 1 makes srcPath count again, and both the key and fileType follow the
// fields as they stand at each read.
TEST(FileTypeTables, ShareDownloadTasksAreNamedByBtName)
{
    KVTransmitTaskModel task;
    task.taskType = 5;
    task.srcPath = QStringLiteral("/videos/film.mp4");
    EXPECT_EQ(task.defaultCoverImgName(), QStringLiteral("file_unknown"));
    EXPECT_EQ(task.fileType, 0u);
    task.bt_name = QStringLiteral("shared/Album.ZIP");
    EXPECT_EQ(task.defaultCoverImgName(), QStringLiteral("file_archive"));
    EXPECT_EQ(task.fileType, 5u);
    task.taskType = 1;
    EXPECT_EQ(task.defaultCoverImgName(), QStringLiteral("file_movie"));
    EXPECT_EQ(task.fileType, 1u);
}

// The local time of 1970-01-01 00:00:00 UTC, worked out with the C library rather than Qt.
QString localEpochText(const char *format)
{
    const std::time_t zero = 0;
    std::tm local {};
    localtime_r(&zero, &local);
    // The longest text asked for here has 19 characters and a terminator, so it fits. A result too
    // long for the buffer would make strftime return 0 and leave the content unspecified.
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &local);
    return QString::fromLatin1(buffer);
}

// Run once more by ctest with TZ=XST-8 (UTC+8), where the exact texts are known.
TEST(LocalTimeTexts, EpochInTheLocalZone)
{
    // POSIX zone strings carry the offset with its sign reversed, so "-8" means eight hours ahead
    // of UTC and second 0 reads 08:00.
    const bool utcPlus8 = qgetenv("TZ") == "XST-8";
    const QString full = utcPlus8 ? QStringLiteral("1970-01-01 08:00:00") : localEpochText("%Y-%m-%d %H:%M:%S");
    const QString minutes = utcPlus8 ? QStringLiteral("1970-01-01 08:00") : localEpochText("%Y-%m-%d %H:%M");

    // The date is left unset, so the expected text also relies on a new record starting at 0.
    KVFileInfo file;
    EXPECT_EQ(file.createDateString(), full);
    EXPECT_EQ(KVLinkShareFile::fommaterWithTime(0), minutes);
    EXPECT_EQ(KVFileInfo::halfDateFormatter().stringFromSeconds(0), full.left(10));
}

TEST(LocalTimeTexts, FixedZoneFormatting)
{
    // The offset is given in seconds, 28,800 for eight hours. A zone passed in explicitly keeps
    // the result independent of the machine's own setting.
    const kv::DateFormatter utc8(QStringLiteral("yyyy-MM-dd HH:mm"), QTimeZone(8 * 3600));
    EXPECT_EQ(utc8.stringFromSeconds(0), QStringLiteral("1970-01-01 08:00"));
    // In UTC this is 22:14:19 on 14 November, and eight hours more lead into the next day. The 19
    // seconds are dropped because the pattern ends at minutes.
    EXPECT_EQ(utc8.stringFromSeconds(1'700'000'059), QStringLiteral("2023-11-15 06:14"));
    const kv::DateFormatter utc(QStringLiteral("yyyy-MM-dd HH:mm:ss"), QTimeZone::utc());
    // The value lies above 2,147,483,647, so a signed 32-bit count of seconds could not hold it.
    EXPECT_EQ(utc.stringFromSeconds(4'102'444'800.0), QStringLiteral("2100-01-01 00:00:00"));
}

TEST(LocalTimeTexts, CreateDateStringIsComputedOnceAndCanBeSet)
{
    KVFileInfo file;
    file.date = 1'700'000'000;
    const QString first = file.createDateString();
    // Only the shape is checked, because the digits depend on the local zone.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(first).hasMatch())
        << first.toStdString();
    file.date = 0;
    EXPECT_EQ(file.createDateString(), first) << "a stored text is not renewed";
    file.setCreateDateString(QStringLiteral("yesterday"));
    file.date = 42;
    EXPECT_EQ(file.createDateString(), QStringLiteral("yesterday"));
    // A null text counts as nothing stored, so the next read computes again, from the 42 set above
    // rather than from the first date.
    file.setCreateDateString(QString());
    EXPECT_EQ(file.createDateString(), KVFileInfo::fullDateFormatter().stringFromSeconds(42));
}

TEST(LocalTimeTexts, TimesBeyondTheCalendarGiveEmptyText)
{
    KVFileInfo file;
    file.date = std::numeric_limits<quint64>::max();
    // QString treats null and empty as equal, so these checks accept either.
    EXPECT_EQ(file.createDateString(), QStringLiteral(""));
    EXPECT_EQ(KVLinkShareFile::fommaterWithTime(std::numeric_limits<quint64>::max()), QStringLiteral(""));
    const kv::DateFormatter formatter(QStringLiteral("yyyy"), QTimeZone::utc());
    EXPECT_EQ(formatter.stringFromSeconds(std::numeric_limits<double>::quiet_NaN()), QStringLiteral(""));
    EXPECT_EQ(formatter.stringFromSeconds(-std::numeric_limits<double>::infinity()), QStringLiteral(""));
    // Negative seconds are valid input: one second before the epoch is 1969-12-31 23:59:59 in UTC.
    EXPECT_EQ(formatter.stringFromSeconds(-1), QStringLiteral("1969"));
    // Far but representable times still format.
    EXPECT_FALSE(KVLinkShareFile::fommaterWithTime(100'000'000'000'000ULL).isEmpty());
}

} // namespace
