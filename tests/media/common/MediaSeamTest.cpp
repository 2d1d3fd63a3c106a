/*
 * Exercises the seams through which the media windows reach the rest of the application, along
 * with the fakes that fill them in tests. The holder tests follow a window from close() to its
 * destruction, which happens later from the event loop and must not take a newer window with it.
 * The service tests cover installing and restoring a set, the answers of the fake address service,
 * and the shell's folders, texts and pictures. Factories and services are installed globally, so
 * each test has to leave none behind for the next.
 */
#include "media/common/MediaServices.h"
#include "media/common/MediaWindowFactory.h"
#include "media/common/MediaWindowHolder.h"

#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QDir>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

using kv::media::MediaServices;
using kv::media::MediaShellServices;
using kv::media::MediaWindowFactory;
using kv::media::MediaWindowHolder;
using kv::media::MovieWindow;
using kv::media::XXFileModel;
using kv::media::XXFileModelPtr;

namespace {

// Sets just the name and type; the other fields keep a new record's defaults.
XXFileModelPtr record(const QString &name, qint64 type)
{
    auto model = std::make_shared<XXFileModel>();
    model->name = name;
    model->fileType = type;
    return model;
}

} // namespace

TEST(MediaWindowHolder, LetsAClosedWindowGoAfterItsCloseHandler)
{
    auto factory = std::make_shared<kv::test::FakeMediaWindowFactory>();
    MediaWindowFactory::install(factory);
    MediaWindowHolder<MovieWindow> holder;
    holder.set(MediaWindowFactory::installed()->createMovieWindow({record(QStringLiteral("a.mkv"), 2)}, 0));
    ASSERT_TRUE(holder);

    // Inside the close handling the window is still held and alive.
    bool aliveInHandler = false;
    // The window is its own context object, so the connection ends with it. The factory keeps a
    // weak pointer, and expired() therefore tells whether the window is alive without keeping it
    // so.
    QObject::connect(holder.get().get(), &MovieWindow::closed, holder.get().get(),
                     [&] { aliveInHandler = holder && !factory->lastMovieWindow.expired(); });
    holder.get()->close();
    EXPECT_TRUE(aliveInHandler);
    // Still held after close() has returned: the release waits for the event loop, so code further
    // up the call stack does not lose the window under its feet.
    EXPECT_TRUE(holder);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !holder; }));
    EXPECT_TRUE(factory->lastMovieWindow.expired());
    // The destroyed line comes last and once, after the close.
    EXPECT_EQ(factory->log.lines(),
              (QStringList{QStringLiteral("createMovieWindow 0 a.mkv"), QStringLiteral("movie.close"),
                           QStringLiteral("movie.destroyed")}));
    // The factory is global; left installed, it would serve later tests too.
    MediaWindowFactory::install(nullptr);
}

TEST(MediaWindowHolder, AWindowStoredBeforeTheReleaseRunsIsKept)
{
    kv::test::FakeMediaWindowFactory factory;
    MediaWindowHolder<MovieWindow> holder;
    holder.set(factory.createMovieWindow({}, 0));
    holder.get()->close();
    // Made and stored before the event loop runs, so the first window's release is still pending
    // when the holder changes its content.
    auto second = factory.createMovieWindow({}, 0);
    holder.set(second);
    // Runs the pending release, which has to notice that the holder now has another window and
    // leave it alone.
    kv::test::drainEvents();
    EXPECT_EQ(holder.get(), second);
    // The first window's late closed() no longer reaches this holder.
    second->close();
    // The holder has to follow the window it was given last, so closing that one empties it.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !holder; }));
}

TEST(MediaServices, InstallsAndRestoresASet)
{
    // Holds only if no earlier test left a set installed.
    EXPECT_EQ(MediaServices::shellServices(), nullptr);
    {
        // The inner block ends the scope object's life, so its destructor has put the former state
        // back before the final check.
        kv::test::FakeMediaServicesScope services;
        EXPECT_EQ(MediaServices::shellServices(), services.shell);
        EXPECT_EQ(MediaServices::facadeServices(), services.facade);
        EXPECT_EQ(MediaServices::boxFileServices(), services.addresses);
        EXPECT_EQ(MediaServices::deviceServices(), services.device);
    }
    EXPECT_EQ(MediaServices::shellServices(), nullptr);
}

TEST(FakeAddresses, AnswerOnTheGuiThreadWithTheBoxAddresses)
{
    kv::test::FakeMediaServicesScope services;
    services.addresses->baseUrl = QStringLiteral("http://127.0.0.2:8123");
    services.addresses->missingPaths = {QStringLiteral("/gone.jpg")};

    struct Answer
    {
        bool done = false;
        bool onMainThread = false;
        KVResponseInfoPtr response;
    };
    auto ask = [&](const QStringList &paths, qint64 type) {
        // Shared between the callback and this function, so an answer that arrives after the wait
        // has given up still has somewhere to write.
        auto answer = std::make_shared<Answer>();
        // The question is asked from a worker thread to show that the answer changes over to the
        // main thread. Capturing by reference is fine because wait() below ends the thread before
        // this function returns.
        QThread *worker = QThread::create([&, answer] {
            MediaServices::boxFileServices()->acquireFileHttpPathsWithOriginPaths(
                paths, type, [answer](const KVResponseInfoPtr &response) {
                    answer->done = true;
                    answer->onMainThread = kv::MainQueue::isMainThread();
                    answer->response = response;
                });
        });
        worker->start();
        // Waiting here keeps the main thread's events going, which the answer needs to be
        // delivered. EXPECT is used because ASSERT can't return from a lambda with a result, and
        // the thread still has to be joined and deleted after a timeout.
        EXPECT_TRUE(kv::test::waitUntil([&] { return answer->done; }));
        worker->wait();
        delete worker;
        return answer;
    };

    // The missing path is left out of the map without turning the answer into a failure: two paths
    // go in, one address comes back, and the code stays 0. The space in the name is sent as %20.
    const auto small = ask({QStringLiteral("/Photos/a b.jpg"), QStringLiteral("/gone.jpg")}, 1);
    EXPECT_TRUE(small->onMainThread);
    EXPECT_EQ(small->response->requestCommand, 121270);
    EXPECT_EQ(small->response->responseCode, 0);
    EXPECT_EQ(small->response->responseData.toMap(),
              (QVariantMap{{QStringLiteral("/Photos/a b.jpg"),
                            QStringLiteral("http://127.0.0.2:8123/file/Photos/a%20b.jpg&THUMBNAIL=small")}}));
    // The type picks the suffix of the address: 1 gives small, 4 gives median, and 5 gives the
    // plain file address without one.
    EXPECT_EQ(ask({QStringLiteral("/m.mp3")}, 4)->response->responseData.toMap().value(QStringLiteral("/m.mp3")),
              QStringLiteral("http://127.0.0.2:8123/file/m.mp3&THUMBNAIL=median"));
    EXPECT_EQ(ask({QStringLiteral("/v.mkv")}, 5)->response->responseData.toMap().value(QStringLiteral("/v.mkv")),
              QStringLiteral("http://127.0.0.2:8123/file/v.mkv"));

    // An empty path list fails with the same code as a missing data manager. A code set by the
    // test is passed on as it is, which is why hasDataManager is switched back on first.
    EXPECT_EQ(ask({}, 0)->response->responseCode, -10001);
    services.addresses->hasDataManager = false;
    EXPECT_EQ(ask({QStringLiteral("/a.jpg")}, 0)->response->responseCode, -10001);
    services.addresses->hasDataManager = true;
    services.addresses->code = -10005;
    EXPECT_EQ(ask({QStringLiteral("/a.jpg")}, 0)->response->responseCode, -10005);

    const auto calls = services.addresses->log.calls();
    // Six questions were asked above, three of them answered with a failure; those are logged too.
    ASSERT_EQ(calls.size(), 6);
    EXPECT_FALSE(calls.constFirst().onMainThread); // logged on the caller's thread
    // The type comes first, then the paths as they were asked for, including the missing one.
    EXPECT_EQ(calls.constFirst().arguments,
              (QStringList{QStringLiteral("1"), QStringLiteral("/Photos/a b.jpg"), QStringLiteral("/gone.jpg")}));
}

TEST(ShellFolders, TierFoldersBelongToOneBoxAndAccount)
{
    const QString root = QStringLiteral("/data/KorviCloudPro");
    // The path is built as root, box, account, tier. Two boxes with the same account 1000 must
    // therefore get different folders.
    const QString a = MediaShellServices::tierFolderPath(root, QStringLiteral("box-A"), QStringLiteral("1000"),
                                                         MediaShellServices::kSmallTier);
    const QString b = MediaShellServices::tierFolderPath(root, QStringLiteral("box-B"), QStringLiteral("1000"),
                                                         MediaShellServices::kSmallTier);
    EXPECT_EQ(a, QStringLiteral("/data/KorviCloudPro/box-A/1000/korvi.small.image"));
    EXPECT_NE(a, b);

    // Hostile or odd identifiers stay one component each, and distinct ones stay distinct.
    const QStringList identifiers = {QStringLiteral(".."), QStringLiteral("."), QStringLiteral(""), QString(),
                                     QStringLiteral("../../etc"), QStringLiteral("a/b"), QStringLiteral("a%2Fb"),
                                     QStringLiteral("a\\b"), QStringLiteral("设备"), QStringLiteral("x\ny"),
                                     QString(300, u'z'), QString(301, u'z')};
    QSet<QString> seen;
    for (const QString &id : identifiers) {
        // Some identifiers are paired to catch shortcuts: escaping just the slash would make a/b
        // and a%2Fb equal, and plain cutting to 200 characters would make the runs of 300 and 301
        // letters equal.
        const QString component = MediaShellServices::safeComponent(id);
        SCOPED_TRACE(id.toStdString());
        EXPECT_FALSE(component.isEmpty());
        EXPECT_NE(component, QStringLiteral("."));
        EXPECT_NE(component, QStringLiteral(".."));
        EXPECT_FALSE(component.contains(u'/'));
        EXPECT_FALSE(component.contains(u'\\'));
        EXPECT_LE(component.size(), 200);
        const QString path = MediaShellServices::tierFolderPath(root, id, id, MediaShellServices::kOriginTier);
        // Cleaning the path resolves dot components and double slashes. It has to stay under the
        // root and come out unchanged, so no identifier can climb out of the folder or drop a
        // level.
        EXPECT_TRUE(QDir::cleanPath(path).startsWith(root + u'/'));
        EXPECT_EQ(QDir::cleanPath(path), path);
        // The null identifier is left out of the set, so the 12 identifiers have to give 11
        // different components.
        if (!id.isNull())
            seen.insert(component);
    }
    EXPECT_EQ(seen.size(), identifiers.size() - 1); // nil and "" share the empty-identifier folder
}

TEST(FakeShell, FoldersTextsAndPictures)
{
    kv::test::FakeMediaServicesScope services;
    auto shell = MediaServices::shellServices();
    services.shell->setAccount(QStringLiteral("box-1"), QStringLiteral("7"));
    const QString small = shell->smallImageCacheFolderPath();
    // The folder has to exist by the time its path is handed out.
    EXPECT_TRUE(QDir(small).exists());
    EXPECT_TRUE(small.endsWith(QStringLiteral("/box-1/7/korvi.small.image")));
    services.shell->setAccount(QStringLiteral("box-2"), QStringLiteral("7"));
    // The same getter has to follow the account that is set now, so its path can't be remembered
    // across setAccount().
    EXPECT_NE(shell->smallImageCacheFolderPath(), small);

    services.shell->setLanguages({QStringLiteral("zh-Hans-CN")});
    EXPECT_EQ(shell->localizedStringFromKeyString(QStringLiteral("DL_Delete_Success")), QStringLiteral("删除成功"));
    // The %@ marker stays in the text; putting the number in is left to the caller.
    EXPECT_EQ(shell->localizedStringFromKeyString(QStringLiteral("DL_Total_Music_Number")), QStringLiteral("共%@首"));
    EXPECT_FALSE(shell->imageNamed(QStringLiteral("playDefault")).isNull());
    // An unknown picture name gives a null picture, which callers can test for.
    EXPECT_TRUE(shell->imageNamed(QStringLiteral("noSuchPicture")).isNull());
    EXPECT_TRUE(shell->isStream(QStringLiteral("rtsp://cam/1")));
    EXPECT_FALSE(shell->isStream(QStringLiteral("/home/u/Videos/a.mkv")));
}
