// kvclient's own roads as a process under xvfb-run, in a home a user has used: files of the
// user's in the kept box and in the download folder (one of them named as a road's download
// is), a transfer list and settings. Every road runs on a box, a download folder, settings
// and transfers of its own, whatever the settings and the environment say, and leaves every
// byte, size, mode and modification time of that home as it was (only the log grows); its
// own home is gone once it quit. A name no road has is refused before anything starts.

#include "tests/app/client/ClientHome.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/LocalPorts.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every entry under a folder, but the ones left out: its kind, size, mode, modification time
// to the nanosecond and, for a file, the digest of its bytes.
QMap<QString, QString> snapshot(const QString &root, const QStringList &leftOut)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (std::any_of(leftOut.begin(), leftOut.end(),
                        [&](const QString &out) { return relative == out || relative.startsWith(out + u'/'); }))
            continue;
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            entries.insert(relative, QStringLiteral("gone while read"));
            continue;
        }
        QString digest;
        if (S_ISREG(status.st_mode)) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (file.open(QIODevice::ReadOnly))
                hash.addData(&file);
            digest = QString::fromLatin1(hash.result().toHex());
        }
        entries.insert(relative, QStringLiteral("mode %1 size %2 mtime %3.%4 %5")
                                     .arg(status.st_mode, 0, 8)
                                     .arg(qint64(status.st_size))
                                     .arg(qint64(status.st_mtim.tv_sec))
                                     .arg(qint64(status.st_mtim.tv_nsec), 9, 10, QChar(u'0'))
                                     .arg(digest));
    }
    return entries;
}

// What differs between two snapshots, a line an entry; empty when nothing does.
std::string differences(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    QStringList lines;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (before.value(it.key()) != it.value())
            lines << it.key() + QStringLiteral(": ") + before.value(it.key(), QStringLiteral("(none)")) + QStringLiteral(" -> ")
                         + it.value();
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        if (!after.contains(it.key()))
            lines << it.key() + QStringLiteral(": gone");
    return lines.join(u'\n').toStdString();
}

class ClientRoadHomeProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && outside.isValid());
        const quint16 ports = kv::test::freePortRun(13);
        ASSERT_NE(ports, 0);
        const QByteArray settings = kv::test::embeddedWorldSettings(QStringLiteral(KV_SOURCE_CONFIG), ports);
        ASSERT_FALSE(settings.isEmpty());
        ASSERT_TRUE(kv::test::prepareLaunchedHome(home, settings));
        const QString downloads = home.filePath(QStringLiteral("Downloads/From Korvi"));
        // What the user keeps: the kept box's files (named as the road's own are), the download
        // folder's (one named as a download of the road's), the transfer list of that box and the
        // settings naming the download folder.
        const struct
        {
            const char *name;
            QByteArray bytes;
        } planted[] = {
            {"data/kvclient/box/box-storage/hello.txt", "the user's own words"},
            {"data/kvclient/box/box-storage/big.bin", QByteArray(5000, 'u')},
            {"data/kvclient/box/box-storage/Photos/p0.png", "the user's picture"},
            {"data/kvclient/box/box-storage/Documents/notes.txt", "notes"},
            {"Downloads/From Korvi/hello.txt", "edited by the user"},
            {"Downloads/From Korvi/big.bin", QByteArray(700, 'b')},
            {"data/KorviCloudPro/kv-transfer-parts.json",
             R"([{"des":")" + downloads.toUtf8()
                 + R"(","device_id":"SIMBOX0001","done_at":1700000000,"files":1,"is_dir":false,"landed":"big.bin",)"
                   R"("part":"","part_id":"","placed":[],"src":"/big.bin","state":"done","task":1,"total":700,"user_id":"admin"}])"},
            {".local/state/kvclient/kvclient.log", "2024-01-01T00:00:00.000Z info kv: an earlier run\n"},
            {"config/kvclient.defaults.ini",
             "[General]\ncheckAndRequestPermissions=true\nKVDownloadPathKey=" + downloads.toUtf8() + "\nmainWindowFrameOrigin=\"10,10\"\n"},
        };
        const QDateTime earlier = QDateTime::fromSecsSinceEpoch(1700000000);
        for (const auto &file : planted) {
            ASSERT_TRUE(kv::test::writeInHome(home, QLatin1String(file.name), file.bytes)) << file.name;
            QFile touched(home.filePath(QLatin1String(file.name)));
            ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
            ASSERT_TRUE(touched.setFileTime(earlier, QFileDevice::FileModificationTime));
        }
        env = kv::test::clientEnvironment(home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("KV_DEMO_SHOTS"), outside.filePath(QStringLiteral("shots")));
        // The client's private temporary folder in a place of this test's own, to see the
        // road's home go.
        ASSERT_TRUE(QDir().mkpath(outside.filePath(QStringLiteral("tmp"))));
        env.insert(QStringLiteral("TMPDIR"), outside.filePath(QStringLiteral("tmp")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the session's keyring is not this test's
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("KV_VERBOSE"));
    }

    // The home but the log (the road's lines go there) and the session's runtime folder.
    QMap<QString, QString> homeAsItIs() const
    {
        return snapshot(home.path(), {QStringLiteral("runtime"), QStringLiteral(".local/state/kvclient")});
    }

    // The client under xvfb-run until it leaves (a hang guard of five minutes).
    bool run(const QStringList &arguments)
    {
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral("xvfb-run"),
                     QStringList{QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24 -noreset"),
                                 QStringLiteral(KV_CLIENT_BINARY)}
                         + arguments);
        if (!client.waitForStarted(10000))
            return false;
        const bool ended = client.waitForFinished(300000);
        if (!ended) {
            client.kill();
            client.waitForFinished(5000);
        }
        output = QString::fromUtf8(client.readAllStandardOutput());
        errors = QString::fromUtf8(client.readAllStandardError()).right(4000);
        exitCode = client.exitCode();
        return ended;
    }

    QTemporaryDir home;
    QTemporaryDir outside;
    QProcessEnvironment env;
    QString output;
    QString errors;
    int exitCode = -1;
};

TEST_F(ClientRoadHomeProcess, EveryRoadLeavesTheUsersBoxFoldersSettingsAndTransfersAsTheyWere)
{
#if defined(KV_ADDRESS_SANITIZER)
    GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "no xvfb-run under CI: scripts/setup installs it";
        GTEST_SKIP() << "no xvfb-run";
    }
    const struct
    {
        const char *road;
        QStringList arguments;
        const char *lastStep;
    } roads[] = {
        // scripts/run --demo, and the same road without its flag, on settings that keep the box.
        {"1", {QStringLiteral("--empty-box")}, "local file deleted "},
        {"failures", {}, "full screen fits "},
        {"1", {}, "local file deleted "},
    };
    const QMap<QString, QString> before = homeAsItIs();
    ASSERT_TRUE(before.contains(QStringLiteral("data/kvclient/box/box-storage/big.bin")));
    const QString privateFolder = outside.filePath(QStringLiteral("tmp/kvclient-%1").arg(::geteuid()));
    for (const auto &one : roads) {
        SCOPED_TRACE(std::string(one.road) + " " + one.arguments.join(u' ').toStdString());
        env.insert(QStringLiteral("KV_AUTOPILOT"), QLatin1String(one.road));
        ASSERT_TRUE(run(one.arguments)) << output.toStdString() << errors.toStdString();
        EXPECT_EQ(exitCode, 0) << output.toStdString() << errors.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(one.lastStep))) << output.toStdString();
        EXPECT_EQ(differences(before, homeAsItIs()), "");
        // It said where it ran, and its downloads went there.
        const QRegularExpression said(QStringLiteral("kvclient: the road runs on an empty box, a download folder, settings "
                                                     "and transfers of its own in (\\S+),"));
        const QRegularExpressionMatch where = said.match(output);
        ASSERT_TRUE(where.hasMatch()) << output.toStdString();
        EXPECT_TRUE(where.captured(1).startsWith(privateFolder + QStringLiteral("/road-"))) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("kvclient: downloads go to ") + where.captured(1) + u'/'))
            << output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(where.captured(1)));
    }
    // Nothing of the roads is left in the client's private folder: their homes and boxes went.
    EXPECT_TRUE(QDir(privateFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).filter(
                    QRegularExpression(QStringLiteral("^(road|world)-"))).isEmpty());
}

TEST_F(ClientRoadHomeProcess, ANameNoRoadHasIsRefusedBeforeAnythingStarts)
{
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QMap<QString, QString> before = homeAsItIs();
    for (const char *name : {"yes", "demo", "Failures"}) {
        SCOPED_TRACE(name);
        env.insert(QStringLiteral("KV_AUTOPILOT"), QLatin1String(name));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(KV_CLIENT_BINARY), QStringList());
        ASSERT_TRUE(client.waitForFinished(60000));
        EXPECT_EQ(client.exitCode(), 1);
        const QString said = QString::fromUtf8(client.readAllStandardError());
        EXPECT_EQ(said.trimmed(), QStringLiteral("kvclient: KV_AUTOPILOT=%1 names no road (1: the demo's, failures: the "
                                                 "failure road)")
                                      .arg(QLatin1String(name)));
        EXPECT_TRUE(client.readAllStandardOutput().isEmpty());
    }
    EXPECT_EQ(differences(before, homeAsItIs()), "");
}

} // namespace
