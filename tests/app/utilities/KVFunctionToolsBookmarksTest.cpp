#include "app/utilities/KVFunctionTools.h"

#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QMessageAuthenticationCode>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Tools = KVFunctionTools;

qint64 countOf(const QString &path)
{
    return Tools::shareFunctionTools()->fileAccessCountWithFilePathKey(KVSDKTools::md5ForString(path));
}

QString transmitLogPath()
{
    return KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt");
}

QString transmitLog()
{
    QFile file(transmitLogPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString bookmarkFileOf(const QString &path, bool isForAllUser)
{
    return Tools::bookMarkFolderPath(isForAllUser) + u'/' + KVSDKTools::md5ForString(path);
}

bool writeFile(const QString &path, const QByteArray &bytes = "data")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString branded()
{
    return Tools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Come_From_Korvi"));
}

// The default download folder as the client would have made it in its other language: a
// folder made before a switch of language stays the download folder after it.
QString otherLanguagesDefaultDownloadPath()
{
    const QString english = QStringLiteral("From Korvi");
    return Tools::userDownloadsFolder() + u'/' + (branded() == english ? QString::fromUtf8("来自Korvi") : english);
}

// A record as anyone may compute it for an item: its path and identity, in plain JSON.
QByteArray plainRecord(const QString &path)
{
    struct statx status {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &status) != 0)
        return {};
    const qint64 born = (status.stx_mask & STATX_BTIME)
        ? qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
        : 0;
    return QStringLiteral(R"({"path":"%1","device":"%2","inode":"%3","born":"%4"})")
        .arg(path)
        .arg((quint64(status.stx_dev_major) << 32) | status.stx_dev_minor)
        .arg(quint64(status.stx_ino))
        .arg(born)
        .toUtf8();
}

void clearDownloadSettings()
{
    auto &defaults = kv::UserDefaults::standard();
    defaults.remove(Tools::kDownloadPathKey);
    defaults.remove(Tools::kNeedAccessDownloadPathsKey);
    defaults.remove(Tools::kUsedDownloadPathsKey);
}

const QString kAllUserKind = QStringLiteral("用户设置的下载文件夹权限");
const QString kUserKind = QStringLiteral("普通文件权限");

// Each test works in a scratch folder of its own inside the scratch home (the counts live
// for the whole process), on a box user of its own, with an empty transfer log.
class FileAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = QFileInfo(m_dir.path()).canonicalFilePath();
        KVDeviceManager *manager = Tools::singleDeviceManager();
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = QStringLiteral("box-1");
        manager->setCurrentConnectDevice(device);
        auto account = std::make_shared<KVDeviceAccountModel>();
        account->userName = QStringLiteral("alice");
        manager->setCurrentDeviceAccountInfo(account);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        clearDownloadSettings();
    }

    void TearDown() override { clearDownloadSettings(); }

    QString folder(const QString &name)
    {
        const QString path = root + u'/' + name;
        QDir().mkpath(path);
        return path;
    }

    QString file(const QString &name)
    {
        const QString path = root + u'/' + name;
        writeFile(path);
        return path;
    }

    QTemporaryDir m_dir{kv::test::TestEnvironment::home() + QStringLiteral("/scratch-XXXXXX")};
    QString root;
};

TEST_F(FileAccess, OpeningTwiceAndStoppingOnceKeepsTheAccess)
{
    const QString downloads = folder(QStringLiteral("chosen"));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(downloads), true));
    EXPECT_TRUE(QFileInfo::exists(bookmarkFileOf(downloads, true)));
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权限写入成功：") + downloads));

    EXPECT_TRUE(Tools::accessFileWithFilePaths({downloads}, true));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({downloads}, true));
    EXPECT_EQ(countOf(downloads), 2);
    Tools::stopFileAccessWithFilePaths({downloads}, true);
    EXPECT_EQ(countOf(downloads), 1);
    Tools::stopFileAccessWithFilePaths({downloads}, true);
    EXPECT_EQ(countOf(downloads), 0);
    Tools::stopFileAccessWithFilePaths({downloads}, true); // one stop too many stays at 0
    EXPECT_EQ(countOf(downloads), 0);

    Tools::removeBookmarkDataWithPaths({downloads}, true);
    EXPECT_FALSE(QFileInfo::exists(bookmarkFileOf(downloads, true)));
    EXPECT_FALSE(Tools::accessFileWithFilePaths({downloads}, true));
}

TEST_F(FileAccess, APathUnderABookmarkedFolderCountsUnderTheFolder)
{
    const QString parent = folder(QStringLiteral("outer"));
    const QString inner = folder(QStringLiteral("outer/a/b"));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(parent + u'/'), true));

    EXPECT_TRUE(Tools::accessFileWithFilePaths({inner}, true));
    EXPECT_EQ(countOf(parent), 1);
    EXPECT_EQ(countOf(inner), 0);
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("找到父文件夹权限标签_文件路径：") + inner));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({parent}, true));
    EXPECT_EQ(countOf(parent), 2);
    Tools::stopFileAccessWithFilePaths({inner}, true);
    EXPECT_EQ(countOf(parent), 1);
    Tools::stopFileAccessWithFilePaths({parent}, true);
    EXPECT_EQ(countOf(parent), 0);
}

// The store is the sandbox: an item is reachable in its own folders, or when the user chose
// it or a folder holding it and the bookmark still names that very item. That an item opens
// for reading grants nothing.
TEST_F(FileAccess, OnlyOwnFoldersAndChosenItemsAreReachable)
{
    const QString chosenFile = file(QStringLiteral("chosen.txt"));
    const QString album = folder(QStringLiteral("album"));
    const QString inAlbum = file(QStringLiteral("album/sub/photo.jpg"));
    const QString outside = folder(QStringLiteral("private"));
    const QString secret = file(QStringLiteral("private/secret.txt"));
    ASSERT_TRUE(QFile::link(outside, album + QStringLiteral("/escape")));
    ASSERT_TRUE(QFile::link(secret, album + QStringLiteral("/secret-link.txt")));
    const QString replaced = file(QStringLiteral("replaced.txt"));
    const QString replacedFolder = folder(QStringLiteral("replaced-folder"));
    const QString downloads = folder(QStringLiteral("picked"));
    const QString downloaded = file(QStringLiteral("picked/") + branded() + QStringLiteral("/movie.mkv"));
    const QString besideDownloads = file(QStringLiteral("picked/notes.txt"));
    const QString earlierPick = folder(QStringLiteral("picked-before"));
    const QString downloadedBefore = file(QStringLiteral("picked-before/") + branded() + QStringLiteral("/old.mkv"));
    for (const QString &chosen : {chosenFile, album, replaced, replacedFolder})
        ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(chosen), false));
    // A download folder the user chose serves the box user's transfers as well, the earlier
    // one too; the folders picked for them serve nothing else.
    for (const QString &picked : {earlierPick, downloads}) {
        ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true));
        Tools::setDownloadPath(picked + u'/' + branded());
    }
    // The key the records are signed with, in a folder the user chose: still nobody's.
    const QString preferences = QFileInfo(kv::Folders::preferences()).canonicalFilePath();
    const QString keyFile = preferences + QStringLiteral("/kvclient.bookmarks.key");
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(preferences), false));
    ASSERT_EQ(QFile::permissions(keyFile) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    // A record anyone could compute, planted in the store for a folder nobody chose.
    const QString planted = folder(QStringLiteral("planted"));
    const QString plantedSecret = file(QStringLiteral("planted/id_rsa"));
    ASSERT_TRUE(writeFile(bookmarkFileOf(planted, false), plainRecord(planted)));
    // Another item now stands where a chosen one was: made beside it, then moved in place.
    ASSERT_TRUE(writeFile(replaced + QStringLiteral(".new"), "other"));
    ASSERT_TRUE(::rename(QFile::encodeName(replaced + QStringLiteral(".new")).constData(), QFile::encodeName(replaced).constData()) == 0);
    QDir().mkpath(replacedFolder + QStringLiteral(".new"));
    ASSERT_TRUE(QDir(replacedFolder).removeRecursively());
    ASSERT_TRUE(QDir().rename(replacedFolder + QStringLiteral(".new"), replacedFolder));

    const QString own = Tools::smallImageCacheFolderPath() + QStringLiteral("/scratch-own.txt");
    ASSERT_TRUE(writeFile(own));
    const QString ownCache = KVSDKTools::cacheDirPathForOurIpodFile() + QStringLiteral("/scratch-cache.txt");
    ASSERT_TRUE(writeFile(ownCache));
    const QString logFolder = KVSDKTools::cacheLogDir();
    const QString serviceJournal = Tools::ourAppDataArea() + QStringLiteral("/scratch-journal.json");
    ASSERT_TRUE(writeFile(serviceJournal));
    const QString defaultDownload = Tools::defaultDownloadPath() + QStringLiteral("/scratch-movie.mkv");
    ASSERT_TRUE(writeFile(defaultDownload));
    // Made for this case alone: a default folder of the other language left behind would be
    // taken up as the download folder by the cases after it.
    const bool otherLanguageFolderWasThere = QFileInfo::exists(otherLanguagesDefaultDownloadPath());
    const auto removeOtherLanguageFolder = qScopeGuard([otherLanguageFolderWasThere] {
        if (!otherLanguageFolderWasThere)
            QDir(otherLanguagesDefaultDownloadPath()).removeRecursively();
    });
    const QString otherDefaultDownload = otherLanguagesDefaultDownloadPath() + QStringLiteral("/scratch-film.mkv");
    ASSERT_TRUE(writeFile(otherDefaultDownload));
    const QString userDocument = kv::Folders::documents() + QStringLiteral("/scratch-letter.txt");
    ASSERT_TRUE(writeFile(userDocument));

    struct Case
    {
        const char *name;
        QString path;
        bool granted;
        QString countedUnder; // the key the count goes to when granted
        const char *logged;   // the refusal's log text
    };
    const Case cases[] = {
        {"not chosen, though readable", secret, false, {}, "文件权限获取失败_文件权限标签不存在"},
        {"a chosen file", chosenFile, true, chosenFile, nullptr},
        {"a chosen folder", album, true, album, nullptr},
        {"under a chosen folder", inAlbum, true, album, nullptr},
        {"through a link out of a chosen folder", album + QStringLiteral("/escape/secret.txt"), false, {},
         "文件权限获取失败_文件权限标签转化失败"},
        {"a link out of a chosen folder", album + QStringLiteral("/secret-link.txt"), false, {},
         "文件权限获取失败_文件权限标签转化失败"},
        {"missing under a chosen folder", album + QStringLiteral("/none.jpg"), false, {}, "文件权限获取失败_文件不存在"},
        {"inside a picture cache of the data area", own, true, own, nullptr},
        {"the transfer service's journal, in the data area", serviceJournal, false, {},
         "文件权限获取失败_文件权限标签不存在"},
        {"inside the application's cache folder", ownCache, true, ownCache, nullptr},
        {"inside the default download folder", defaultDownload, true, defaultDownload, nullptr},
        {"inside the default download folder made in the other language", otherDefaultDownload, true, otherDefaultDownload,
         nullptr},
        {"in the user's documents, outside the application's folders", userDocument, false, {},
         "文件权限获取失败_文件权限标签不存在"},
        {"under a download folder chosen for every user", downloaded, true, downloads, nullptr},
        {"under an earlier download folder", downloadedBefore, true, earlierPick, nullptr},
        {"beside the download folder, in the folder picked for it", besideDownloads, false, {},
         "文件权限获取失败_文件权限标签转化失败"},
        {"the folder picked for downloads, as an upload source", downloads, false, {},
         "文件权限获取失败_文件权限标签转化失败"},
        {"the bookmark store, as a download destination", Tools::bookMarkFolderPath(true), false, {},
         "文件权限获取失败_权限标签存储不可访问"},
        {"a box user's folder of records", Tools::bookMarkFolderPath(false), false, {},
         "文件权限获取失败_权限标签存储不可访问"},
        {"a record of the store", bookmarkFileOf(chosenFile, false), false, {}, "文件权限获取失败_权限标签存储不可访问"},
        {"the key the records are signed with", keyFile, false, {}, "文件权限获取失败_权限标签存储不可访问"},
        {"the logs, which no transfer uses", logFolder, false, {}, "文件权限获取失败_文件权限标签不存在"},
        {"under a folder whose record was planted", plantedSecret, false, {}, "文件权限获取失败_文件权限标签转化失败"},
        {"a chosen file that was replaced", replaced, false, {}, "文件权限获取失败_文件权限标签转化失败"},
        {"a chosen folder that was replaced", replacedFolder, false, {}, "文件权限获取失败_文件权限标签转化失败"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        EXPECT_EQ(Tools::accessFileWithFilePaths({c.path}, false), c.granted);
        if (c.granted) {
            EXPECT_EQ(countOf(c.countedUnder), 1);
            Tools::stopFileAccessWithFilePaths({c.path}, false);
            EXPECT_EQ(countOf(c.countedUnder), 0);
        } else {
            EXPECT_EQ(countOf(c.path), 0);
            EXPECT_TRUE(transmitLog().contains(QString::fromUtf8(c.logged) + QStringLiteral("_") + kUserKind
                                               + QStringLiteral("_文件路径：") + c.path))
                << transmitLog().toStdString();
        }
    }
    // The same paths in one batch, each after all the others and each twice: every path is
    // answered as it was alone, whatever the batch learnt of the records before it, and
    // stopping the batch gives every count back.
    QStringList batch;
    QHash<QString, qint64> counted;
    for (const Case &c : cases) {
        batch.append(c.path);
        if (c.granted)
            counted[c.countedUnder] += 2;
    }
    for (qsizetype i = qsizetype(std::size(cases)) - 1; i >= 0; --i)
        batch.append(cases[i].path);
    KVSDKTools::deleteTransmitFileToDownloadDir();
    EXPECT_FALSE(Tools::accessFileWithFilePaths(batch, false)); // as its last path, one not chosen
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = c.granted ? c.countedUnder : c.path;
        EXPECT_EQ(countOf(key), counted.value(key));
        if (!c.granted) {
            EXPECT_EQ(transmitLog().count(QString::fromUtf8(c.logged) + QStringLiteral("_") + kUserKind
                                          + QStringLiteral("_文件路径：") + c.path + u'\n'),
                      2)
                << transmitLog().toStdString();
        }
    }
    Tools::stopFileAccessWithFilePaths(batch, false);
    for (const Case &c : cases)
        EXPECT_EQ(countOf(c.granted ? c.countedUnder : c.path), 0) << c.name;

    // The planted record is refused as one this client did not write, and says so.
    KVSDKTools::deleteTransmitFileToDownloadDir();
    EXPECT_FALSE(Tools::accessFileWithFilePaths({planted}, false));
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权限获取失败_权限标签不是本程序写入_%1_标签路径：%2")
                                           .arg(kUserKind, bookmarkFileOf(planted, false))))
        << transmitLog().toStdString();
    QFile::remove(own);
    QFile::remove(serviceJournal);
    QFile::remove(ownCache);
    QFile::remove(defaultDownload);
    QFile::remove(userDocument);
}

// An item deleted and made again under the same inode number is another item wherever the
// file system can tell: by its birth time, its generation or its file handle. Nothing that
// changes while the item lives (its status change time) is part of what is compared.
TEST(ItemIdentity, AReMadeItemIsNeverTheChosenOneWhereTheFileSystemCanTell)
{
    using Identity = Tools::ItemIdentity;
    const quint32 file = S_IFREG;
    const quint32 folder = S_IFDIR;
    const Identity chosen{7, 42, file, 0, true, 1234, "1:aa"};
    const Identity bare{7, 42, file, 0, false, 0, {}};
    struct Case
    {
        const char *name;
        Identity chosen;
        Identity now;
        bool same;
    };
    const Case cases[] = {
        {"the same item", chosen, chosen, true},
        {"re-made, another generation", chosen, {7, 42, file, 0, true, 98765, "1:aa"}, false},
        {"re-made, the generation no longer given", chosen, {7, 42, file, 0, false, 0, "1:aa"}, false},
        {"re-made, a birth time only now", chosen, {7, 42, file, 111, true, 1234, "1:aa"}, false},
        {"re-made, by birth time alone", {7, 42, file, 111, false, 0, {}}, {7, 42, file, 222, false, 0, {}}, false},
        {"the same item, by birth time alone", {7, 42, file, 111, false, 0, {}}, {7, 42, file, 111, false, 0, {}}, true},
        {"re-made, by its handle alone", {7, 42, file, 0, false, 0, "1:aa"}, {7, 42, file, 0, false, 0, "1:bb"}, false},
        {"re-made, the handle no longer given", {7, 42, file, 0, false, 0, "1:aa"}, bare, false},
        {"another inode", chosen, {7, 43, file, 0, true, 1234, "1:aa"}, false},
        {"another device", chosen, {8, 42, file, 0, true, 1234, "1:aa"}, false},
        {"a folder chosen, a file now", {7, 42, folder, 0, false, 0, {}}, bare, false},
        // Nothing to tell a re-made item by: the same device, inode number and type count.
        {"none of them given", bare, bare, true},
        // A record of the store before knows neither type nor handle, and needs neither.
        {"an earlier record", {7, 42, 0, 0, true, 1234, {}}, chosen, true},
        {"an earlier record, re-made", {7, 42, 0, 0, true, 1234, {}}, {7, 42, file, 0, true, 5, "1:aa"}, false},
        {"an earlier record, none given", {7, 42, 0, 0, false, 0, {}}, bare, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tools::isSameItem(c.chosen, c.now), c.same);
    }
}

// On this machine's file system: a file deleted and made again until its inode number comes
// back is told apart by what the identity reads, even with the birth time left out.
TEST_F(FileAccess, AReMadeFileIsAnotherItemWithoutItsBirthTime)
{
    const QString path = file(QStringLiteral("remade.txt"));
    const auto chosen = Tools::itemIdentity(path);
    ASSERT_TRUE(chosen);
    if (!chosen->hasGeneration)
        GTEST_SKIP() << "this file system gives no generation numbers";
    std::optional<Tools::ItemIdentity> again;
    for (int attempt = 0; attempt < 2000 && !(again && again->inode == chosen->inode); ++attempt) {
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(writeFile(path));
        again = Tools::itemIdentity(path);
        ASSERT_TRUE(again);
    }
    if (again->inode != chosen->inode)
        GTEST_SKIP() << "the inode number did not come back";
    Tools::ItemIdentity before = *chosen;
    Tools::ItemIdentity after = *again;
    before.born = after.born = 0; // as a file system without birth times reads them
    EXPECT_FALSE(Tools::isSameItem(before, after));
    EXPECT_TRUE(Tools::isSameItem(*again, *Tools::itemIdentity(path)));
}

// At sign-in, a download folder whose record no longer grants it is found, so the user is
// told once to choose it again.
TEST_F(FileAccess, ADownloadFolderWithoutAGoodRecordIsToBeChosenAgain)
{
    const QString good = folder(QStringLiteral("good"));
    const QString older = folder(QStringLiteral("older"));
    const QString unrecorded = folder(QStringLiteral("unrecorded"));
    const QString moved = folder(QStringLiteral("moved"));
    for (const QString &picked : {good, older, moved})
        ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true));
    folder(QStringLiteral("good/") + branded());
    // A record of an older store: what it wrote, with no code.
    ASSERT_TRUE(writeFile(bookmarkFileOf(older, true), plainRecord(older)));
    // The picked folder moved away and another took its name.
    ASSERT_TRUE(QDir().rename(moved, moved + QStringLiteral(".away")));
    QDir().mkpath(moved);

    struct Case
    {
        const char *name;
        QString folder;
        bool chooseAgain;
    };
    const Case cases[] = {
        {"in the Downloads folder", Tools::userDownloadsFolder() + u'/' + branded(), false},
        {"in a picked folder with its record", good + u'/' + branded(), false},
        {"not made yet in a picked folder with its record", good + QStringLiteral("/sub/") + branded(), false},
        {"with a record of an older store", older + u'/' + branded(), true},
        {"with no record", unrecorded + u'/' + branded(), true},
        {"in a picked folder that was replaced", moved + u'/' + branded(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        EXPECT_EQ(Tools::downloadFolderToChooseAgain(c.folder), c.chooseAgain ? c.folder : QString());
        EXPECT_EQ(transmitLog().contains(QStringLiteral("下载文件夹需要重新选择_文件路径：") + c.folder), c.chooseAgain);
    }
    KVSDKTools::deleteTransmitFileToDownloadDir();
    Tools::downloadFolderToChooseAgain(older + u'/' + branded());
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权限获取失败_权限标签不是本程序写入")));
}

// Only the default download folders (in any language) are the client's own: a folder picked
// inside Downloads lives by its record like one picked anywhere else, and is to be chosen
// again without one.
TEST_F(FileAccess, ADownloadFolderPickedInsideDownloadsLivesByItsRecord)
{
    const QString downloads = Tools::userDownloadsFolder();
    const QString mark = QFileInfo(root).fileName();
    const QString good = downloads + QStringLiteral("/good-") + mark;
    const QString replaced = downloads + QStringLiteral("/replaced-") + mark;
    const QString unrecorded = downloads + QStringLiteral("/unrecorded-") + mark;
    for (const QString &picked : {good, replaced, unrecorded})
        ASSERT_TRUE(QDir().mkpath(picked));
    for (const QString &picked : {good, replaced})
        ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true));
    ASSERT_TRUE(QDir().mkpath(good + u'/' + branded()));
    ASSERT_TRUE(QDir().rename(replaced, replaced + QStringLiteral(".away")));
    ASSERT_TRUE(QDir().mkpath(replaced));

    struct Case
    {
        const char *name;
        QString folder;
        bool chooseAgain;
    };
    const Case cases[] = {
        {"the default download folder", Tools::defaultDownloadPath(), false},
        {"inside the default download folder, not made yet", Tools::defaultDownloadPath() + QStringLiteral("/a/b"), false},
        {"the default download folder made in the other language", otherLanguagesDefaultDownloadPath(), false},
        {"picked inside Downloads, with its record", good + u'/' + branded(), false},
        {"picked inside Downloads, with its record, not made yet", good + QStringLiteral("/sub/") + branded(), false},
        {"picked inside Downloads and replaced", replaced + u'/' + branded(), true},
        {"picked inside Downloads, no record", unrecorded + u'/' + branded(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        EXPECT_EQ(Tools::downloadFolderToChooseAgain(c.folder), c.chooseAgain ? c.folder : QString());
        EXPECT_EQ(transmitLog().contains(QStringLiteral("下载文件夹需要重新选择_文件路径：") + c.folder), c.chooseAgain);
    }
    for (const QString &picked : QStringList{good, replaced, replaced + QStringLiteral(".away"), unrecorded})
        QDir(picked).removeRecursively();
}

// A record signed as the store before wrote it: with the item's status change time and
// neither type nor handle.
QByteArray earlierStoreRecord(const QString &folder, const QString &path)
{
    struct statx status {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME | STATX_CTIME, &status) != 0)
        return {};
    QFile keyFile(kv::Folders::preferences() + QStringLiteral("/kvclient.bookmarks.key"));
    if (!keyFile.open(QIODevice::ReadOnly))
        return {};
    const QByteArray key = keyFile.readAll();
    const QString base = kv::Folders::documents() + QStringLiteral("/korviCloud.bookMark");
    const QString place = folder.mid(base.size()) + u'/' + KVSDKTools::md5ForString(path);
    const qint64 born = (status.stx_mask & STATX_BTIME)
        ? qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
        : 0;
    QJsonObject record{
        {QStringLiteral("path"), path},
        {QStringLiteral("device"), QString::number((quint64(status.stx_dev_major) << 32) | status.stx_dev_minor)},
        {QStringLiteral("inode"), QString::number(quint64(status.stx_ino))},
        {QStringLiteral("born"), QString::number(born)},
        {QStringLiteral("generation"), QString()},
        {QStringLiteral("changed"),
         QString::number(qint64(status.stx_ctime.tv_sec) * 1000000000 + status.stx_ctime.tv_nsec)}};
    QByteArray message = QByteArrayLiteral("kvclient bookmark 2\n") + place.toUtf8() + '\n';
    for (const char *field : {"path", "device", "inode", "born", "generation", "changed"})
        message += record.value(QLatin1String(field)).toString().toUtf8() + '\n';
    record.insert(QStringLiteral("code"),
                  QString::fromLatin1(QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex()));
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// On a file system that keeps neither birth times nor generations nor handles (ramfs, in a
// mount namespace of the test's own), ordinary use leaves every record good: the client
// making the download folder in the picked folder, files landing in and beside it, the user
// editing a chosen file or saving one in a chosen folder, and a record of the store before.
TEST_F(FileAccess, OrdinaryUseNeverVoidsARecordOnAFileSystemThatKeepsNoBirthTimes)
{
    if (!kv::test::OwnMountNamespace::inside())
        return kv::test::OwnMountNamespace::runCurrentTest();
    kv::test::MemoryDisk disk(root + QStringLiteral("/ramfs"), "ramfs");
    if (!disk.ready())
        GTEST_SKIP() << disk.problem().toStdString();
    const auto bare = Tools::itemIdentity(disk.path());
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->born == 0 && !bare->hasGeneration && bare->handle.isEmpty())
        << "ramfs gave something to tell a re-made item by";

    // A folder picked for downloads: the client makes the download folder in it, downloads
    // land there, the user saves a file of theirs beside it; at the next sign-in it holds.
    const QString picked = disk.path() + QStringLiteral("/picked");
    ASSERT_TRUE(QDir().mkpath(picked));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true));
    const QString target = picked + u'/' + branded();
    ASSERT_TRUE(QDir().mkpath(target));
    Tools::setDownloadPath(target);
    EXPECT_TRUE(Tools::accessFileWithFilePaths({target}, false)) << transmitLog().toStdString();
    ASSERT_TRUE(writeFile(target + QStringLiteral("/one.bin")));
    ASSERT_TRUE(writeFile(picked + QStringLiteral("/notes.txt")));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({target}, false)) << transmitLog().toStdString();
    EXPECT_TRUE(Tools::accessFileWithFilePaths({target + QStringLiteral("/one.bin")}, false));
    EXPECT_EQ(Tools::downloadFolderToChooseAgain(target), QString());
    EXPECT_TRUE(Tools::accessFileWithFilePaths(Tools::historyDownloadPaths(), true));

    // Items chosen for upload: a file edited in place, a folder that gained a file.
    const QString report = disk.path() + QStringLiteral("/report.txt");
    ASSERT_TRUE(writeFile(report, "first"));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(report), false));
    {
        QFile edit(report);
        ASSERT_TRUE(edit.open(QIODevice::Append));
        edit.write(" and more");
    }
    EXPECT_TRUE(Tools::accessFileWithFilePaths({report}, false)) << transmitLog().toStdString();
    const QString album = disk.path() + QStringLiteral("/album");
    ASSERT_TRUE(QDir().mkpath(album));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(album), false));
    ASSERT_TRUE(writeFile(album + QStringLiteral("/new.jpg")));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({album, album + QStringLiteral("/new.jpg")}, false));

    // A record the store before wrote still counts once the folder changed.
    const QString older = disk.path() + QStringLiteral("/older");
    ASSERT_TRUE(QDir().mkpath(older));
    const QString store = Tools::bookMarkFolderPath(false);
    ASSERT_TRUE(writeFile(bookmarkFileOf(older, false), earlierStoreRecord(store, older)));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({older}, false)) << transmitLog().toStdString();
    ASSERT_TRUE(writeFile(older + QStringLiteral("/later.txt")));
    EXPECT_TRUE(Tools::accessFileWithFilePaths({older + QStringLiteral("/later.txt")}, false));

    // A chosen file deleted and made again takes the next inode number: not the one chosen.
    ASSERT_TRUE(QFile::remove(report));
    ASSERT_TRUE(writeFile(report, "another"));
    EXPECT_FALSE(Tools::accessFileWithFilePaths({report}, false));
}

// The page may open and reveal what the user chose to upload, in later runs too.
TEST_F(FileAccess, ItemsChosenForABoxUserAreRemembered)
{
    const QString chosen = file(QStringLiteral("upload/report.pdf"));
    const QString beside = file(QStringLiteral("upload/other.pdf"));
    EXPECT_FALSE(Tools::isInsideAllowedRoots(chosen));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(chosen), false));
    EXPECT_TRUE(Tools::chosenItems().contains(chosen));
    EXPECT_TRUE(Tools::isInsideAllowedRoots(chosen));
    EXPECT_FALSE(Tools::isInsideAllowedRoots(beside));
    // A folder chosen for every user (a download folder's parent) is no such item.
    const QString picked = folder(QStringLiteral("picked-parent"));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true));
    EXPECT_FALSE(Tools::chosenItems().contains(picked));
}

TEST_F(FileAccess, AnItemThatDoesNotOpenForReadingGetsNoBookmark)
{
    // A socket does not open for reading, for root neither.
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    const QString socket = root + QStringLiteral("/service.sock");
    ASSERT_TRUE(server.listen(socket));
    std::vector<QString> unreadable{socket};
    if (::geteuid() != 0) {
        const QString locked = file(QStringLiteral("locked.txt"));
        QFile::setPermissions(locked, {});
        unreadable.push_back(locked);
    }
    for (const QString &path : unreadable) {
        SCOPED_TRACE(path.toStdString());
        KVSDKTools::deleteTransmitFileToDownloadDir();
        EXPECT_FALSE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(path), false));
        const QString log = transmitLog();
        EXPECT_TRUE(log.contains(QStringLiteral("文件权标签保存失败_权限标签无法打开对应文件_普通文件权限标签_文件路径：") + path));
        EXPECT_TRUE(log.contains(QStringLiteral("\n系统错误：")));
        EXPECT_TRUE(log.contains(QStringLiteral(" fh=-1")));
        EXPECT_FALSE(QFileInfo::exists(bookmarkFileOf(path, false)));
        EXPECT_FALSE(Tools::accessFileWithFilePaths({path}, false));
        EXPECT_EQ(countOf(path), 0);
    }
}

TEST_F(FileAccess, AListAnswersAsItsLastPathThatWasMissingOrNeededABookmark)
{
    const QString good = folder(QStringLiteral("good"));
    const QString bare = folder(QStringLiteral("bare"));
    const QString own = Tools::smallImageCacheFolderPath() + QStringLiteral("/scratch-list.txt");
    ASSERT_TRUE(writeFile(own));
    const QString gone = root + QStringLiteral("/gone");
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(good), true));

    struct Case
    {
        QStringList paths;
        bool answer;
    };
    const Case cases[] = {
        {{good, bare}, false},
        {{bare, good}, true},
        {{bare, own}, false}, // an item of the application's own changes nothing
        {{good, own}, true},
        {{own}, true},
        {{gone}, false},      // a missing path is refused
        {{good, gone}, false},
        {{gone, good}, true},
        {{}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.paths.join(u',').toStdString());
        EXPECT_EQ(Tools::accessFileWithFilePaths(c.paths, true), c.answer);
        Tools::stopFileAccessWithFilePaths(c.paths, true);
    }
    EXPECT_EQ(countOf(good), 0);
    EXPECT_EQ(countOf(own), 0);
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权限获取失败_文件不存在_%1_文件路径：%2").arg(kAllUserKind, gone)));
    QFile::remove(own);
}

TEST_F(FileAccess, BadBookmarksAndBadPathsAnswerNoWithoutHarm)
{
    const QString target = folder(QStringLiteral("target"));
    const QString other = folder(QStringLiteral("other"));
    const QString loop = root + QStringLiteral("/loop");
    QFile::link(loop, loop);
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(target), true));
    QFile record(bookmarkFileOf(target, true));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QByteArray ownRecord = record.readAll();
    record.close();

    struct Case
    {
        const char *name;
        QByteArray bookmark; // written as the target's bookmark file
        bool answer;
        const char *logged;
    };
    const Case cases[] = {
        {"garbage", QByteArray("\xff\xfe\x00garbage", 10), false, "文件权限获取失败_文件权限标签转化失败"},
        {"another item", other.toUtf8(), false, "文件权限获取失败_文件权限标签转化失败"},
        {"a vanished item", (root + QStringLiteral("/vanished")).toUtf8(), false, "文件权限获取失败_文件权限标签转化失败"},
        {"a relative path", QByteArray("target"), false, "文件权限获取失败_文件权限标签转化失败"},
        {"a huge file", QByteArray(100000, '/'), false, "文件权限获取失败_文件权限标签转化失败"},
        {"a bare path, as an older store kept it", target.toUtf8(), false, "文件权限获取失败_文件权限标签转化失败"},
        {"the target's record with another inode",
         QByteArray(R"({"path":")") + target.toUtf8() + R"(","device":"1","inode":"1","born":"0"})", false,
         "文件权限获取失败_文件权限标签转化失败"},
        {"empty", QByteArray(), false, "文件权限获取失败_文件权限标签不存在"},
        {"the target's own record", ownRecord, true, "文件权限写入"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        ASSERT_TRUE(writeFile(bookmarkFileOf(target, true), c.bookmark));
        EXPECT_EQ(Tools::accessFileWithFilePaths({target}, true), c.answer);
        if (!c.answer) {
            EXPECT_TRUE(transmitLog().contains(QString::fromUtf8(c.logged)));
        }
        Tools::stopFileAccessWithFilePaths({target}, true);
        EXPECT_EQ(countOf(target), 0);
    }

    // Paths that name nothing this system can open count as missing, and are refused.
    const QString badPaths[] = {loop, root + QStringLiteral("/a") + QChar(0) + QStringLiteral("b"),
                                root + u'/' + QChar(0xD800) + QStringLiteral("x"), QString(), root + QStringLiteral("/none")};
    for (const QString &path : badPaths) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(Tools::accessFileWithFilePaths({path}, false));
        EXPECT_EQ(countOf(path), 0);
        Tools::stopFileAccessWithFilePaths({path}, false);
        EXPECT_FALSE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(path), false));
        Tools::removeBookmarkDataWithPaths({path}, false);
    }
    EXPECT_FALSE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl(), false));
    EXPECT_FALSE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl(QStringLiteral("http://127.0.0.1/x")), false));
    Tools::stopFileAccessWithFilePaths({}, false);
    Tools::removeBookmarkDataWithPaths({}, false);

    auto *tools = Tools::shareFunctionTools();
    tools->addFileAccessCountWithPathKey(QString());
    tools->removeFileAccessCountWithPathKey(QString());
    tools->removeFileAccessCountWithPathKey(QStringLiteral("never-counted"));
    EXPECT_EQ(tools->fileAccessCountWithFilePathKey(QString()), 0);
    EXPECT_EQ(tools->fileAccessCountWithFilePathKey(QStringLiteral("never-counted")), 0);
}

TEST_F(FileAccess, AStoreThatCannotBeWrittenAnswersNo)
{
    const QString chosen = folder(QStringLiteral("chosen"));
    // The bookmark store's folder cannot be made where a file already has its name.
    const QString store = Tools::ourAppDocumentArea() + QStringLiteral("/korviCloud.bookMark");
    const QString aside = store + QStringLiteral(".aside");
    ASSERT_TRUE(!QFileInfo::exists(store) || QDir().rename(store, aside));
    ASSERT_TRUE(writeFile(store));
    EXPECT_FALSE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(chosen), true));
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权标签保存失败_权限标签无法转化为二进制数据_用户设置的下载文件夹权限标签_文件路径：") + chosen));
    EXPECT_FALSE(Tools::accessFileWithFilePaths({chosen}, true));
    QFile::remove(store);
    if (QFileInfo::exists(aside))
        QDir().rename(aside, store);
}

TEST_F(FileAccess, BoxUsersHaveTheirOwnStoreInsideTheDocuments)
{
    const QString photo = file(QStringLiteral("photo.png"));
    QFile::setPermissions(photo, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(photo), false));
    EXPECT_TRUE(transmitLog().contains(QStringLiteral("文件权限写入成功1：") + photo));
    const QString base = Tools::ourAppDocumentArea() + QStringLiteral("/korviCloud.bookMark/");
    EXPECT_EQ(Tools::bookMarkFolderPath(false), base + QStringLiteral("alice/box-1"));
    EXPECT_EQ(Tools::bookMarkFolderPath(true), base + QStringLiteral("downloadFolder.bookMark"));

    KVDeviceManager *manager = Tools::singleDeviceManager();
    const QStringList hostile = {QStringLiteral(".."), QStringLiteral("../../etc"), QString(), QStringLiteral("a%2Fb")};
    QSet<QString> seen;
    for (const QString &name : hostile) {
        SCOPED_TRACE(name.toStdString());
        auto account = std::make_shared<KVDeviceAccountModel>();
        account->userName = name;
        manager->setCurrentDeviceAccountInfo(account);
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = name;
        manager->setCurrentConnectDevice(device);
        const QString store = Tools::bookMarkFolderPath(false);
        EXPECT_EQ(QDir::cleanPath(store), store);
        EXPECT_TRUE(store.startsWith(base));
        EXPECT_EQ(store.mid(base.size()).count(u'/'), 1);
        EXPECT_FALSE(QFileInfo::exists(bookmarkFileOf(photo, false)));
        seen.insert(store);
    }
    EXPECT_EQ(seen.size(), hostile.size());
}

TEST_F(FileAccess, EightThreadsLeaveTheCountsConsistent)
{
    const QString shared = folder(QStringLiteral("shared"));
    const QString inner = folder(QStringLiteral("shared/inner"));
    const QString plain = Tools::smallImageCacheFolderPath() + QStringLiteral("/scratch-threads.txt");
    ASSERT_TRUE(writeFile(plain));
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(shared), true));
    const QStringList paths{shared, inner, plain};
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (!Tools::accessFileWithFilePaths(paths, true))
                    ++refused;
                Tools::stopFileAccessWithFilePaths(paths, true);
            }
            if (!Tools::accessFileWithFilePaths(paths, true))
                ++refused;
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(countOf(shared), 16); // the folder and the path inside it, once per thread
    EXPECT_EQ(countOf(inner), 0);
    EXPECT_EQ(countOf(plain), 8);
    for (int t = 0; t < 8; ++t)
        Tools::stopFileAccessWithFilePaths(paths, true);
    EXPECT_EQ(countOf(shared), 0);
    EXPECT_EQ(countOf(plain), 0);
}

} // namespace
