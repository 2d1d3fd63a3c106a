/*
 * Checks how KVFunctionTools chooses, makes, stores and remembers the download folder, how it lays
 * out and closes the application's own folders, and which local paths the page may open or delete.
 * The tests use real directories together with the settings store that kv::UserDefaults shares
 * across the process, so the fixture clears the download settings before and after each test. In
 * most cases setDownloadPath writes a choice, downloadArea turns the stored choice into a folder
 * and may write another one back, and the checks then read the raw setting, the history or the
 * disk. The parameterized fixture also changes environment variables and the folder root, and has
 * to restore them before the base class tears down.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

using Tools = KVFunctionTools;

// Name of the default download folder in the language in force at the moment of the call, "From
// Korvi" in English for instance. It is asked for anew each time because a language switch changes
// the answer.
QString branded()
{
    return Tools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Come_From_Korvi"));
}

// The count is looked up by the MD5 of the path's text, so the path has to be spelled exactly as
// the tools spelled it; a trailing slash would already ask for another entry.
qint64 countOf(const QString &path)
{
    return Tools::shareFunctionTools()->fileAccessCountWithFilePathKey(KVSDKTools::md5ForString(path));
}

class DownloadFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp and the test body is skipped. It has to come first because
        // canonicalFilePath gives an empty string for a directory that does not exist, and the
        // tests would then build paths from the root.
        ASSERT_TRUE(m_dir.isValid());
        // Links are resolved here, once, because the tests compare paths as text.
        elsewhere = QFileInfo(m_dir.path()).canonicalFilePath();
        clearSettings();
    }
    void TearDown() override { clearSettings(); }

    // Static and separate from SetUp because a test may also need a clean start halfway through.
    // It leaves kChosenItemPathsKey alone, so a test that writes that list removes it itself.
    static void clearSettings()
    {
        auto &defaults = kv::UserDefaults::standard();
        defaults.remove(Tools::kDownloadPathKey);
        defaults.remove(Tools::kNeedAccessDownloadPathsKey);
        defaults.remove(Tools::kDefaultDownloadStateKey);
        defaults.remove(Tools::kUsedDownloadPathsKey);
    }

    // Reads the raw setting without going through downloadPath or downloadArea, which lets a test
    // tell a folder that was merely answered from one that was written to the settings.
    static QString stored() { return kv::UserDefaults::standard().value(Tools::kDownloadPathKey).toString(); }

    // Lies in the scratch home but beside Downloads, so folders made here count as outside
    // Downloads. QTemporaryDir replaces the X's with a unique ending and deletes the directory
    // together with the fixture.
    QTemporaryDir m_dir{kv::test::TestEnvironment::home() + QStringLiteral("/elsewhere-XXXXXX")};
    QString elsewhere;
};

TEST_F(DownloadFolder, TheApplicationsFoldersLieInTheScratchHome)
{
    const QString home = kv::test::TestEnvironment::home();
    EXPECT_EQ(Tools::ourAppDataArea(), kv::Folders::applicationSupport() + QStringLiteral("/KorviCloudPro"));
    EXPECT_TRUE(QFileInfo(Tools::ourAppDataArea()).isDir());
    EXPECT_EQ(Tools::ourAppDocumentArea(), kv::Folders::documents());
    EXPECT_EQ(Tools::userDownloadsFolder(), home + QStringLiteral("/Downloads"));
    EXPECT_EQ(Tools::defaultDownloadPath(), home + QStringLiteral("/Downloads/") + branded());

    // The caches lie in a folder of the current box and account: two boxes never share one.
    KVDeviceManager *manager = Tools::singleDeviceManager();
    // The account is set before any box because its userName is part of the cache path: box-A with
    // alice gives box-A/alice/korvi.origin.image under the data area.
    auto account = std::make_shared<KVDeviceAccountModel>();
    account->userName = QStringLiteral("alice");
    manager->setCurrentDeviceAccountInfo(account);
    // Makes the box current and only then asks for the folders, since the answers depend on the
    // current box. The order of the four answers has to match tiers below, where the loop pairs
    // them by index.
    const auto onBox = [&](const QString &id) {
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = id;
        manager->setCurrentConnectDevice(device);
        return QStringList{Tools::orignImageCacheFolderPath(), Tools::middleImageCacheFolderPath(),
                           Tools::smallImageCacheFolderPath(), Tools::documentFileCacheFolderPath()};
    };
    const QStringList first = onBox(QStringLiteral("box-A"));
    const QStringList second = onBox(QStringLiteral("box-B"));
    const QStringList tiers{QStringLiteral("korvi.origin.image"), QStringLiteral("korvi.middle.image"),
                            QStringLiteral("korvi.small.image"), QStringLiteral("korvi.origin.document")};
    for (int i = 0; i < tiers.size(); ++i) {
        EXPECT_EQ(first.at(i), Tools::ourAppDataArea() + QStringLiteral("/box-A/alice/") + tiers.at(i));
        // By now box-B is current; the folder of box-A must still be there after the switch.
        EXPECT_TRUE(QFileInfo(first.at(i)).isDir());
        EXPECT_NE(first.at(i), second.at(i));
    }
    EXPECT_TRUE(onBox(QStringLiteral("../..")).constFirst().startsWith(Tools::ourAppDataArea() + u'/'));
}

TEST_F(DownloadFolder, TheStoredFolderIsKeptReplacedOrMadeAgain)
{
    // Nothing stored: the default, made and stored.
    const QString fallback = Tools::defaultDownloadPath();
    // Removed first, so that the isDir check below shows downloadArea making the folder and not
    // finding one from an earlier test.
    QDir(fallback).removeRecursively();
    EXPECT_EQ(Tools::downloadArea(), fallback);
    EXPECT_TRUE(QFileInfo(fallback).isDir());
    EXPECT_EQ(stored(), fallback);
    EXPECT_EQ(Tools::downloadPath(), fallback);

    // A folder without the branded name is replaced by the default.
    Tools::setDownloadPath(elsewhere + QStringLiteral("/plain"));
    EXPECT_EQ(Tools::downloadArea(), fallback);
    EXPECT_EQ(stored(), fallback);

    // A missing folder under Downloads is made again.
    const QString under = Tools::userDownloadsFolder() + QStringLiteral("/mine/") + branded();
    Tools::setDownloadPath(under);
    EXPECT_EQ(Tools::downloadArea(), under);
    EXPECT_TRUE(QFileInfo(under).isDir());

    // A missing folder elsewhere is made only through its parent's access, which is then
    // stopped again.
    const QString parent = elsewhere + QStringLiteral("/chosen");
    QDir().mkpath(parent);
    const QString away = parent + u'/' + branded();
    Tools::setDownloadPath(away);
    // The chosen path is answered although the folder could not be made: lacking access neither
    // falls back to the default nor changes the choice.
    EXPECT_EQ(Tools::downloadArea(), away);
    EXPECT_FALSE(QFileInfo::exists(away)); // no bookmark for the parent yet
    // The bookmark is for the parent and not for away itself, because making a folder needs access
    // to the directory that will hold it.
    ASSERT_TRUE(Tools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(parent), true));
    EXPECT_EQ(Tools::downloadArea(), away);
    EXPECT_TRUE(QFileInfo(away).isDir());
    // Starting access raises this count and stopping lowers it, so anything above 0 would mean
    // that the parent was left open.
    EXPECT_EQ(countOf(parent), 0);
    EXPECT_EQ(Tools::downloadArea(), away); // now it is there
}

// The download folder is chosen once: a switch of the client's language keeps it, and a
// default folder made in the other language is found and used rather than a second one made.
TEST_F(DownloadFolder, ALanguageSwitchKeepsTheDownloadFolder)
{
    auto &defaults = kv::UserDefaults::standard();
    // A destructor does the cleanup because the ASSERTs in the loop can leave the test early;
    // without it the tests that follow would run in the language of the failed row.
    struct Restore
    {
        ~Restore() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } restore;
    const auto speak = [&](const char *language) {
        defaults.setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(language)});
    };
    const QString downloads = Tools::userDownloadsFolder();
    const QString english = downloads + QStringLiteral("/From Korvi");
    const QString chinese = downloads + QString::fromUtf8("/来自Korvi");
    const struct
    {
        const char *what;
        const char *first;  // the language the folder was made in
        const char *then;   // the language after the switch
        bool stored;        // whether the settings still name the folder
        QString expected;
    } cases[] = {
        {"English, then Chinese", "en", "zh-Hans", true, english},
        {"Chinese, then English", "zh-Hans", "en", true, chinese},
        {"English, settings lost, then Chinese", "en", "zh-Hans", false, english},
        {"Chinese, settings lost, then English", "zh-Hans", "en", false, chinese},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.what);
        // Both folders go before each row. A default folder that exists in either language is
        // reused, so one left by the previous row would be picked up here and the row would start
        // from the wrong folder.
        QDir(english).removeRecursively();
        QDir(chinese).removeRecursively();
        clearSettings();
        speak(one.first);
        // An ASSERT, since the file written next needs this folder to exist.
        ASSERT_EQ(Tools::downloadArea(), one.expected);
        QFile earlier(one.expected + QStringLiteral("/earlier.txt"));
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.close();
        // Only the path key is dropped; the other settings stay as the first downloadArea call
        // left them.
        if (!one.stored)
            defaults.remove(Tools::kDownloadPathKey);
        speak(one.then);
        EXPECT_EQ(Tools::downloadArea(), one.expected);
        EXPECT_EQ(Tools::downloadPath(), one.expected);
        // In the rows with lost settings this shows that the folder found on disk was written back
        // as the choice, so the next call no longer depends on finding it.
        EXPECT_EQ(stored(), one.expected);
        // One folder, and what it holds still the user's to open and delete from the page.
        EXPECT_FALSE(QFileInfo::exists(one.expected == english ? chinese : english));
        EXPECT_TRUE(Tools::isInsideDownloadFolders(one.expected + QStringLiteral("/earlier.txt")));
    }
    // Nothing made before: the folder comes in the language spoken now.
    QDir(english).removeRecursively();
    clearSettings();
    speak("zh-Hans");
    EXPECT_EQ(Tools::downloadArea(), chinese);
    QDir(chinese).removeRecursively();
}

TEST_F(DownloadFolder, FoldersOutsideDownloadsGoToTheHistoryOnce)
{
    const QString downloads = Tools::userDownloadsFolder();
    EXPECT_TRUE(Tools::historyDownloadPaths().isEmpty());
    // One choice and the whole history expected after it. The lists build up from row to row, so
    // the rows cannot be reordered or run alone.
    struct Step
    {
        QString chosen;
        QStringList history;
    };
    const QString a = elsewhere + QStringLiteral("/a");
    const QString b = elsewhere + QStringLiteral("/b");
    // The history holds the parent of the chosen folder, not the folder itself: a/other/ and a
    // with the branded name both give a, which is listed once. Choices below Downloads add
    // nothing. Downloads2 does count as outside, although its text begins with that of Downloads,
    // so the comparison has to respect whole path components. The empty choice at the end changes
    // neither the history nor the setting.
    const Step steps[] = {
        {downloads + QStringLiteral("/x/") + branded(), {}},
        {a + u'/' + branded(), {a}},
        {a + QStringLiteral("/other/"), {a}}, // a trailing slash names the same folder
        {a + QStringLiteral("/") + branded() + u'2', {a}},
        {b + u'/' + branded(), {a, b}},
        {downloads + QStringLiteral("2/") + branded(), {a, b, downloads + u'2'}},
        {downloads + u'/' + branded(), {a, b, downloads + u'2'}},
        {QString(), {a, b, downloads + u'2'}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.chosen.toStdString());
        // Read before the call because an empty choice must leave the previous setting standing.
        const QString before = stored();
        Tools::setDownloadPath(step.chosen);
        EXPECT_EQ(stored(), step.chosen.isEmpty() ? before : step.chosen);
        // Joined into one string so that a mismatch prints both lists as readable lines.
        EXPECT_EQ(Tools::historyDownloadPaths().join(u'|').toStdString(), step.history.join(u'|').toStdString());
    }

    // A number where a list belongs must read as an empty history.
    kv::UserDefaults::standard().setValue(Tools::kNeedAccessDownloadPathsKey, 42);
    EXPECT_TRUE(Tools::historyDownloadPaths().isEmpty());

    EXPECT_FALSE(Tools::defalutlDownloadPathIsClose());
    // The value comes back as it went in, despite Open in one name and Close in the other: after
    // true the getter answers true.
    Tools::updateDefaultDownlaodPathOpenState(true);
    EXPECT_TRUE(Tools::defalutlDownloadPathIsClose());
    Tools::updateDefaultDownlaodPathOpenState(false);
    EXPECT_FALSE(Tools::defalutlDownloadPathIsClose());
}

// What the client keeps of the user's (bookmarks, caches of the box's pictures, documents
// and file lists) lies in folders closed to every other account, even where an earlier run
// or another program left them open.
TEST_F(DownloadFolder, TheApplicationsFoldersAreClosedToOthers)
{
    struct Case
    {
        const char *name;
        std::function<QString()> make; // makes the folder, answers the folder that must be closed
    };
    const QString documents = kv::Folders::documents();
    const QString caches = kv::Folders::caches();
    // Several rows answer a folder above the one the getter names, such as the data area for the
    // picture caches. A directory that others may not enter also bars the way to everything below
    // it, so the top folder is the one to check. The explicit return type turns each concatenation
    // into a QString before the lambda returns.
    const Case cases[] = {
        {"the bookmark store", [&]() -> QString { Tools::bookMarkFolderPath(true); return documents + QStringLiteral("/korviCloud.bookMark"); }},
        {"the data area with the picture caches", []() -> QString { Tools::smallImageCacheFolderPath(); return Tools::ourAppDataArea(); }},
        {"the file-list cache", [&]() -> QString { KVSDKTools::cacheFileDBFolderPath(); return caches + QStringLiteral("/korviCloud.cache"); }},
        {"the avatar cache", [&]() -> QString { KVSDKTools::cacheDirPathForHeadPortraitFile(); return caches + QStringLiteral("/korviCloud.headPortraitCache"); }},
        {"the exported live photos", [&]() -> QString { KVSDKTools::cacheDirPathForOurLivePhotoFile(); return caches + QStringLiteral("/korviCloud.AlbumLivePhoto"); }},
        {"the documents folder of the kit", [&]() -> QString { KVSDKTools::documentDirPathForOurApplicaton(); return documents + QStringLiteral("/korviCloud.document"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.make();
        // Opens the folder to group and others after the first make(), so that the second make()
        // has something to take back; checking only a newly made folder would miss one that
        // already existed.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0) << folder.toStdString();
        EXPECT_EQ(c.make(), folder);
        // The mask holds the four bits that 0755 gives to group and others, and leaves out the
        // owner's, which have to remain.
        EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
                  QFile::Permissions());
    }
}

// Homes of any depth, with no user folder file: the Downloads folder is "$HOME/Downloads".
class HomeOfAnyDepth : public DownloadFolder, public ::testing::WithParamInterface<const char *>
{
protected:
    void SetUp() override
    {
        // The base runs first, while the folder root is still the scratch home.
        DownloadFolder::SetUp();
        kv::UserDefaults::standard(); // stays open in the scratch home
        m_savedHome = qgetenv("HOME");
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        // The config directory named here is not created, so no user-dirs.dirs can be found in it
        // to move Downloads away from $HOME/Downloads.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(elsewhere + QStringLiteral("/config")));
        qputenv("HOME", GetParam());
        // Clearing the root makes the folders follow the environment. It comes after both
        // variables are set, so nothing looked up from here on can see the old ones.
        kv::Folders::setRoot({});
    }
    void TearDown() override
    {
        // The scratch root returns before the base class clears the settings, mirroring the order
        // in SetUp.
        kv::Folders::setRoot(kv::test::TestEnvironment::home());
        qputenv("HOME", m_savedHome);
        // qgetenv gives a null array for a variable that was not set and an empty one for a
        // variable set to nothing. The unset case has to be unset again, because an empty
        // XDG_CONFIG_HOME is not the same state.
        if (m_savedConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", m_savedConfig);
        DownloadFolder::TearDown();
    }

    QByteArray m_savedHome;
    QByteArray m_savedConfig;
};

TEST_P(HomeOfAnyDepth, GivesTheDownloadsFolderAndItsHistory)
{
    const QString home = QString::fromLatin1(GetParam());
    const QString downloads = home + QStringLiteral("/Downloads");
    EXPECT_EQ(Tools::userDownloadsFolder(), downloads);
    EXPECT_EQ(Tools::defaultDownloadPath(), downloads + u'/' + branded());

    Tools::setDownloadPath(downloads + QStringLiteral("/sub/") + branded());
    EXPECT_TRUE(Tools::historyDownloadPaths().isEmpty());
    const QString beside = home + QStringLiteral("/Downloads2");
    Tools::setDownloadPath(beside + u'/' + branded());
    // The parent here is the home folder itself. With "/root" the history becomes
    // /root/Downloads2, then /root; the next choice has the parent /root/Downloads2 again and
    // neither repeats nor moves it.
    Tools::setDownloadPath(home + QStringLiteral("/") + branded());
    Tools::setDownloadPath(beside + QStringLiteral("/again"));
    EXPECT_EQ(Tools::historyDownloadPaths().join(u'|'), QStringList({beside, home}).join(u'|'));
}

// One component and four: a shallower and a deeper home than the usual two of /home/name, so that
// nothing can count on a fixed depth.
INSTANTIATE_TEST_SUITE_P(Homes, HomeOfAnyDepth, ::testing::Values("/root", "/home/a/b/c"));

// The page's local file actions stay in the download folders the client uses or used (each
// the folder the downloads go into) and, for opening and revealing, the data area and the
// items the user chose to upload; a parent the user picked around a download folder is
// none of them.
TEST_F(DownloadFolder, ThePagesRootsAreTheDownloadFoldersNotTheirParents)
{
    const QString download = Tools::downloadArea();
    const QString picked = elsewhere + QStringLiteral("/picked");
    const QString earlier = picked + u'/' + branded();
    QDir().mkpath(earlier);
    // Chosen and then left again, which makes earlier a folder used before while download is the
    // current one.
    Tools::setDownloadPath(earlier);
    Tools::setDownloadPath(download);
    EXPECT_TRUE(Tools::historyDownloadPaths().contains(picked)); // kept for reopening access
    const QString older = elsewhere + QStringLiteral("/older");
    QDir().mkpath(older + u'/' + branded());
    // Replaces the history by hand. The older folder was never passed to setDownloadPath, so only
    // its place in this list can admit the branded folder inside it. The "/" entry must not open
    // the whole disk: /etc/passwd stays refused below.
    kv::UserDefaults::standard().setValue(Tools::kNeedAccessDownloadPathsKey,
                                          QStringList{picked, QStringLiteral("/"), older});
    QFile(download + QStringLiteral("/movie.mkv")).open(QIODevice::WriteOnly);
    QFile(picked + QStringLiteral("/beside.txt")).open(QIODevice::WriteOnly);
    QDir().mkpath(download + QStringLiteral("/sub"));
    // The link lies inside the download folder but leads out of it, so comparing the text of the
    // path is not enough.
    QFile::link(QStringLiteral("/etc"), download + QStringLiteral("/etc-link"));
    QDir().mkpath(download + QStringLiteral("2"));
    // A link to itself can never be resolved; paths through it must be refused.
    QFile::link(download + QStringLiteral("/loop"), download + QStringLiteral("/loop"));
    const QString uploaded = elsewhere + QStringLiteral("/upload/report.pdf");
    QDir().mkpath(elsewhere + QStringLiteral("/upload"));
    QFile(uploaded).open(QIODevice::WriteOnly);
    // Remembers this one file. Its neighbour other.pdf in the same folder stays refused.
    Tools::rememberChosenItem(uploaded);

    // Wherever deletes is true, opens is true as well. The reverse does not hold: the chosen
    // upload and the data area may be opened but not deleted from.
    struct Case
    {
        QString path;
        bool opens;   // isInsideAllowedRoots: open, reveal, media windows
        bool deletes; // isInsideDownloadFolders: deletion
    };
    // Files that do not exist yet are judged too, so made.txt below the missing not-yet is inside,
    // while not-yet/../../x climbs out and is refused even though the file system cannot resolve
    // not-yet. Relative paths are refused whatever they name. A path with a null character is
    // refused because a C interface would stop reading at it and see a different file, and the
    // lone surrogate in the last row has no valid UTF-8 form.
    const Case cases[] = {
        {download + QStringLiteral("/movie.mkv"), true, true},
        {download, true, true},
        {download + QStringLiteral("/not-yet/made.txt"), true, true},
        {download + QStringLiteral("/sub/../movie.mkv"), true, true},
        {earlier + QStringLiteral("/old.mkv"), true, true},
        {picked + QStringLiteral("/beside.txt"), false, false},
        {picked, false, false},
        // A download folder of a parent the history kept from before folders were remembered.
        {older + u'/' + branded() + QStringLiteral("/film.mkv"), true, true},
        {older + QStringLiteral("/letter.txt"), false, false},
        {uploaded, true, false},
        {elsewhere + QStringLiteral("/upload/other.pdf"), false, false},
        {Tools::ourAppDataArea() + QStringLiteral("/box/user/korvi.small.image/x"), true, false},
        {download + QStringLiteral("2/file"), false, false},
        {download + QStringLiteral("/etc-link/passwd"), false, false},
        {download + QStringLiteral("/etc-link"), false, false},
        {download + QStringLiteral("/../../secret"), false, false},
        {download + QStringLiteral("/sub/../../x"), false, false},
        {download + QStringLiteral("/not-yet/../../x"), false, false},
        {download + QStringLiteral("/loop/x"), false, false},
        {QStringLiteral("Downloads/movie.mkv"), false, false},
        {QStringLiteral("movie.mkv"), false, false},
        {QStringLiteral("/"), false, false},
        {QStringLiteral("/etc/passwd"), false, false},
        {QString(), false, false},
        {download + QStringLiteral("/a") + QChar(0) + QStringLiteral("b"), false, false},
        {download + u'/' + QChar(0xDC00), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(Tools::isInsideAllowedRoots(c.path), c.opens);
        EXPECT_EQ(Tools::isInsideDownloadFolders(c.path), c.deletes);
    }
    kv::UserDefaults::standard().remove(Tools::kUsedDownloadPathsKey);
    // clearSettings does not cover this key, so without this line the upload would remain an
    // allowed path for later tests.
    kv::UserDefaults::standard().remove(Tools::kChosenItemPathsKey);
}

// The remembered lists stay bounded, the oldest going first, and ignore what is no text.
TEST_F(DownloadFolder, RememberedPathsStayBounded)
{
    auto &defaults = kv::UserDefaults::standard();
    // The number 7 is skipped and the texts around it keep their order.
    defaults.setValue(Tools::kChosenItemPathsKey, QVariantList{QStringLiteral("/a"), 7, QStringLiteral("/b")});
    EXPECT_EQ(Tools::chosenItems(), QStringList({QStringLiteral("/a"), QStringLiteral("/b")}));
    // Goes five past the bound. With the two entries already stored that makes kMaxRememberedPaths
    // + 7, so /a, /b and item-0 to item-4 drop out and item-5 is the oldest left.
    for (qsizetype i = 0; i < Tools::kMaxRememberedPaths + 5; ++i)
        Tools::rememberChosenItem(QStringLiteral("/item-%1").arg(i));
    // Must be ignored: if it were taken, it would be the last item and would push out one more.
    Tools::rememberChosenItem(QStringLiteral("relative"));
    const QStringList items = Tools::chosenItems();
    EXPECT_EQ(items.size(), Tools::kMaxRememberedPaths);
    EXPECT_EQ(items.last(), QStringLiteral("/item-%1").arg(Tools::kMaxRememberedPaths + 4));
    EXPECT_FALSE(items.contains(QStringLiteral("/a")));
    defaults.remove(Tools::kChosenItemPathsKey);
}

} // namespace
