// The device window with the real QtWebEngine page and the simulated box's web application:
// "open_nas" signs in and the page lists the box's root folder; transfer events reach the
// page exactly; closing hides and blanks; a new "open_nas" signs in anew into the same view;
// the page cannot take the window to another origin. Offscreen; normal build only (the
// reason is beside KV_REQUIRE_WEBENGINE). The platform view and its factory come last.

#include "DeviceServerTestSupport.h"
#include "DeviceWindowFlutterSide.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDevicePlatformView.h"
#include "app/device/KVDevicePlatformViewFactory.h"
#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "app/bridge/KVJSInterface.h"
#include "app/utilities/KVFunctionTools.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/box/SimBoxWebApp.h"
#include "sim/common/SimHttpServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/gui/ScreenShots.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <gtest/gtest.h>

#include <algorithm>


namespace {

// What the page told its native object. The window's web view, and with it the native
// objects, outlive each test, so they write here rather than into a test.
struct PageCalls
{
    QStringList notified;
    int loadFinished = 0;
};

PageCalls &pageCalls()
{
    static PageCalls calls;
    return calls;
}

class DeviceWindowWithPage : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        // The server's own code runs under the sanitizers in the sign-in and WebSocket suites.
        KV_REQUIRE_WEBENGINE();
        WorldFixture::SetUp();
        kv::test::prepareSignInWorld(world());
        ASSERT_TRUE(accounts.secrets.writeText(CustomRegistrant::kTokenKey, kv::test::kSignInTarnToken));

        const QDir storage(world().box().storageRoot());
        ASSERT_TRUE(storage.mkpath(QStringLiteral("Documents")));
        ASSERT_TRUE(storage.mkpath(QStringLiteral("Photos")));
        QFile file(storage.filePath(QStringLiteral("hello.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();

        // The page's native object, until the page operations bring theirs: the two calls the
        // simulated page makes by itself. The shared window's view keeps the native objects of
        // the factory it was made under, so a view another suite made goes first, and this
        // suite's goes as it ends.
        KVDeviceWindow::releaseSharedWebView();
        pageCalls() = PageCalls();
        KVDeviceServer::setWebJSInterfaceFactory([] {
            auto native = std::make_shared<KVJSInterface>(QStringLiteral("KVWebJSInterface"));
            native->addOperation(QStringLiteral("notify::"), 2, KVJSOperation::Action([](const KVJSArguments &arguments) {
                                     pageCalls().notified.append(arguments[0].textValue());
                                     if (arguments[1].isFunction())
                                         arguments[1].functionValue()->executeWithParams(
                                             QVariantList{0, QStringLiteral(""), QVariantMap()});
                                 }));
            native->addOperation(QStringLiteral("loadFinsh:"), 1, KVJSOperation::Action([](const KVJSArguments &) {
                                     ++pageCalls().loadFinished;
                                 }));
            return native;
        });
        flutter.start();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        kv::test::DeviceWindowFlutterSide::stop();
        KVDeviceWindow::releaseSharedWebView();
        WorldFixture::TearDown();
    }

    void openNas(const QString &deviceId) { flutter.openNas(deviceId); }

    QWebEnginePage *page() { return KVDeviceWindow::shareInstance()->webView()->page(); }

    QVariant run(const QString &script) { return kv::test::runInPage(page(), script); }

    bool waitForPage(const QString &condition, int timeoutMs = 30000)
    {
        return kv::test::waitForPageCondition(page(), condition, timeoutMs);
    }

    QStringList shownNames()
    {
        return run(QStringLiteral("JSON.stringify(kvPage.entries.map(function (e) { return e.name; }))"))
            .toString()
            .remove(u'[')
            .remove(u']')
            .remove(u'"')
            .split(u',', Qt::SkipEmptyParts);
    }

    kv::test::StoredAccountsScope accounts;
    kv::test::DeviceWindowFlutterSide flutter;
};

TEST_F(DeviceWindowWithPage, OpenNasSignsInAndThePageListsTheRootFolder)
{
    kv::test::LogCapture log;
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("家庭存储"));
    openNas(world().box().deviceId());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(KVDeviceServer::shareDeviceServer()->delegate(), window);
    EXPECT_EQ(window->openPanelAttachWindow(), window);

    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.entries.length > 0")))
        << run(QStringLiteral("window.kvPage ? kvPage.lastError : document.URL")).toString().toStdString();
    EXPECT_EQ(shownNames(), (QStringList{QStringLiteral("Documents"), QStringLiteral("Photos"), QStringLiteral("hello.txt")}));
    const QUrl shown = page()->url();
    EXPECT_EQ(shown.path(), kv::sim::SimBoxWebApp::kPagePath);
    EXPECT_TRUE(ScriptHost::sameOrigin(shown, QUrl(world().cloud().http().baseUrl())));
    EXPECT_EQ(run(QStringLiteral("kvPage.params.ak")).toString(), KVLoginHandle::loginHandle()->accessToken());
    EXPECT_EQ(run(QStringLiteral("kvPage.params.isDeskApp + '/' + kvPage.params.port")).toString(), QStringLiteral("3/0"));
    // The address is logged without its tokens.
    EXPECT_TRUE(log.containsText(QStringLiteral("updateURL_") + world().cloud().http().baseUrl()));
    EXPECT_FALSE(log.containsText(KVLoginHandle::loginHandle()->accessToken()));

    // The page told the client where it is and that it had loaded.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !pageCalls().notified.isEmpty() && pageCalls().loadFinished == 1; }));
    EXPECT_EQ(QJsonDocument::fromJson(pageCalls().notified.first().toUtf8()).object().value(QStringLiteral("dir")).toString(),
              QStringLiteral("/"));
    // The page address went past every cache.
    const auto pageRequests = world().cloud().http().requests(kv::sim::SimBoxWebApp::kPagePath);
    ASSERT_FALSE(pageRequests.isEmpty());
    EXPECT_EQ(pageRequests.first().header("Cache-Control"), QByteArrayLiteral("no-cache"));

    // A folder opens through the box's gateway on the page's own origin.
    run(QStringLiteral("kvPage.open('/Documents')"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === '/Documents' && kvPage.log.length > 0")));
    EXPECT_TRUE(shownNames().isEmpty());

    run(QStringLiteral("kvPage.open('/')"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === '/' && !kvPage.loading && kvPage.entries.length === 3")));
    // The compositor draws the page a little after the page has it.
    QImage shot;
    kv::test::waitUntil([&] {
        shot = window->grab().toImage();
        return QColor(shot.pixel(400, 20)) == QColor(0x1f, 0x6f, 0xeb);
    }, 10000);
    kv::test::saveShot(shot, QStringLiteral("kv-device-window"));
    ASSERT_EQ(shot.size(), QSize(800, 550));
    // Not blank: the page's blue bar across the top and its white list below.
    EXPECT_EQ(QColor(shot.pixel(400, 20)), QColor(0x1f, 0x6f, 0xeb));
    EXPECT_EQ(QColor(shot.pixel(200, 400)), QColor(Qt::white));
}

TEST_F(DeviceWindowWithPage, TransferEventsReachThePageExactly)
{
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready")));
    auto &socket = sim->transfer().socket();
    ASSERT_TRUE(kv::test::waitUntil([&] { return socket.identifiedClients() == 1; }));

    const QString hostile = QStringLiteral("名'\"\\\u2028\u2029</script><!-- \n%41");
    const QJsonObject row{{QStringLiteral("id"), 5}, {QStringLiteral("task_name"), hostile}, {QStringLiteral("type"), 0},
                          {QStringLiteral("completed_size"), 10}, {QStringLiteral("total_size"), 40}};
    const QString sent = QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
    socket.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":") + sent + u'}');
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.socketEvents.length === 1")));
    EXPECT_EQ(run(QStringLiteral("kvPage.socketEvents[0]")).toString(), sent);
    EXPECT_EQ(run(QStringLiteral("kvPage.tasks['5'].task_name")).toString(), hostile);
    EXPECT_EQ(run(QStringLiteral("document.querySelectorAll('#tasks li').length")).toInt(), 1);

    socket.sendTextToClients(QStringLiteral("{\"error_code\":0}"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.listChanges === 1"), 10000));
    EXPECT_EQ(run(QStringLiteral("kvPage.socketEvents[1]")).toString(), QStringLiteral("{\"code\":1}"));
}

TEST_F(DeviceWindowWithPage, ClosingHidesAndBlanksAndOpenNasSignsInAnewIntoTheSameView)
{
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready")));
    KVDeviceWebView *view = window->webView();
    const auto tokenRequests = [&] { return world().cloud().http().requests(QStringLiteral("/user/v1/tarn/getToken")).size(); };
    EXPECT_EQ(tokenRequests(), 1);

    window->close();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage === undefined && document.body.innerHTML === ''")));

    openNas(world().box().deviceId());
    // A second "open_nas" while that sign-in runs only brings the window forward again.
    KVDeviceServer::shareDeviceServer()->setDelegate(nullptr);
    openNas(world().box().deviceId());
    EXPECT_EQ(KVDeviceServer::shareDeviceServer()->delegate(), window);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.entries.length === 3")));
    EXPECT_EQ(window->webView(), view);
    EXPECT_EQ(tokenRequests(), 2) << "one new sign-in";
}

TEST_F(DeviceWindowWithPage, ASignInThatFailsSaysWhyInTheWindowAndTryAgainSignsIn)
{
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    // No service token stored: the sign-in stops at once.
    accounts.secrets.remove(CustomRegistrant::kTokenKey);
    openNas(world().box().deviceId());
    ASSERT_TRUE(kv::test::waitUntil([&] { return !window->noticeText().isEmpty(); }, 10000));
    const QString title = KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
        QStringLiteral("DL_Device_Sign_In_Failed"));
    EXPECT_NE(title, QStringLiteral("DL_Device_Sign_In_Failed"));
    // The reason in the heading's language, not the sign-in's own fixed text.
    const QString reason = KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
        QStringLiteral("DL_Device_No_Sign_In_Token"));
    EXPECT_NE(reason, QStringLiteral("DL_Device_No_Sign_In_Token"));
    EXPECT_EQ(window->noticeText(), title + u'\n' + reason);
    ASSERT_NE(window->tryAgainButton(), nullptr);
    EXPECT_TRUE(window->tryAgainButton()->isVisible());
    // Drawn in the window, not a blank page: the reason's red words and the button.
    kv::test::drainEvents();
    const QImage shot = window->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(800, 550));
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            red += pixel.red() > 150 && pixel.green() < 90 && pixel.blue() < 90;
        }
    EXPECT_GT(red, 20);
    EXPECT_NE(QColor(shot.pixel(400, 20)), QColor(0x1f, 0x6f, 0xeb));

    // With the token back, "try again" signs in and the page replaces the notice.
    ASSERT_TRUE(accounts.secrets.writeText(CustomRegistrant::kTokenKey, kv::test::kSignInTarnToken));
    window->tryAgainButton()->click();
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.entries.length > 0")));
    EXPECT_TRUE(window->noticeText().isEmpty());
    EXPECT_TRUE(window->webView()->isVisible());
    EXPECT_TRUE(window->folderWarningText().isEmpty());
}

// A download folder picked outside the Downloads folder whose record this client cannot vouch
// for (an older store's plain record) is said once at sign-in, in words, above the page.
TEST_F(DeviceWindowWithPage, ADownloadFolderToChooseAgainIsSaidAtSignIn)
{
    QTemporaryDir scratch(kv::test::TestEnvironment::home() + QStringLiteral("/picked-XXXXXX"));
    ASSERT_TRUE(scratch.isValid());
    const QString picked = QFileInfo(scratch.path()).canonicalFilePath();
    auto *tools = KVFunctionTools::shareFunctionTools();
    const QString folder = picked + u'/' + tools->localizedStringFromKeyString(QStringLiteral("DL_Come_From_Korvi"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        QFile record(KVFunctionTools::bookMarkFolderPath(true) + u'/' + KVSDKTools::md5ForString(picked));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(QByteArrayLiteral(R"({"path":")") + picked.toUtf8() + R"(","device":"1","inode":"1","born":"0"})");
    }
    KVFunctionTools::setDownloadPath(folder);
    struct Restore
    {
        ~Restore()
        {
            auto &defaults = kv::UserDefaults::standard();
            defaults.remove(KVFunctionTools::kDownloadPathKey);
            defaults.remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
            defaults.remove(KVFunctionTools::kUsedDownloadPathsKey);
        }
    } restore;

    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.entries.length > 0")));
    QString expected = tools->localizedStringFromKeyString(QStringLiteral("DL_Download_Folder_Choose_Again"));
    EXPECT_NE(expected, QStringLiteral("DL_Download_Folder_Choose_Again"));
    expected.replace(QStringLiteral("%@"), folder);
    ASSERT_TRUE(kv::test::waitUntil([&] { return window->folderWarningText() == expected; }, 10000))
        << window->folderWarningText().toStdString();
    // Drawn above the page: the warning's band across the top, the page's bar below it.
    QImage shot;
    const auto pageBarShows = [&] {
        for (int y = 20; y < 120; ++y) {
            if (QColor(shot.pixel(400, y)) == QColor(0x1f, 0x6f, 0xeb))
                return true;
        }
        return false;
    };
    kv::test::waitUntil([&] {
        shot = window->grab().toImage();
        return QColor(shot.pixel(2, 2)) == QColor(0xff, 0xf4, 0xe5) && pageBarShows();
    }, 10000);
    kv::test::saveShot(shot, QStringLiteral("device-window-choose-again"));
    EXPECT_EQ(QColor(shot.pixel(2, 2)), QColor(0xff, 0xf4, 0xe5));
    EXPECT_TRUE(pageBarShows());
    int words = 0;
    for (int x = 0; x < shot.width(); ++x)
        for (int y = 0; y < 20; ++y)
            words += QColor(shot.pixel(x, y)) == QColor(0x8a, 0x4b, 0x00);
    EXPECT_GT(words, 20);
    KVFunctionTools::removeBookmarkDataWithPaths({picked}, true);
}

TEST_F(DeviceWindowWithPage, ThePageAndTheWindowSpeakTheClientsLanguage)
{
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    const struct
    {
        const char *language;
        const char *page;
        const char *transfers;
        const char *tryAgain;
    } cases[] = {
        {"zh-Hans-CN", "zh", "传输列表", "重试"},
        {"en-US", "en", "Transfers", "Try again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        openNas(world().box().deviceId());
        ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.language === '")
                                + QLatin1String(c.page) + QStringLiteral("'")));
        EXPECT_EQ(run(QStringLiteral("document.querySelector('#transfers h2').textContent")).toString(),
                  QString::fromUtf8(c.transfers));
        EXPECT_EQ(KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Try_Again")),
                  QString::fromUtf8(c.tryAgain));
        // Both languages are complete: every text the page has in one it has in the other,
        // and every element that names a text shows it (the status line changes as it loads).
        EXPECT_TRUE(run(QStringLiteral("[kvPage.texts, kvPage.opsTexts].every(function (t) {"
                                       " return Object.keys(t.zh).sort().join() === Object.keys(t.en).sort().join(); })"))
                        .toBool());
        EXPECT_TRUE(run(QStringLiteral("Array.prototype.every.call(document.querySelectorAll('[data-text]:not(#status)'), function (n) {"
                                       " return n.textContent === kvPage.t(n.dataset.text) && n.textContent !== n.dataset.text; })"))
                        .toBool());
        window->close();
    }
    kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
}

TEST_F(DeviceWindowWithPage, ThePageCannotLeaveTheBoxsOrigin)
{
    kv::sim::SimHttpServer foreign;
    ASSERT_TRUE(foreign.start());
    foreign.route("GET", QStringLiteral("/*"), [](const kv::sim::HttpRequest &) {
        kv::sim::HttpResponse response = kv::sim::HttpResponse::text("elsewhere");
        response.contentType = "text/html";
        return response;
    });
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready")));
    const QUrl boxPage = page()->url();

    const QString target = foreign.baseUrl() + QStringLiteral("/away");
    run(QStringLiteral("var a = document.createElement('a'); a.href = '%1'; a.id = 'away'; document.body.appendChild(a); a.click();")
            .arg(target));
    run(QStringLiteral("window.open('%1'); window.location.href = '%1';").arg(target));
    kv::test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(page()->url(), boxPage);
    EXPECT_TRUE(run(QStringLiteral("window.kvPage !== undefined")).toBool());
    EXPECT_TRUE(foreign.requests().isEmpty());
}

TEST(DeviceWebView, AHungLoadIsStoppedByTheWatchdog)
{
    KV_REQUIRE_WEBENGINE();
    kv::sim::SimHttpServer site;
    ASSERT_TRUE(site.start());
    kv::sim::RouteScript hang;
    hang.action = kv::sim::RouteScript::Action::Hang;
    site.script(QStringLiteral("/pcweb/web/myspace"), hang);
    kv::test::BoxSite box(site.baseUrl());
    KVConfig::instance().setValue(QStringLiteral("device/pageLoadTimeout"), QStringLiteral("0.5"));
    KVDeviceWebView view;
    QUrl stopped;
    QObject::connect(&view, &KVDeviceWebView::loadTimedOut, &view, [&](const QUrl &url) { stopped = url; });
    bool finished = false;
    QObject::connect(view.page(), &QWebEnginePage::loadFinished, &view, [&](bool) { finished = true; });
    const QUrl address(site.baseUrl() + QStringLiteral("/pcweb/web/myspace?kid=1"));
    view.loadPage(address);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !stopped.isEmpty(); }, 10000));
    EXPECT_EQ(stopped, address);
    EXPECT_TRUE(kv::test::waitUntil([&] { return finished; }, 10000)) << "the stopped load ends";
    EXPECT_EQ(site.requests(QStringLiteral("/pcweb/web/myspace")).first().header("Cache-Control"), QByteArrayLiteral("no-cache"));
}

// What the page writes to its console reaches the client's messages as the engine tells it,
// all but the engine's notice of a ResizeObserver loop: that one is no fault of the page, and
// is kept off the console (the client's console gets only critical messages), in the log as
// information.
struct ConsoleMessages
{
    static inline QMutex mutex;
    static inline QList<std::pair<QtMsgType, QString>> seen;
    static void take(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        QMutexLocker locker(&mutex);
        seen.append({type, message});
    }
    static bool has(QtMsgType type, const QString &text)
    {
        QMutexLocker locker(&mutex);
        return std::any_of(seen.begin(), seen.end(), [&](const auto &m) { return m.first == type && m.second.contains(text); });
    }
};

TEST(DeviceWebView, TheResizeObserverNoticeStaysOffTheConsole)
{
    KV_REQUIRE_WEBENGINE();
    kv::sim::SimHttpServer site;
    // An element that grows each time its observer hears of its size: the engine puts the
    // answers off to the next frame and says so, a few times; then the page reports a fault.
    site.route("GET", QStringLiteral("/page"), [](const kv::sim::HttpRequest &) {
        kv::sim::HttpResponse page = kv::sim::HttpResponse::text(
            "<!doctype html><div id=a style='width:10px;height:10px;background:#888'></div><script>"
            "var a = document.getElementById('a'), n = 0;"
            "new ResizeObserver(function () { if (n < 20) { n += 1; a.style.width = (10 + n) + 'px'; } }).observe(a);"
            "setTimeout(function () { console.error('a fault of the page'); window.reported = true; }, 500);"
            "</script>");
        page.contentType = "text/html";
        return page;
    });
    ASSERT_TRUE(site.start());
    {
        QMutexLocker locker(&ConsoleMessages::mutex);
        ConsoleMessages::seen.clear();
    }
    const QtMessageHandler before = qInstallMessageHandler(&ConsoleMessages::take);
    struct Restore
    {
        QtMessageHandler handler;
        ~Restore() { qInstallMessageHandler(handler); }
    } restore{before};
    KVDeviceWebView view;
    view.resize(400, 300);
    view.show();
    view.loadPage(QUrl(site.baseUrl() + QStringLiteral("/page")));
    ASSERT_TRUE(kv::test::waitUntil([&] { return ConsoleMessages::has(QtCriticalMsg, QStringLiteral("a fault of the page")); },
                                    20000));
    EXPECT_TRUE(kv::test::waitUntil([&] { return ConsoleMessages::has(QtInfoMsg, QStringLiteral("ResizeObserver loop")); }, 5000))
        << "the engine's notice came, to the log";
    for (QtMsgType type : {QtWarningMsg, QtCriticalMsg, QtFatalMsg})
        EXPECT_FALSE(ConsoleMessages::has(type, QStringLiteral("ResizeObserver"))) << type;
}

TEST(DevicePlatformView, CreationMakesItTheDelegateAndSelectsTheTestServers)
{
    KVDeviceServer::updateSDKEnvironment(1);
    KVDevicePlatformViewFactory factory;
    QWidget *view = factory.createWithViewIdentifier(3, QVariantMap{{QStringLiteral("any"), 1}});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view, KVDevicePlatformView::shareInstance()->deviceView());
    EXPECT_EQ(KVDeviceServer::shareDeviceServer()->delegate(), KVDevicePlatformView::shareInstance());
    EXPECT_EQ(KVSDKTools::getEnvironment(), 0u);
    EXPECT_EQ(view->size(), QSize(0, 0));
    EXPECT_EQ(KVDevicePlatformView::shareInstance()->openPanelAttachWindow(), view) << "a view in no window is its own";
    // The creation arguments travel in the standard codec.
    const QByteArray encoded = kv::flutter::StandardMessageCodec::encodeMessage(QVariantMap{{QStringLiteral("a"), 1}});
    EXPECT_EQ(factory.createArgsCodec().decodeMessage(encoded).value_or(QVariant()), QVariant(QVariantMap{{QStringLiteral("a"), 1}}));
    KVDeviceServer::shareDeviceServer()->setDelegate(nullptr);
}

} // namespace
