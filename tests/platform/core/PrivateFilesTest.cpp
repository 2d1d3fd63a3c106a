// What the client keeps of the user's (settings, caches, bookmarks) is closed to every other
// account of the computer.

#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "tests/support/FileMode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kv::test::modeOf;

TEST(PrivateFiles, TheSettingsFileIsTheUsersAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *name;
        int before; // the mode of a file already there; -1: none
    };
    const Case cases[] = {{"a new file", -1}, {"a file open to everybody", 0644}, {"a file others may write", 0666}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".ini"));
        if (c.before >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("[General]\nkept=1\n");
            file.close();
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(c.before)), 0);
        }
        {
            kv::UserDefaults defaults(path);
            defaults.setValue(QStringLiteral("NeedAccessDownloadPathsKey"), QStringList{QStringLiteral("/home/u")});
            defaults.synchronize();
            EXPECT_EQ(modeOf(path), 0600);
            if (c.before >= 0) {
                EXPECT_EQ(defaults.value(QStringLiteral("kept")).toInt(), 1);
            }
        }
        // Written again when the settings go away: still the user's alone.
        EXPECT_EQ(modeOf(path), 0600);
    }
}

TEST(PrivateFiles, PrivateFoldersAreClosedToOthersAndLinksAreNotFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString open = dir.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    const QString target = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));

    struct Case
    {
        const char *name;
        QString path;
        bool answer;
        QString checked; // whose mode is then looked at
        int mode;
    };
    const Case cases[] = {
        {"a new folder and its parents", dir.filePath(QStringLiteral("a/b/c")), true, dir.filePath(QStringLiteral("a/b/c")), 0700},
        {"an existing open folder", open, true, open, 0700},
        {"a link to a folder", link, false, target, 0755},
        {"nothing", QString(), false, QString(), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kv::Folders::ensurePrivate(c.path), c.answer);
        if (!c.checked.isEmpty()) {
            EXPECT_EQ(modeOf(c.checked), c.mode);
        }
    }
}

} // namespace
