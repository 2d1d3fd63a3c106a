/*
 * Exercises the facade's upload, copy, move, download, plugin and open-path calls without moving a
 * byte: the fixture swaps the file panel, the transfer manager and the openers for lambdas that
 * record what they were handed. A call runs from the facade through the scripted panel to an
 * insert lambda, whose scripted answer travels back as the reply the test reads. Panel answers and
 * the two answer flags therefore have to be set before the call they are meant for. The record
 * lists grow through a whole test, so the expected sizes count earlier calls too. The last test
 * leaves the fixture aside and drives a real Qt file dialog.
 */
#include "tests/app/webapi/ApiToolsTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVApiToolsMediaFacade.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVSDKTools.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

using kv::test::FacadeReply;
using kv::test::runFacade;
using kv::test::ScriptedDialogProvider;

namespace {

// Expected messages go through the same string table as the client's, so a test names a key and
// holds whatever the wording.
QString localized(const char *key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QString::fromLatin1(key));
}

// A bookmark is one file named by the MD5 of the path, in a folder that depends on the all-users
// flag. Only its presence is checked, not its content. The path has to be spelled exactly as it
// was when bookmarked: a trailing slash would give another digest.
bool hasBookmark(const QString &path, bool isForAllUser)
{
    return QFileInfo::exists(KVFunctionTools::bookMarkFolderPath(isForAllUser) + u'/' + KVSDKTools::md5ForString(path));
}

// A transfer manager that records what it was handed and answers as scripted.
struct RecordedInsert
{
    // Filled by upload tasks only; copy, move and download tasks fill the file list instead, and
    // the other of the two stays empty.
    QStringList paths;
    QList<KVFileInfoPtr> files;
    // The tests meet 0 for a download, 1 for an upload, 3 for a copy and 4 for a move. The default
    // of -1 matches none of them.
    qint64 taskType = -1;
    QString desPath;
    // Taken at the moment of the call, on the calling thread; asked later from the test body it
    // would tell nothing.
    bool onMainThread = false;
};

// Each test gets its own facade, panel script, temporary folder and records, but the download
// settings are process-wide, which is why both SetUp and TearDown reset them.
class TransfersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(picks.isValid());
        dialogs = std::make_shared<ScriptedDialogProvider>();
        window = std::make_unique<QWidget>();
        services.dialogs = dialogs;
        services.openPanelAttachWindow = [this] { return window.get(); };
        // This service is given no task type, so the record has 1 written in by hand to be
        // comparable with the ones made for file tasks.
        services.insertUploadTasks = [this](const QStringList &paths, const QString &desPath,
                                            std::function<void(bool)> done) {
            inserts.append({paths, {}, 1, desPath, kv::MainQueue::isMainThread()});
            // Answers before the call returns, and reads the flag only now, so a test can change
            // it between two calls without setting the services again.
            done(answerAdded);
        };
        services.insertFileTasks = [this](const QList<KVFileInfoPtr> &files, qint64 taskType, const QString &desPath,
                                          std::function<void(bool)> done) {
            inserts.append({{}, files, taskType, desPath, kv::MainQueue::isMainThread()});
            done(answerAdded);
        };
        services.openPlugin = [this](qint64 type, const QString &url) { plugins.append({type, url}); };
        services.openLocalPath = [this](const QString &path) {
            opened.append(path);
            return openAnswer;
        };
        // Comes after all the services above are filled in. The download folder service is left
        // unset here, and the facade then uses the client's own download folder; one test sets it
        // to see an unreadable folder refused.
        tools.setPageServices(services);
        // A leftover "ask each time" setting would bring up a panel in tests that have scripted no
        // answer for one.
        kv::UserDefaults::standard().remove(KVFunctionTools::kDefaultDownloadStateKey);
    }
    void TearDown() override
    {
        KVFunctionTools::updateDefaultDownlaodPathOpenState(false);
        // A picked folder becomes the remembered download path. Left in place, it would point
        // later tests at a temporary folder that is deleted with this fixture.
        kv::UserDefaults::standard().remove(KVFunctionTools::kDownloadPathKey);
    }

    // Creates empty files named by prefix and index, such as f0.txt and f1.txt. Each is closed at
    // the end of its turn, so 501 of them don't hold 501 descriptors. A second call with the same
    // prefix opens the same names again.
    QStringList makeFiles(int count, const QString &prefix = QStringLiteral("f"))
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = picks.filePath(QStringLiteral("%1%2.txt").arg(prefix).arg(i));
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            paths.append(path);
        }
        return paths;
    }

    // Type 0 lets the panel pick files; another value makes it pick folders. The panel's answer
    // must be scripted beforehand, as this waits for the reply.
    FacadeReply upload(const QString &desPath, qint64 type = 0, int timeoutMs = 15000)
    {
        return runFacade(
            [&](KVApiTools::ComplateBlock done) { tools.uploadFileToDesPath(desPath, type, std::move(done)); },
            timeoutMs);
    }
    FacadeReply download(const QList<KVFileInfoPtr> &files)
    {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.downloadSelectedFiles(files, std::move(done)); });
    }
    // Entries with only a path and a name, the size left at its default. Nothing looks them up on
    // a box, since the insert lambda just records them.
    static QList<KVFileInfoPtr> boxFiles(int count)
    {
        QList<KVFileInfoPtr> files;
        for (int i = 0; i < count; ++i) {
            auto file = std::make_shared<KVFileInfo>();
            file->path = QStringLiteral("/box/f%1.bin").arg(i);
            file->name = QStringLiteral("f%1.bin").arg(i);
            files.append(file);
        }
        return files;
    }

    KVApiTools tools;
    KVApiTools::PageServices services;
    std::shared_ptr<ScriptedDialogProvider> dialogs;
    std::unique_ptr<QWidget> window;
    QTemporaryDir picks;
    QList<RecordedInsert> inserts;
    QList<QPair<qint64, QString>> plugins;
    QStringList opened;
    // What both insert lambdas answer: false plays a manager that refuses the task, after the
    // attempt has been recorded.
    bool answerAdded = true;
    // What the opener returns for a path; false plays a system where nothing takes the file or
    // folder.
    bool openAnswer = true;
};

TEST_F(TransfersTest, UploadOfPickedFilesWithTheirBookmarks)
{
    // 500 is the largest pick that is accepted; the refusals test uses 501.
    const QStringList files = makeFiles(500);
    dialogs->answerOk(files);
    // 500 bookmarks, each written durably: seconds under the sanitizers on a busy machine.
    // The wait is a limit for a hung upload, not a measure of its speed.
    const FacadeReply reply = upload(QStringLiteral("/box/dest"), 0, 120000);
    EXPECT_EQ(reply.data, QByteArray(R"({"error_code":0})"));
    ASSERT_EQ(inserts.size(), 1);
    // Compares the order as well: the manager gets the files as the panel gave them.
    EXPECT_EQ(inserts[0].paths, files);
    EXPECT_EQ(inserts[0].desPath, QStringLiteral("/box/dest"));
    EXPECT_TRUE(inserts[0].onMainThread);
    // The bookmarks are looked for in the store that is not for all users, unlike those of picked
    // download folders. The assertion stops at the first one missing instead of printing up to 500
    // failures.
    for (const QString &path : files)
        ASSERT_TRUE(hasBookmark(path, false)) << qPrintable(path);

    ASSERT_EQ(dialogs->calls().size(), 1);
    const auto call = dialogs->calls().first();
    EXPECT_TRUE(call.onMainThread);
    EXPECT_EQ(call.window, window.get());
    EXPECT_TRUE(call.options.canChooseFiles);
    EXPECT_FALSE(call.options.canChooseDirectories);
    EXPECT_TRUE(call.options.allowsMultipleSelection);
    EXPECT_FALSE(call.options.canCreateDirectories);
    EXPECT_EQ(call.options.prompt, localized("DL_Button_Upload"));
    EXPECT_EQ(call.options.directory, QDir::homePath());

    // Any other pick type picks folders.
    dialogs->answerOk({picks.path()});
    EXPECT_FALSE(upload(QStringLiteral("/box/dest"), 3).error);
    EXPECT_FALSE(dialogs->calls().last().options.canChooseFiles);
    EXPECT_TRUE(dialogs->calls().last().options.canChooseDirectories);
    EXPECT_EQ(inserts.last().paths, QStringList{picks.path()});
}

TEST_F(TransfersTest, UploadRefusals)
{
    // No destination answers at once, before any panel.
    bool answered = false;
    // The callback may hold a reference to a local because the answer comes before the call
    // returns. No event loop runs before the check below, so a posted answer would fail it.
    tools.uploadFileToDesPath(QString(), 0, [&](const std::optional<kv::Error> &error, const QByteArray &) {
        answered = true;
        EXPECT_EQ(error->userInfo.value(KVApiReply::kErrorMessageKey).toString(), localized("DL_Task_Path_Not_Exist"));
    });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(dialogs->calls().isEmpty());

    const QStringList many = makeFiles(501);
    // Each row gives the panel's button, its paths, the manager's answer and the message expected.
    // A null and an empty path are dropped, so the third row ends like the fourth, which picked
    // nothing.
    const struct
    {
        bool ok;
        QStringList paths;
        bool added;
        const char *key;
    } cases[] = {
        {true, many, true, "DL_Upload_Max_File_Count"},
        {false, {}, true, "DL_Toast_Operation_Been_Cancelled"},
        {true, {QString(), QStringLiteral("")}, true, "DL_Selecte_Need_Upload_Files"},
        {true, {}, true, "DL_Selecte_Need_Upload_Files"},
        {true, many.mid(0, 2), false, "DL_Upload_Download_Task_Add_Error"},
    };
    for (const auto &c : cases) {
        if (c.ok)
            dialogs->answerOk(c.paths);
        else
            dialogs->answerCancel();
        answerAdded = c.added;
        const qsizetype before = inserts.size();
        const FacadeReply reply = upload(QStringLiteral("/box/dest"));
        EXPECT_EQ(reply.message(), localized(c.key)) << c.key;
        // A closed panel is told by its code; every other failure keeps -1.
        EXPECT_EQ(reply.code(), c.ok ? -1 : KVApiReply::kUserCancelledCode) << c.key;
        // Only the last row gets as far as the manager, which refuses it: the count goes from 0 to
        // 1 there and stays at 0 for the four rows before.
        EXPECT_EQ(inserts.size(), before + (c.added ? 0 : 1)) << c.key;
    }
}

TEST_F(TransfersTest, CopyAndMoveEntriesAndDestinations)
{
    // Two of the four entries survive: a string is no dictionary, and a path of 12 is a number,
    // not text. The first is flagged as a directory in spite of its file-like name, and the two
    // kept entries end up with different file types.
    const QVariantList entries{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/movie.mp4")}, {QStringLiteral("is_dir"), true}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/a/song.mp3")}, {QStringLiteral("is_dir"), false}},
        QStringLiteral("not a dictionary"),
        QVariantMap{{QStringLiteral("path"), 12}},
    };
    const FacadeReply copied = runFacade([&](KVApiTools::ComplateBlock done) {
        tools.copyFiles(entries, QStringLiteral("/b"), true, QStringLiteral("/secret"), std::move(done));
    });
    EXPECT_FALSE(copied.error);
    ASSERT_EQ(inserts.size(), 1);
    EXPECT_EQ(inserts[0].taskType, 3);
    EXPECT_EQ(inserts[0].desPath, QStringLiteral("/b"));
    ASSERT_EQ(inserts[0].files.size(), 2);
    // The entries carry no name, so this one is the last part of the path.
    EXPECT_EQ(inserts[0].files[0]->name, QStringLiteral("movie.mp4"));
    EXPECT_EQ(inserts[0].files[0]->fileType, 6u);
    EXPECT_EQ(inserts[0].files[1]->fileType, 2u);
    EXPECT_EQ(inserts[0].files[1]->path, QStringLiteral("/a/song.mp3"));

    // An empty list still reaches the manager.
    const FacadeReply moved = runFacade([&](KVApiTools::ComplateBlock done) {
        tools.moveFiles(QVariantList(), QStringLiteral("/b"), false, QString(), std::move(done));
    });
    EXPECT_FALSE(moved.error);
    ASSERT_EQ(inserts.size(), 2);
    EXPECT_EQ(inserts[1].taskType, 4);
    EXPECT_TRUE(inserts[1].files.isEmpty());

    // A missing destination gives move and copy the same words but different codes. The list has
    // to be a real list: an invalid variant and a map are both refused, while the empty list above
    // was accepted.
    const struct
    {
        bool move;
        QVariant list;
        QString desPath;
        bool added;
        const char *key;
        qint64 code;
    } cases[] = {
        {true, entries, QString(), true, "DL_Copy_Move_Task_Add_Error", -101010},
        {false, entries, QStringLiteral(""), true, "DL_Copy_Move_Task_Add_Error", -110100},
        {true, QVariant(), QStringLiteral("/b"), true, "DL_Least_Selete_One", -1},
        {false, QVariant(QVariantMap()), QStringLiteral("/b"), true, "DL_Least_Selete_One", -1},
        {false, entries, QStringLiteral("/b"), false, "DL_Copy_Move_Task_Add_Error", -1},
    };
    for (const auto &c : cases) {
        answerAdded = c.added;
        const FacadeReply reply = runFacade([&](KVApiTools::ComplateBlock done) {
            if (c.move)
                tools.moveFiles(c.list, c.desPath, false, QString(), std::move(done));
            else
                tools.copyFiles(c.list, c.desPath, false, QString(), std::move(done));
        });
        EXPECT_EQ(reply.message(), localized(c.key));
        EXPECT_EQ(reply.code(), c.code);
    }
    // The copy and the move above make two; of the rows only the last reaches the manager, where
    // it is refused.
    EXPECT_EQ(inserts.size(), 3);
}

TEST_F(TransfersTest, DownloadIntoTheDownloadFolder)
{
    const FacadeReply reply = download(boxFiles(500));
    EXPECT_FALSE(reply.error);
    ASSERT_EQ(inserts.size(), 1);
    EXPECT_EQ(inserts[0].taskType, 0);
    EXPECT_EQ(inserts[0].files.size(), 500);
    // With the setting off, the folder is the client's current download folder and no panel is
    // asked, as the last check of the test confirms.
    EXPECT_EQ(inserts[0].desPath, KVFunctionTools::downloadPath());

    EXPECT_EQ(download(boxFiles(501)).message(), localized("DL_Download_Max_File_Count"));
    answerAdded = false;
    EXPECT_EQ(download(boxFiles(1)).message(), localized("DL_Upload_Download_Task_Add_Error"));

    services.downloadPath = [] { return QString(); };
    tools.setPageServices(services);
    EXPECT_EQ(download(boxFiles(1)).message(), localized("DL_Computer_Disk_Cannot_Read"));
    // The 500 files and the single refused file were handed over; the 501 files and the download
    // without a folder were turned back earlier.
    EXPECT_EQ(inserts.size(), 2);
    EXPECT_TRUE(dialogs->calls().isEmpty());
}

TEST_F(TransfersTest, DownloadIntoAPickedFolder)
{
    KVFunctionTools::updateDefaultDownlaodPathOpenState(true);
    // The last part of the current download path, read before the first pick because each pick
    // changes that path. Picking ".../elsewhere" then makes ".../elsewhere/" plus this name the
    // new download folder.
    const QString branded = KVFunctionTools::downloadPath().section(u'/', -1);

    // Inside Downloads: no bookmark.
    const QString inside = KVFunctionTools::userDownloadsFolder() + QStringLiteral("/picked-inside");
    ASSERT_TRUE(QDir().mkpath(inside));
    dialogs->answerOk({inside});
    EXPECT_FALSE(download(boxFiles(2)).error);
    ASSERT_EQ(dialogs->calls().size(), 1);
    const auto call = dialogs->calls().first();
    // Unlike the upload panel, this one takes a single folder and lets the user create one.
    EXPECT_FALSE(call.options.canChooseFiles);
    EXPECT_TRUE(call.options.canChooseDirectories);
    EXPECT_FALSE(call.options.allowsMultipleSelection);
    EXPECT_TRUE(call.options.canCreateDirectories);
    EXPECT_EQ(call.options.prompt, localized("DL_Button_Confirm"));
    EXPECT_EQ(call.window, window.get());
    const QString insideTarget = inside + u'/' + branded;
    ASSERT_EQ(inserts.size(), 1);
    EXPECT_EQ(inserts[0].desPath, insideTarget);
    // The subfolder has to exist by now, although the insert lambda writes nothing: the facade
    // makes it before handing the task over.
    EXPECT_TRUE(QFileInfo(insideTarget).isDir());
    EXPECT_EQ(KVFunctionTools::downloadPath(), insideTarget);
    // Only the default download folder is open without the user's choice: a folder chosen
    // inside Downloads is kept for all users too.
    EXPECT_TRUE(hasBookmark(inside, true));

    // Elsewhere: bookmarked for all users; the subfolder is named like the last folder's end.
    const QString elsewhere = picks.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    dialogs->answerOk({elsewhere});
    EXPECT_FALSE(download(boxFiles(1)).error);
    const QString elsewhereTarget = elsewhere + u'/' + branded;
    ASSERT_EQ(inserts.size(), 2);
    EXPECT_EQ(inserts[1].desPath, elsewhereTarget);
    EXPECT_TRUE(QFileInfo(elsewhereTarget).isDir());
    EXPECT_TRUE(hasBookmark(elsewhere, true));
    EXPECT_EQ(KVFunctionTools::downloadPath(), elsewhereTarget);

    // A folder merely named like Downloads is not inside it.
    const QString lookalike = KVFunctionTools::userDownloadsFolder() + QStringLiteral("-lookalike");
    ASSERT_TRUE(QDir().mkpath(lookalike));
    dialogs->answerOk({lookalike});
    EXPECT_FALSE(download(boxFiles(1)).error);
    EXPECT_TRUE(hasBookmark(lookalike, true));
    // This folder lies beside Downloads, outside the temporary folder, so it isn't removed with
    // the fixture.
    QDir(lookalike).removeRecursively();

    dialogs->answerCancel();
    const FacadeReply cancelled = download(boxFiles(1));
    EXPECT_EQ(cancelled.message(), localized("DL_Toast_Operation_Been_Cancelled"));
    EXPECT_EQ(cancelled.code(), KVApiReply::kUserCancelledCode);
    // Three accepted picks; the cancelled one hands nothing over.
    EXPECT_EQ(inserts.size(), 3);
}

// The music window's download button reaches the same download through the media seam.
TEST_F(TransfersTest, MediaWindowsDownloadThroughTheFacade)
{
    KVApiToolsMediaFacade facade(tools);
    const auto run = [&facade] {
        // Shared with the callback, so an answer that came after this function returned would
        // still write to live memory. The counter tells a repeated answer from a single one.
        auto answer = std::make_shared<std::pair<int, std::pair<std::optional<kv::Error>, QVariant>>>();
        facade.downloadSelectedFiles(
            boxFiles(1),
            [answer](const std::optional<kv::Error> &error, const QVariant &data) {
                ++answer->first;
                answer->second = {error, data};
            },
            nullptr);
        EXPECT_TRUE(kv::test::waitUntil([&] { return answer->first > 0; }));
        // Lets a second, wrongly posted answer arrive before the count is checked.
        kv::test::drainEvents();
        EXPECT_EQ(answer->first, 1);
        return answer->second;
    };
    const auto added = run();
    EXPECT_FALSE(added.first);
    // The media callback gets a map, where the page's callback gets the reply as JSON bytes.
    EXPECT_EQ(added.second.toMap().value(QStringLiteral("error_code")), QVariant(0));
    ASSERT_EQ(inserts.size(), 1);
    EXPECT_EQ(inserts[0].taskType, 0);

    answerAdded = false;
    const auto refused = run();
    ASSERT_TRUE(refused.first);
    EXPECT_EQ(refused.first->userInfo.value(KVApiReply::kErrorMessageKey).toString(),
              localized("DL_Upload_Download_Task_Add_Error"));
}

// Another window (the music window) asks where its download goes: the folder panel sits on the
// page's window all the same, and once it is answered, either way, the asking window is the
// active one again for its word. An asking window gone before the answer is no trouble.
TEST_F(TransfersTest, APanelAnotherWindowAskedForSitsOnThePagesWindowAndGivesTheFrontBack)
{
    // Without this setting the download would go straight to the download folder and no panel
    // would come up.
    KVFunctionTools::updateDefaultDownlaodPathOpenState(true);
    const QString chosen = picks.filePath(QStringLiteral("chosen"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    window->show();
    auto asking = std::make_unique<QWidget>();
    asking->show();
    // Making the page's window active first is what gives the later check its meaning: otherwise
    // the asking window might have been active all along, and the test would pass though nothing
    // brought it back.
    const auto downloadAskedBy = [this](QWidget *askingWindow) {
        // The page's window is in front while the panel is up, as a window manager puts it.
        window->activateWindow();
        EXPECT_TRUE(kv::test::waitUntil([&] { return window->isActiveWindow(); }));
        return runFacade([&](KVApiTools::ComplateBlock done) {
            tools.downloadSelectedFiles(boxFiles(1), std::move(done), askingWindow);
        });
    };

    dialogs->answerOk({chosen});
    EXPECT_FALSE(downloadAskedBy(asking.get()).error);
    ASSERT_EQ(dialogs->calls().size(), 1);
    EXPECT_EQ(dialogs->calls()[0].window, window.get());
    EXPECT_TRUE(kv::test::waitUntil([&] { return asking->isActiveWindow(); }));
    ASSERT_EQ(inserts.size(), 1);
    // Only the start is compared, since the client adds its own subfolder to the picked folder.
    EXPECT_TRUE(inserts[0].desPath.startsWith(chosen)) << inserts[0].desPath.toStdString();

    dialogs->answerCancel();
    EXPECT_EQ(downloadAskedBy(asking.get()).message(), localized("DL_Toast_Operation_Been_Cancelled"));
    EXPECT_EQ(dialogs->calls().last().window, window.get());
    EXPECT_TRUE(kv::test::waitUntil([&] { return asking->isActiveWindow(); }));

    // Gone while the panel is up: the answer comes as it would without it.
    dialogs->answerOk({chosen});
    // Started without the waiting helper, so that the asking window can be destroyed between the
    // call and its answer.
    auto reply = std::make_shared<int>(0);
    tools.downloadSelectedFiles(
        boxFiles(1), [reply](const std::optional<kv::Error> &, const QByteArray &) { ++*reply; }, asking.get());
    asking.reset();
    EXPECT_TRUE(kv::test::waitUntil([&] { return *reply > 0; }));
    kv::test::drainEvents();
    EXPECT_EQ(*reply, 1);
    // The first and the third download; the cancelled one in between added nothing.
    EXPECT_EQ(inserts.size(), 2);
}

TEST_F(TransfersTest, PluginPagesAndTheCurrentFolder)
{
    // The return value only tells whether the type is a known one, here 0 and 6 but not 7 or -1.
    // The opener is called later from the event loop, hence the empty list before draining, and it
    // is called for all four, the unknown types included.
    EXPECT_TRUE(tools.openPluginWithType(0, QStringLiteral("http://a")));
    EXPECT_TRUE(tools.openPluginWithType(6, QStringLiteral("http://b")));
    EXPECT_FALSE(tools.openPluginWithType(7, QStringLiteral("http://c")));
    EXPECT_FALSE(tools.openPluginWithType(-1, QStringLiteral("http://d")));
    EXPECT_TRUE(plugins.isEmpty());
    kv::test::drainEvents();
    ASSERT_EQ(plugins.size(), 4);
    EXPECT_EQ(plugins[2], qMakePair(qint64(7), QStringLiteral("http://c")));

    tools.sysWebCurrentShowPath(QStringLiteral("/photos"));
    kv::test::drainEvents();
    EXPECT_EQ(tools.currentWebShowPath(), QStringLiteral("/photos"));
}

TEST_F(TransfersTest, OpeningLocalFilesAndFolders)
{
    // Lies under the download folder because that is a place the page may open; the temporary
    // folder used for the outside file is not.
    const QString folder = KVFunctionTools::downloadPath() + QStringLiteral("/open-test");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/doc.txt");
    QFile(file).open(QIODevice::WriteOnly);
    const QString outside = makeFiles(1, QStringLiteral("outside")).first();

    const auto open = [this](const QString &path) {
        auto message = std::make_shared<std::optional<QString>>();
        tools.openLocalFileFolder(path, [message](const QString &text) { *message = text; });
        EXPECT_TRUE(kv::test::waitUntil([&] { return message->has_value(); }));
        return message->value_or(QStringLiteral("<none>"));
    };
    EXPECT_TRUE(open(file).isNull());
    EXPECT_TRUE(open(folder).isNull());
    EXPECT_EQ(opened, (QStringList{file, folder}));
    openAnswer = false;
    EXPECT_EQ(open(file), localized("DL_File_Folder_Open_Failed"));
    // A folder nothing takes: the same words, which name folders too.
    EXPECT_EQ(open(folder), localized("DL_File_Folder_Open_Failed"));
    EXPECT_TRUE(localized("DL_File_Folder_Open_Failed").contains(QStringLiteral("folder")));
    // Emptied so that the check further down covers just the refused paths, none of which may
    // reach the opener.
    opened.clear();

    EXPECT_EQ(open(QString()), localized("DL_Task_Path_Not_Exist"));
    EXPECT_EQ(open(folder + QStringLiteral("/missing")), localized("DL_File_Not_Exist"));
    // C file functions stop at a zero character, so this path could be taken for the existing
    // doc.txt; it has to be answered as missing instead.
    EXPECT_EQ(open(file + QChar(0)), localized("DL_File_Not_Exist"));
    // Outside the folders the page may open, a path answers as a missing one.
    EXPECT_EQ(open(outside), localized("DL_File_Not_Exist"));
    EXPECT_TRUE(opened.isEmpty());
    // The callback is optional. Draining runs the opening to its end before the folder is removed.
    tools.openLocalFileFolder(file, nullptr);
    kv::test::drainEvents();
    QDir(folder).removeRecursively();
}

// The real panel: shown window-modal on its window with the asked options; accepting picks.
TEST(FileDialogProvider, ShowsAWindowModalPanelAndAnswersOnce)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile(folder.filePath(QStringLiteral("a.txt"))).open(QIODevice::WriteOnly);

    kv::FileDialogProvider provider;
    kv::OpenPanelOptions options;
    options.prompt = QStringLiteral("Upload here");
    options.directory = folder.path();
    options.allowsMultipleSelection = true;
    int answers = 0;
    QStringList picked;
    // Returns with the panel still up, without waiting for the user, which is why the dialog can
    // be looked up right after it.
    provider.runOpenPanel(options, &window, [&](bool ok, const QStringList &paths) {
        ++answers;
        EXPECT_TRUE(ok);
        picked = paths;
    });
    // Found as a child of the window it was asked for; that ownership is also what ends the second
    // panel below.
    auto *dialog = window.findChild<QFileDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ReadOnly));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Upload here"));
    // Canonical on both sides, because a temporary folder may be reached through a symbolic link.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
    // The panel draws its folder view and its buttons, the accept one with the asked label.
    const QImage shot = dialog->grab().toImage();
    // Samples every fourth pixel in both directions. A panel left blank would show a single colour
    // or very few, so more than eight means that something was drawn.
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 4)
        for (int x = 0; x < shot.width(); x += 4)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
    // Saves the picture only when the variable names a folder; an ordinary run writes nothing.
    if (const QByteArray out = qgetenv("KV_SCREENSHOT_DIR"); !out.isEmpty())
        shot.save(QString::fromLocal8Bit(out) + QStringLiteral("/open-panel.png"));
    dialog->selectFile(folder.filePath(QStringLiteral("a.txt")));
    // Invoked by name because QFileDialog declares this slot protected. It does what pressing the
    // accept button does.
    QMetaObject::invokeMethod(dialog, "accept");
    kv::test::drainEvents();
    // Accepting also closes the dialog, and that must not count as another answer.
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(picked, QStringList{folder.filePath(QStringLiteral("a.txt"))});

    // A panel whose window goes away answers as cancelled.
    auto other = std::make_unique<QWidget>();
    bool cancelled = false;
    // The same options are used again, so multiple selection stays on from the first panel.
    // Letting folders be created is what turns the dialog's read-only option off.
    options.canChooseFiles = false;
    options.canChooseDirectories = true;
    options.canCreateDirectories = true;
    provider.runOpenPanel(options, other.get(), [&](bool ok, const QStringList &) { cancelled = !ok; });
    auto *folderDialog = other->findChild<QFileDialog *>();
    ASSERT_NE(folderDialog, nullptr);
    EXPECT_EQ(folderDialog->fileMode(), QFileDialog::Directory);
    EXPECT_FALSE(folderDialog->testOption(QFileDialog::ReadOnly));
    // Several folders can be selected in its views.
    const auto views = folderDialog->findChildren<QAbstractItemView *>();
    ASSERT_FALSE(views.isEmpty());
    // In directory mode Qt's own dialog selects one folder at a time, so the provider has to
    // change the views itself.
    for (QAbstractItemView *view : views)
        EXPECT_EQ(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    // Deleting the window deletes its dialog with it. The answer comes during that deletion, so
    // the check needs no event loop.
    other.reset();
    EXPECT_TRUE(cancelled);
}

} // namespace
