/*
 * Writes through the KVSDKTools log functions and reads the resulting files back from disk,
 * checking line format, size limit, low disk space, concurrent writers, redaction, file modes and
 * the cutting of long texts. The fixture replaces the free-space measurement with a field the
 * tests can change, and deletes the three capped logs before each test. The desktop log and the
 * custom file are not covered by that, so the tests that use them remove them themselves. The
 * application version is shared by the whole process and decides whether those two files are
 * written, so TearDown clears it.
 */
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QString userLog()
{
    return KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt");
}

// A file that cannot be opened reads as empty, the same as an empty one. Tests that mean absence
// therefore ask QFile::exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Setting the length avoids writing megabytes of content. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void makeFileOfSize(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.resize(size));
}

class LogFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda reads m_free at each call, so a test changes the reported space by assigning
        // the field. It holds a pointer to the fixture, which is why TearDown must remove it
        // before the fixture is destroyed.
        KVSDKTools::setFreeDiskSpaceProvider([this] { return m_free; });
        // The files stay on disk between tests. A leftover user log would break the check that it
        // does not exist and the exact line count of the concurrent test.
        KVSDKTools::deleteFileToDownloadDir();
        KVSDKTools::deleteTransmitFileToDownloadDir();
        KVSDKTools::deleteTutkFileToDownloadDir();
    }
    void TearDown() override
    {
        KVSDKTools::setFreeDiskSpaceProvider({});
        QCoreApplication::setApplicationVersion(QString());
    }

    // 10 GiB, far above the 300 MiB limit, so that writing is allowed unless a test lowers it.
    qint64 m_free = 10 * 1024 * kMiB;
};

// The writer adds one line feed and trims nothing: "hello\n\n" ends with three. A null text still
// produces a line, made of the time and two spaces.
TEST_F(LogFilesTest, LineFormatIsTimeTwoSpacesTextAndALineFeed)
{
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("hello\n\n"));
    KVSDKTools::writeFileToDownloadDir(QString());
    const QString text = QString::fromUtf8(readAll(userLog()));
    const QRegularExpression format(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  hello\n\n\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  \n$"));
    EXPECT_TRUE(format.match(text).hasMatch()) << text.toStdString();
}

TEST_F(LogFilesTest, EachWriterHasItsOwnFile)
{
    KVSDKTools::writeTutkInfoToDownloadDir(QStringLiteral("tunnel"));
    KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("transfer"));
    const QString dir = KVSDKTools::cacheLogDir();
    EXPECT_TRUE(readAll(dir + QStringLiteral("/TUTK.txt")).contains("tunnel"));
    EXPECT_TRUE(readAll(dir + QStringLiteral("/KorviCloudTransmit.txt")).contains("transfer"));
    EXPECT_FALSE(QFile::exists(userLog()));
}

TEST_F(LogFilesTest, FileOverTenMebibytesStartsAgain)
{
    // One byte over the limit starts a new file, while exactly 10 MiB is still appended to. The
    // size is checked before the write, so a file can end up over the limit by the text last
    // written.
    makeFileOfSize(userLog(), 10 * kMiB + 1);
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("first of a new file"));
    const QByteArray fresh = readAll(userLog());
    // The new line takes 41 bytes: 19 for the time, 2 spaces, 19 of text and the line feed.
    EXPECT_LT(fresh.size(), 100);
    EXPECT_EQ(fresh.count('\n'), 1);

    makeFileOfSize(userLog(), 10 * kMiB);
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("appended"));
    EXPECT_GT(QFile(userLog()).size(), 10 * kMiB);
}

TEST_F(LogFilesTest, LowDiskSpaceDeletesTheFileAndWritesNothing)
{
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("kept"));
    // Exactly 300 MiB free already counts as low. The existing log is deleted too, so "kept" is
    // lost along with the new line.
    m_free = 300 * kMiB;
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("lost"));
    EXPECT_FALSE(QFile::exists(userLog()));
    m_free = 300 * kMiB + 4096;
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("written"));
    EXPECT_TRUE(readAll(userLog()).contains("written"));
}

TEST_F(LogFilesTest, ConcurrentWritersLeaveWholeLines)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // The writer number is captured by value, because the loop changes t while the threads are
        // running. The 8000 lines stay far below 10 MiB, so the size limit does not restart the
        // file midway.
        writers.emplace_back([t] {
            for (int i = 0; i < 1000; ++i)
                KVSDKTools::writeFileToDownloadDir(QStringLiteral("writer %1 line %2 end").arg(t).arg(i));
        });
    }
    for (auto &writer : writers)
        writer.join();
    const QList<QByteArray> lines = readAll(userLog()).split('\n');
    // Splitting after the final line feed yields one empty item more than there are lines. The
    // check must stop the test on failure, since the loop below indexes the list up to 7999.
    ASSERT_EQ(lines.size(), 8001); // the text ends with a line feed
    const QRegularExpression whole(QStringLiteral("^\\S+ \\S+  writer \\d line \\d+ end$"));
    for (qsizetype i = 0; i < 8000; ++i)
        ASSERT_TRUE(whole.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].constData();
}

TEST_F(LogFilesTest, SecretsAreRedacted)
{
    KVSDKTools::writeFileToDownloadDir(
        QStringLiteral(R"(url http://h/x?accessToken=AT1 body {"kid":"K1","userPassword":"P1"})"));
    const QByteArray text = readAll(userLog());
    // The secret values must be gone from the URL query and from the JSON body alike, while the
    // parameter's name stays readable next to the asterisks.
    EXPECT_FALSE(text.contains("AT1") || text.contains("K1") || text.contains("P1")) << text.constData();
    EXPECT_TRUE(text.contains("accessToken=***"));
}

TEST_F(LogFilesTest, OnlyTheOwnerReadsTheLogs)
{
    const QString dir = KVSDKTools::cacheLogDir();
    // A folder and a log left wider by an earlier version are narrowed.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    {
        // The block closes the file before its mode is changed, leaving an empty log that the
        // writer finds already there.
        QFile old(userLog());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(userLog()).constData(), 0644), 0);
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("line"));
    KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("transfer"));
    KVSDKTools::writeTutkInfoToDownloadDir(QStringLiteral("tunnel"));
    // The mask keeps the permission bits and the set-id and sticky bits, and drops the file type
    // that st_mode also holds.
    const auto mode = [](const QString &path) {
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
        return status.st_mode & 07777;
    };
    EXPECT_EQ(mode(KVSDKTools::cacheLogDir()), 0700u);
    for (const char *name : {"KorviCloudUserLog.txt", "KorviCloudTransmit.txt", "TUTK.txt"})
        EXPECT_EQ(mode(dir + u'/' + QLatin1String(name)), 0600u) << name;
    // A link in a log's place is not written through.
    const QString target = dir + QStringLiteral("/elsewhere.txt");
    QFile::remove(userLog());
    // The link points to a file that does not exist. A writer that followed it would create the
    // target, so the target's absence shows that the line was not written there.
    ASSERT_TRUE(QFile::link(target, userLog()));
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("not through the link"));
    EXPECT_FALSE(QFile::exists(target));
    QFile::remove(userLog());
}

TEST_F(LogFilesTest, UnwritableFolderDropsTheLine)
{
    const QString dir = KVSDKTools::cacheLogDir();
    QFile::remove(userLog());
    ASSERT_TRUE(QDir().mkpath(userLog())); // a folder where the file should be
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("dropped"));
    KVSDKTools::judgeFileDownloadDirLogSize();
    EXPECT_TRUE(QFileInfo(userLog()).isDir());
    // Left in place, the folder would block the user log for the tests that follow.
    QDir(userLog()).removeRecursively();
    Q_UNUSED(dir);
}

TEST_F(LogFilesTest, UncappedWritersOnlyForVersionsThatAreNotThreeParts)
{
    const QString desktopLog = kv::Folders::desktop() + QStringLiteral("/log.txt");
    const QString custom = KVSDKTools::downloadFileDirPath() + QStringLiteral("/custom.txt");
    QFile::remove(desktopLog);
    QFile::remove(custom);

    // With three parts neither function creates its file; with four, as set below, both write. The
    // desktop log then gets the bare text and two line feeds, the custom file a line ending in two
    // spaces, the text and one line feed.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
    KVSDKTools::writeLogToDeskTop(QStringLiteral("x"));
    KVSDKTools::writeCustomInfo(QStringLiteral("custom"), QStringLiteral("y"));
    EXPECT_FALSE(QFile::exists(desktopLog));
    EXPECT_FALSE(QFile::exists(custom));

    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3.4"));
    KVSDKTools::writeLogToDeskTop(QStringLiteral("x"));
    KVSDKTools::writeCustomInfo(QStringLiteral("custom"), QStringLiteral("y"));
    EXPECT_EQ(readAll(desktopLog), QByteArray("x\n\n"));
    EXPECT_TRUE(readAll(custom).endsWith("  y\n"));
}

// A text of megabytes is cut to its first few kilobytes, with the count of the rest, before
// it is redacted, in every log file: a secret the cut runs through shows no part of itself.
TEST_F(LogFilesTest, ALongTextIsCutToItsFirstKilobytesWithTheCountOfTheRest)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3.4"));
    const qsizetype most = kv::SystemLog::kMostChars;
    const QString head = QStringLiteral(R"(answer {"data":")");
    const QString tokenAt = QStringLiteral(R"(","token":")");
    // The run of "a" is sized so that the token starts four characters before the limit. The cut
    // leaves "Zq9X" with no closing quote, and redaction must still recognize it as a secret.
    const QString text = head + QString(most - head.size() - tokenAt.size() - 4, u'a') + tokenAt
                         + QStringLiteral("Zq9Xw7VbZq9Xw7Vb") + QString(2 * 1024 * 1024, u'b') + QStringLiteral(R"("}})");
    // The count refers to the text as passed in, before redaction: 12 remaining token characters,
    // 2097152 of "b" and 3 closing ones make 2097167.
    const QString cutEnd = QStringLiteral("\"***\u2026 [%1 more characters]").arg(text.size() - most);
    struct Case
    {
        const char *name;
        std::function<void(const QString &)> write;
        QString file;
        QString ending;
    };
    const QString logs = KVSDKTools::cacheLogDir();
    const Case cases[] = {
        {"user log", KVSDKTools::writeFileToDownloadDir, userLog(), QStringLiteral("\n")},
        {"tunnel log", KVSDKTools::writeTutkInfoToDownloadDir, logs + QStringLiteral("/TUTK.txt"), QStringLiteral("\n")},
        {"transfer log", KVSDKTools::writeTransmitFileToDownloadDir, logs + QStringLiteral("/KorviCloudTransmit.txt"),
         QStringLiteral("\n")},
        {"desktop log", KVSDKTools::writeLogToDeskTop, kv::Folders::desktop() + QStringLiteral("/log.txt"),
         QStringLiteral("\n\n")},
        {"custom info", [](const QString &t) { KVSDKTools::writeCustomInfo(QStringLiteral("custom"), t); },
         KVSDKTools::downloadFileDirPath() + QStringLiteral("/custom.txt"), QStringLiteral("\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file must hold this one text for the length check to mean anything, and the desktop
        // and custom files are not cleared by SetUp.
        QFile::remove(c.file);
        c.write(text);
        const QString written = QString::fromUtf8(readAll(c.file));
        EXPECT_LE(written.size(), most + 100);
        EXPECT_TRUE(written.endsWith(cutEnd + c.ending)) << written.right(80).toStdString();
        EXPECT_TRUE(written.contains(head + QStringLiteral("aaaa"))) << written.left(80).toStdString();
        EXPECT_FALSE(written.contains(QStringLiteral("Zq"))) << written.right(80).toStdString();
        QFile::remove(c.file);
    }
}

// Uses no fixture, so no replacement provider is set and the real volume is measured.
TEST(FreeDiskSpace, MeasuresTheLogVolume)
{
    EXPECT_GT(KVSDKTools::freeDiskSpaceInBytes(), 0);
}

} // namespace
