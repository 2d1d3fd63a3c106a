// Start-up of the client in this process: the main window's plug-in keys and channels, a
// further Flutter window's, the one-time permission request, reopen, and the whole road from
// the stand-in's buttons to the box's page against the embedded world, with the media
// windows' services the application installs.

#include "app/client/AppDelegate.h"
#include "app/client/KVClientApplication.h"
#include "app/client/KVEmbeddedWorld.h"
#include "app/client/KVMediaBoxFileAdapter.h"
#include "app/client/KVMediaDeviceAdapter.h"
#include "app/client/KVSingleInstance.h"
#include "app/client/MainFlutterWindow.h"
#include "app/flutter/CustomRegistrant.h"
#include "app/webapi/DialogProvider.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "config/KVConfig.h"
#include "media/common/MediaServices.h"
#include "media/common/MediaWindowFactory.h"
#include "media/common/XXFileModel.h"
#include "media/music/XXMusicWindowController.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMovieWindow.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "app/webapi/KVApiTools.h"
#include "platform/core/SecretStore.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/FlutterMultiWindowPlugin.h"
#include "platform/gui/DockTrayIcon.h"
#include "platform/gui/FlutterViewController.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVFileAttribute.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/flutter/SimFlutterAutopilot.h"
#include "sim/flutter/SimFlutterInterface.h"
#include "platform/media/MediaPlayer.h"
#include "app/device/KVDeviceCenter.h"
#include "app/utilities/KVComputerInterfaces.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/ScreenShots.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QHeaderView>

#include <gtest/gtest.h>

namespace {

// Asks a method of a channel on a messenger as the interface would; the decoded answer.
std::optional<kv::flutter::MethodEnvelope> callOn(const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger,
                                                  const QString &method, const QVariant &arguments = {})
{
    bool answered = false;
    std::optional<kv::flutter::MethodEnvelope> envelope;
    messenger->receive(CustomRegistrant::kMethodChannelName,
                       kv::flutter::StandardMethodCodec::encodeMethodCall({method, arguments}),
                       [&](const QByteArray &reply) {
                           answered = true;
                           if (!reply.isEmpty())
                               envelope = kv::flutter::StandardMethodCodec::decodeEnvelope(reply);
                       });
    EXPECT_TRUE(kv::test::waitUntil([&] { return answered; }, 5000)) << method.toStdString();
    return envelope;
}

TEST(MainFlutterWindow, RegistersTheFifteenKeysInOrderAndTheChannels)
{
    MainFlutterWindow window;
    window.setGeometry(120, 80, 700, 500);
    const QRect frame = window.geometry();
    window.awakeFromNib();
    ASSERT_NE(window.flutterViewController(), nullptr);
    EXPECT_EQ(window.centralWidget(), window.flutterViewController());
    EXPECT_EQ(window.geometry(), frame);
    EXPECT_EQ(window.flutterViewController()->registeredPluginKeys(),
              (QStringList{QStringLiteral("ConnectivityPlugin"), QStringLiteral("FlutterMultiWindowPlugin"),
                           QStringLiteral("DeviceInfoPlusMacosPlugin"), QStringLiteral("FlutterCustomCursorPlugin"),
                           QStringLiteral("FlutterMacOSWebViewPlugin"), QStringLiteral("FlutterWebRTCPlugin"),
                           QStringLiteral("FPPPackageInfoPlusPlugin"), QStringLiteral("PathProviderPlugin"),
                           QStringLiteral("ScreenRetrieverPlugin"), QStringLiteral("SharedPreferencesPlugin"),
                           QStringLiteral("SqfliteSqlCipherPlugin"), QStringLiteral("SystemTrayPlugin"),
                           QStringLiteral("UrlLauncherPlugin"), QStringLiteral("WakelockMacosPlugin"),
                           QStringLiteral("WindowManagerPlugin")}));
    EXPECT_TRUE(window.flutterViewController()->binaryMessenger()->hasMessageHandler(CustomRegistrant::kMethodChannelName));
    EXPECT_TRUE(window.flutterViewController()->binaryMessenger()->hasMessageHandler(CustomRegistrant::kEventChannelName));

    // A further window: the channels and thirteen keys, no tray and no multi-window plug-in.
    kv::FlutterViewController *second = kv::FlutterMultiWindowPlugin::createWindow();
    ASSERT_NE(second, nullptr);
    const QStringList keys = second->registeredPluginKeys();
    EXPECT_EQ(keys.size(), 13);
    EXPECT_EQ(keys, MainFlutterWindow::newWindowPluginKeys());
    EXPECT_EQ(keys.first(), QStringLiteral("ScreenRetrieverPlugin"));
    EXPECT_EQ(keys.last(), QStringLiteral("ConnectivityPlugin"));
    EXPECT_FALSE(keys.contains(QStringLiteral("SystemTrayPlugin")));
    EXPECT_FALSE(keys.contains(QStringLiteral("FlutterMultiWindowPlugin")));
    QSet<QString> joined(keys.begin(), keys.end());
    joined << QStringLiteral("SystemTrayPlugin") << QStringLiteral("FlutterMultiWindowPlugin");
    const QSet<QString> main(MainFlutterWindow::mainPluginKeys().begin(), MainFlutterWindow::mainPluginKeys().end());
    EXPECT_EQ(joined, main);

    // Both windows' method channels answer, with the same handler.
    const auto first = callOn(window.flutterViewController()->binaryMessenger(), QStringLiteral("bundle_path"));
    const auto other = callOn(second->binaryMessenger(), QStringLiteral("bundle_path"));
    ASSERT_TRUE(first && other);
    EXPECT_TRUE(first->success);
    EXPECT_EQ(first->result, other->result);
    // A missing argument gets the same refusal from either window.
    const auto refusedFirst = callOn(window.flutterViewController()->binaryMessenger(), QStringLiteral("auto_lancher"));
    const auto refusedOther = callOn(second->binaryMessenger(), QStringLiteral("auto_lancher"));
    ASSERT_TRUE(refusedFirst && refusedOther);
    EXPECT_EQ(refusedFirst->error.code, QStringLiteral("bad_args"));
    EXPECT_EQ(refusedOther->error.code, refusedFirst->error.code);
    second->close();
    kv::FlutterMultiWindowPlugin::setOnWindowCreatedCallback(nullptr);
}

// One first or later launch: what the alert showed, what was opened, what was stored.
struct PermissionCase
{
    const char *name;
    QVariant stored;    // invalid: absent
    bool trusted;
    int button;         // the alert's answer
    QString settingsUrl;
    bool alertShown;
    QStringList opened;
};

class PermissionRequest : public ::testing::TestWithParam<PermissionCase>
{
};

TEST_P(PermissionRequest, AsksOnceAndStoresTheAnswer)
{
    const PermissionCase &c = GetParam();
    kv::UserDefaults &defaults = kv::UserDefaults::standard();
    defaults.remove(AppDelegate::kPermissionsKey);
    if (c.stored.isValid())
        defaults.setValue(AppDelegate::kPermissionsKey, c.stored);

    QStringList alerts;
    QStringList opened;
    AppDelegate::Desktop desktop;
    desktop.isProcessTrusted = [&] { return c.trusted; };
    desktop.runAlert = [&](const QString &message, const QString &informative, const QStringList &buttons) {
        alerts.append(message + u'|' + informative + u'|' + buttons.join(u','));
        return c.button;
    };
    desktop.openUrl = [&](const QUrl &url) { opened.append(url.toString()); };
    desktop.settingsUrl = [&] { return QUrl(c.settingsUrl); };
    AppDelegate delegate(desktop);
    delegate.applicationDidFinishLaunching();

    if (c.alertShown)
        EXPECT_EQ(alerts, QStringList{QStringLiteral("需要辅助功能权限|请在系统设置中打开辅助功能权限|打开设置,取消")});
    else
        EXPECT_TRUE(alerts.isEmpty());
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(defaults.value(AppDelegate::kPermissionsKey), QVariant(true));

    // The next launch asks nothing, whatever it finds.
    alerts.clear();
    AppDelegate(desktop).applicationDidFinishLaunching();
    EXPECT_TRUE(alerts.isEmpty());
    defaults.remove(AppDelegate::kPermissionsKey);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, PermissionRequest,
    ::testing::Values(
        PermissionCase{"UntrustedCancel", {}, false, 1, QStringLiteral("settings://input"), true, {}},
        PermissionCase{"UntrustedOpenSettings", {}, false, 0, QStringLiteral("settings://input"), true,
                       {QStringLiteral("settings://input")}},
        PermissionCase{"UntrustedOpenSettingsWithoutAddress", {}, false, 0, QString(), true, {}},
        PermissionCase{"UntrustedAlertClosed", {}, false, -1, QStringLiteral("settings://input"), true, {}},
        PermissionCase{"Trusted", {}, true, 0, QStringLiteral("settings://input"), false, {}},
        PermissionCase{"SecondLaunch", true, false, 0, QStringLiteral("settings://input"), false, {}},
        PermissionCase{"StoredNo", false, false, 1, QString(), true, {}},
        PermissionCase{"StoredNotABoolean", QStringLiteral("garbage"), false, 1, QString(), true, {}},
        PermissionCase{"StoredList", QVariantList{1, 2}, false, 1, QString(), true, {}}),
    [](const ::testing::TestParamInfo<PermissionCase> &info) { return std::string(info.param.name); });

TEST(AppDelegate, KeepsRunningAndReopenBringsTheMainWindowBack)
{
    MainFlutterWindow window;
    window.awakeFromNib();
    AppDelegate delegate;
    delegate.setMainFlutterWindow(&window);
    EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
    for (bool hasVisibleWindows : {false, true}) {
        window.hide();
        EXPECT_TRUE(delegate.applicationShouldHandleReopen(hasVisibleWindows));
        EXPECT_TRUE(window.isVisible());
        kv::test::drainEvents();
    }
    window.close();
    kv::FlutterMultiWindowPlugin::setOnWindowCreatedCallback(nullptr);
}

TEST(KVSingleInstance, ASecondClientAsksTheFirstToReopen)
{
    QTemporaryDir runtime;
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    KVSingleInstance first;
    EXPECT_FALSE(first.askRunningInstanceToReopen()); // nobody runs yet
    ASSERT_TRUE(first.listen());
    int reopened = 0;
    first.setOnReopen([&] { ++reopened; });

    // The second asks from a thread of its own, as another process would, while this one runs.
    std::atomic<int> answer{-1};
    std::thread second([&] {
        KVSingleInstance other;
        answer = other.askRunningInstanceToReopen() ? 1 : 0;
    });
    EXPECT_TRUE(kv::test::waitUntil([&] { return answer.load() >= 0; }, 5000));
    second.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(reopened, 1);
    qputenv("XDG_RUNTIME_DIR", before);
}

// The whole client against the embedded world: the stand-in's buttons sign in, list the
// world's box and open it; the box's page lists its root folder. Then the services the
// application installed for the media windows answer against the same world.
class ClientRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        ASSERT_FALSE(::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"));
        m_runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        KVConfig::instance().setValue(QStringLiteral("world/embedded"), QStringLiteral("true"));
        kv::UserDefaults::standard().setValue(AppDelegate::kPermissionsKey, true);
        AppDelegate::Desktop desktop = AppDelegate::defaultDesktop();
        desktop.runAlert = [](const QString &, const QString &, const QStringList &) { return 1; };
        beforeStart();
        client = std::make_unique<KVClientApplication>(desktop);
        ASSERT_EQ(client->start(), -1);
        // The keyring of the session is not this test's to write to.
        kv::SecretStore::setCurrent(&m_secrets);
        ASSERT_NE(client->embeddedWorld(), nullptr);
        ASSERT_NE(client->mainInterface(), nullptr);
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        // A box sign-in still on its way (a box opened again from the list) ends first: it
        // would otherwise go on in the next test, against that test's world, with none of
        // this one's tokens.
        EXPECT_TRUE(signInEnded(60000)) << "a box sign-in was still running at the end of the test";
        // The next test's page starts blank, so it proves its own road.
        KVDeviceWindow::shareInstance()->close();
        KVDeviceServer::shareDeviceServer()->deconnectWebsocket();
        bool stopped = false;
        KVNetWorkTransmitManager::shareNetWorkTransmitManager()->destoryTransmitModuleIsQuitApp(true, [&] { stopped = true; });
        EXPECT_TRUE(kv::test::waitUntil([&] { return stopped; }, 10000));
        KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
        KVLoginHandle::loginHandle()->setAccessToken(QString());
        client.reset();
        kv::SecretStore::setCurrent(nullptr);
        KVConfig::instance().reset();
        kv::UserDefaults::standard().remove(AppDelegate::kPermissionsKey);
        qputenv("XDG_RUNTIME_DIR", m_runtimeBefore);
    }

    // What a fixture arranges before the client starts.
    virtual void beforeStart() {}

    static bool signInEnded(int timeoutMs)
    {
        return kv::test::waitUntil([] { return !KVDeviceServer::shareDeviceServer()->loading(); }, timeoutMs);
    }

    bool pageLoaded(int timeoutMs)
    {
        bool loaded = false;
        return kv::test::waitUntil(
            [&] {
                bool answered = false;
                KVClientApplication::askPageLoaded([&](bool yes) {
                    loaded = yes;
                    answered = true;
                });
                kv::test::waitUntil([&] { return answered; }, 2000);
                return loaded;
            },
            timeoutMs);
    }

    std::unique_ptr<KVClientApplication> client;

private:
    QTemporaryDir m_runtime;
    QByteArray m_runtimeBefore;
    kv::InMemorySecretStore m_secrets;
};

// The same client on a computer without any network: only the loopback interface, no default
// route, the internet unreachable. The embedded world lives on 127.0.0.0/8 and answers the
// client's network checks itself, so its box opens all the same.
class ClientRoadOffline : public ClientRoad
{
protected:
    // The computer's interfaces as the identity operations see them: the loopback one only,
    // and the default route read as the system source reads it.
    class OnlyLoopback final : public KVComputerInterfaces
    {
    public:
        QList<Interface> interfaces() override
        {
            return {{QStringLiteral("lo"), true, QByteArray(6, '\0'), {QStringLiteral("127.0.0.1")}}};
        }
        QString defaultRouteInterface() override
        {
            const auto gateway = kv::NetworkInterfaceSource::current().defaultGateway();
            return gateway.status == kv::NetworkInterfaceSource::Gateway::Status::Found
                ? QString::fromUtf8(gateway.interfaceName)
                : QString();
        }
    };

    void SetUp() override
    {
        m_interfaces = std::make_unique<kv::test::FakeNetworkInterfaces>(); // no interface, no route
        KVComputerInterfaces::install(std::make_shared<OnlyLoopback>());
        kv::test::FakeReachabilitySource::install(); // nothing reachable
        ClientRoad::SetUp();
    }
    void TearDown() override
    {
        ClientRoad::TearDown();
        kv::test::FakeReachabilitySource::uninstall();
        KVComputerInterfaces::install(nullptr);
        m_interfaces.reset();
    }

private:
    std::unique_ptr<kv::test::FakeNetworkInterfaces> m_interfaces;
};

TEST_F(ClientRoadOffline, TheBoxOpensWithoutAnyNetwork)
{
    // The private service starts afresh here, whatever an earlier test left running.
    bool stopped = false;
    KVDeviceCenter::shareDeviceCenter()->stopPrivateService([&] { stopped = true; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return stopped; }, 10000));
    EXPECT_FALSE(DMIPAddressManager::getGatewayIPAddress().isEmpty());

    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1; }, 30000)) << ui.logText().toStdString();
    ui.openSelectedBox();
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    EXPECT_TRUE(pageLoaded(60000)) << window->noticeText().toStdString() << ui.logText().toStdString();
    EXPECT_TRUE(window->noticeText().isEmpty()) << window->noticeText().toStdString();
}

TEST_F(ClientRoad, TheStandInsButtonsReachTheBoxsPage)
{
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    auto &world = client->embeddedWorld()->world();
    EXPECT_EQ(ui.serviceToken(), client->embeddedWorld()->serviceToken());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    // Every outside address the client would reach names this machine; the cloud application
    // server is the world's TLS listener.
    for (const char *key : {"servers/maker.app.production", "servers/maker.app.test", "servers/maker.web.production",
                            "servers/maker.web.test", "servers/operator.stream.production", "servers/operator.stream.test",
                            "servers/wechat.api", "servers/versionCheck", "servers/policy", "servers/cloudApp.test",
                            "servers/cloudApp.production", "network/checkUrl", "network/ipv6ProbePicture"}) {
        const QUrl url(KVConfig::instance().string(QLatin1String(key)));
        EXPECT_TRUE(url.host().startsWith(QStringLiteral("127."))) << key << " " << url.toString().toStdString();
    }
    for (const char *key : {"servers/update.test", "servers/update.production"})
        EXPECT_TRUE(KVConfig::instance().string(QLatin1String(key)).startsWith(QStringLiteral("127.0.0.1:"))) << key;
    EXPECT_EQ(KVConfig::instance().string(QStringLiteral("servers/cloudApp.test")), world.cloudTls().baseUrl());

    // Before any box: the address service answers -10001 at once.
    auto addresses = kv::media::MediaServices::boxFileServices();
    ASSERT_TRUE(addresses);
    int early = 0;
    addresses->acquireFileHttpPathsWithOriginPaths({QStringLiteral("/Documents/welcome.txt")}, 0,
                                                   [&](const KVResponseInfoPtr &info) { early = int(info->responseCode); });
    EXPECT_TRUE(kv::test::waitUntil([&] { return early != 0; }, 2000));
    EXPECT_EQ(early, -10001);

    QStringList listed;
    QObject::connect(&ui, &kv::sim::SimFlutterInterface::boxListChanged, &ui,
                     [&](const QStringList &ids, const QString &) { listed = ids; });
    ui.signInButton()->click();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !listed.isEmpty(); }, 30000)) << ui.logText().toStdString();
    EXPECT_EQ(listed, QStringList{world.box().deviceId()});
    EXPECT_EQ(kv::SecretStore::current().readText(CustomRegistrant::kTokenKey), ui.serviceToken());

    // The main window shows the interface: its buttons and the listed box are drawn.
    kv::test::drainEvents();
    const QImage shot = client->mainWindow()->grab().toImage();
    if (const QString folder = qEnvironmentVariable("KV_TEST_SCREENSHOTS"); !folder.isEmpty())
        shot.save(QDir(folder).filePath(QStringLiteral("kvclient-main.png")));
    const QRect button(ui.signInButton()->mapTo(client->mainWindow(), QPoint(0, 0)), ui.signInButton()->size());
    const QImage buttonShot = shot.copy(button.adjusted(2, 2, -2, -2));
    QSet<QRgb> colours;
    for (int y = 0; y < buttonShot.height(); ++y)
        for (int x = 0; x < buttonShot.width(); ++x)
            colours.insert(buttonShot.pixel(x, y));
    EXPECT_GT(colours.size(), 4) << "the Sign in button's text is not drawn";
    const QRect row = ui.boxList()->visualItemRect(ui.boxList()->item(0));
    const QImage rowShot = ui.boxList()->viewport()->grab(row).toImage();
    QSet<QRgb> rowColours;
    for (int y = 0; y < rowShot.height(); ++y)
        for (int x = 0; x < rowShot.width(); ++x)
            rowColours.insert(rowShot.pixel(x, y));
    EXPECT_GT(rowColours.size(), 4) << "the listed box is not drawn";
    ASSERT_TRUE(ui.openButton()->isEnabled());
    ui.openButton()->click();
    ASSERT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
    EXPECT_FALSE(world.cloud().http().requests(QStringLiteral("/pcweb/web/myspace")).isEmpty());
    // The service token never shows in the stand-in's log.
    EXPECT_FALSE(ui.logText().contains(ui.serviceToken()));

    // A box path's address from the installed address service serves the file's bytes.
    KVResponseInfoPtr answer;
    addresses->acquireFileHttpPathsWithOriginPaths({QStringLiteral("/Documents/welcome.txt")}, 0,
                                                   [&](const KVResponseInfoPtr &info) { answer = info; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(answer); }, 10000));
    ASSERT_EQ(answer->responseCode, 0) << answer->responseMessage.toStdString();
    const QString address = answer->responseData.toMap().value(QStringLiteral("/Documents/welcome.txt")).toString();
    ASSERT_FALSE(address.isEmpty());
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(QUrl(address)));
    ASSERT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }, 10000));
    EXPECT_TRUE(reply->readAll().startsWith("This box lives inside the client"));
    EXPECT_TRUE(QUrl(address).host().startsWith(QStringLiteral("127.")));
    reply->deleteLater();

    // The same service tells what the box holds of a file now, through the kit's attribute call.
    KVResponseInfoPtr facts;
    addresses->getFileAttributeWithPath(QStringLiteral("/Documents/welcome.txt"), false,
                                        [&](const KVResponseInfoPtr &info) { facts = info; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(facts); }, 10000));
    ASSERT_EQ(facts->responseCode, 0) << facts->responseMessage.toStdString();
    const auto attribute = facts->responseData.value<KVFileAttributePtr>();
    ASSERT_TRUE(attribute);
    const QFileInfo welcome(QDir(world.box().storageRoot()).filePath(QStringLiteral("Documents/welcome.txt")));
    EXPECT_EQ(attribute->size, quint64(welcome.size()));
    EXPECT_EQ(attribute->ctime, quint64(welcome.lastModified().toSecsSinceEpoch()));

    // A song on the box plays in the media player from the address the service gives.
    ASSERT_TRUE(QFile::copy(kv::test::TestMedia::shared().wav(),
                            QDir(world.box().storageRoot()).filePath(QStringLiteral("Music/tone.wav"))));
    KVResponseInfoPtr song;
    addresses->acquireFileHttpPathsWithOriginPaths({QStringLiteral("/Music/tone.wav")}, 0,
                                                   [&](const KVResponseInfoPtr &info) { song = info; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(song); }, 10000));
    ASSERT_EQ(song->responseCode, 0);
    const QUrl songUrl(song->responseData.toMap().value(QStringLiteral("/Music/tone.wav")).toString());
    std::unique_ptr<kv::MediaPlayer> player = kv::MediaPlayer::create(nullptr);
    player->setMedia(songUrl, {QStringLiteral(":network-caching=50")});
    player->play();
    EXPECT_TRUE(kv::test::waitUntil([&] { return player->time() > 300; }, 10000)) << songUrl.toString().toStdString();
    player->stop();
    player.reset();

    // The device service follows the device manager and the transfer manager.
    auto device = kv::media::MediaServices::deviceServices();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->userName(), QStringLiteral("admin"));
    auto *manager = KVNetWorkTransmitManager::shareNetWorkTransmitManager();
    const bool running = manager->hasRunningUploadDownloadTask();
    for (bool value : {true, false}) {
        manager->setHasRunningUploadDownloadTask(value);
        EXPECT_EQ(device->hasRunningUploadDownloadTask(), value);
    }
    manager->setHasRunningUploadDownloadTask(running);

    // Keep-awake through the shell service is the one assertion the manager shares.
    auto shell = kv::media::MediaServices::shellServices();
    ASSERT_TRUE(shell);
    shell->computerKeepWake();
    const quint32 id = KVFunctionTools::keepWakeAssertionID();
    KVFunctionTools::computerKeepWake();
    EXPECT_EQ(KVFunctionTools::keepWakeAssertionID(), id);
    shell->destoryComputerKeepWakeAssertionID();

    // Closing the main window keeps the client; the page's road ends with the window hidden.
    client->mainWindow()->close();
    kv::test::drainEvents();
    EXPECT_FALSE(client->mainWindow()->isVisible());
    EXPECT_TRUE(client->delegate().applicationShouldHandleReopen(false));
    EXPECT_TRUE(client->mainWindow()->isVisible());
}

TEST_F(ClientRoad, LeavingTheAccountInThePageSignsTheStandInOutAndClosesTheWindow)
{
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    bool signedOut = false;
    QObject::connect(&ui, &kv::sim::SimFlutterInterface::signedOut, &ui, [&] { signedOut = true; });
    // Everything the client sends on the event channel, as the stand-in receives it.
    QStringList events;
    QObject::connect(&ui, &kv::sim::SimFlutterInterface::logged, &ui, [&](const QString &line) {
        const QString mark = QStringLiteral(" event ") + kv::sim::SimFlutterInterface::kEventChannel;
        if (line.contains(mark))
            events.append(line.mid(line.indexOf(mark) + mark.size()).trimmed());
    });
    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1 && ui.openButton()->isEnabled(); }, 30000))
        << ui.logText().toStdString();
    EXPECT_TRUE(ui.signedIn());
    ui.openSelectedBox();
    ASSERT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    ASSERT_TRUE(window->isVisible());

    // "切换账号" in the page: the window goes, the stand-in is back at its signed-out state.
    KVClientApplication::evaluateInPage(QStringLiteral("document.getElementById('accSwitch').click(); 0"),
                                        [](const QVariant &) {});
    ASSERT_TRUE(kv::test::waitUntil([&] { return signedOut; }, 30000)) << ui.logText().toStdString();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(ui.boxList()->count(), 0);
    EXPECT_FALSE(ui.openButton()->isEnabled());
    EXPECT_FALSE(ui.signedIn());
    EXPECT_TRUE(window->noticeText().isEmpty());
    // The channel carried its greeting and nothing else: the stand-in heard of the sign-out
    // inside the process.
    kv::test::drainEvents();
    EXPECT_EQ(events, QStringList{QStringLiteral("\"hello from mac\"")}) << ui.logText().toStdString();

    // Signing in again lists the box and opens it again.
    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1; }, 30000)) << ui.logText().toStdString();
    ui.openSelectedBox();
    EXPECT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
}

// Leaving the account closes the music, video and photo windows of the box that went: they
// stop playing and fetching, nothing of that box is asked for afterwards, and the photo window
// holds no picture for whoever signs in next. One player plays at a time (a film closes the
// song's window and the other way round), so each player has its own turn, beside a picture.
TEST_F(ClientRoad, LeavingTheAccountClosesTheMediaWindowsAndAsksTheBoxNothingMore)
{
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    auto &world = client->embeddedWorld()->world();
    bool signedOut = false;
    QObject::connect(&ui, &kv::sim::SimFlutterInterface::signedOut, &ui, [&] { signedOut = true; });

    // A song, a film and a picture on the box.
    const QDir storage(world.box().storageRoot());
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Music")) && storage.mkpath(QStringLiteral("Videos"))
                && storage.mkpath(QStringLiteral("Pictures")));
    ASSERT_TRUE(QFile::copy(kv::test::TestMedia::shared().wav(), storage.filePath(QStringLiteral("Music/leaving.wav"))));
    ASSERT_TRUE(QFile::copy(kv::test::TestMedia::shared().clip(), storage.filePath(QStringLiteral("Videos/leaving.mp4"))));
    QImage picture(1200, 800, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(storage.filePath(QStringLiteral("Pictures/leaving.jpg")), "JPEG"));
    // Opened as the page opens a file it lists: by its box path.
    const auto open = [&](const QString &boxPath) {
        KVApiTools::shareApiTool()->browseFileWithFilePaths(
            {QVariantMap{{QStringLiteral("path"), boxPath},
                         {QStringLiteral("file_size"), QFileInfo(storage.filePath(boxPath.mid(1))).size()}}},
            0, false);
    };
    const auto askedFor = [&](const QString &name) {
        int count = 0;
        for (const auto &request : world.box().http().requests())
            count += request.target.contains(name) ? 1 : 0;
        return count;
    };
    KVFunctionTools *windows = KVFunctionTools::shareFunctionTools();

    for (const bool film : {false, true}) {
        SCOPED_TRACE(film ? "a film" : "a song");
        signedOut = false;
        ui.signIn();
        ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1 && ui.openButton()->isEnabled(); }, 30000))
            << ui.logText().toStdString();
        ui.openSelectedBox();
        ASSERT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();

        const QString player = film ? QStringLiteral("leaving.mp4") : QStringLiteral("leaving.wav");
        QPointer<QWidget> playerWindow;
        if (film) {
            open(QStringLiteral("/Videos/leaving.mp4"));
            ASSERT_TRUE(kv::test::waitUntil([&] { return windows->movieWindowController() && askedFor(player) > 0; }, 30000));
            const auto movie = std::dynamic_pointer_cast<kv::media::XXMoviePlayerWindowController>(windows->movieWindowController());
            ASSERT_TRUE(movie);
            playerWindow = static_cast<QWidget *>(movie->window());
        } else {
            open(QStringLiteral("/Music/leaving.wav"));
            ASSERT_TRUE(kv::test::waitUntil([&] { return windows->musicWindowController() && askedFor(player) > 0; }, 30000));
            const auto music = std::dynamic_pointer_cast<kv::media::XXMusicWindowController>(windows->musicWindowController());
            ASSERT_TRUE(music);
            playerWindow = music->window();
        }
        const auto photos = std::dynamic_pointer_cast<kv::media::XXPhotoShowWindowController>(windows->photoBrowserWindowController());
        ASSERT_TRUE(photos);
        // The photo window starts empty, whatever it showed for the account before.
        EXPECT_EQ(photos->contentViewController()->currentShowIndex(), -1);
        const int picturesBefore = askedFor(QStringLiteral("leaving.jpg"));
        open(QStringLiteral("/Pictures/leaving.jpg"));
        ASSERT_TRUE(kv::test::waitUntil(
            [&] { return photos->window()->isVisible() && askedFor(QStringLiteral("leaving.jpg")) > picturesBefore; }, 30000));
        ASSERT_TRUE(kv::test::waitUntil([&] { return playerWindow && playerWindow->isVisible(); }, 30000));
        kv::test::saveShot(playerWindow->screen()->grabWindow(0).toImage(),
                           QStringLiteral("media-windows-before-sign-out-%1").arg(QLatin1String(film ? "film" : "song")));

        KVClientApplication::evaluateInPage(QStringLiteral("document.getElementById('accSwitch').click(); 0"),
                                            [](const QVariant &) {});
        ASSERT_TRUE(kv::test::waitUntil([&] { return signedOut; }, 30000)) << ui.logText().toStdString();
        EXPECT_TRUE(kv::test::waitUntil(
            [&] { return !windows->musicWindowController() && !windows->movieWindowController(); }, 10000));
        EXPECT_TRUE(!playerWindow || !playerWindow->isVisible());
        EXPECT_FALSE(photos->window()->isVisible());
        EXPECT_EQ(photos->contentViewController()->currentShowIndex(), -1);
        EXPECT_TRUE(photos->window()->windowTitle().isEmpty());
        kv::test::saveShot(client->mainWindow()->screen()->grabWindow(0).toImage(),
                           QStringLiteral("media-windows-after-sign-out-%1").arg(QLatin1String(film ? "film" : "song")));

        // Nothing of the box's files is asked for after the sign-out.
        kv::test::drainEvents();
        const int played = askedFor(player);
        const int shown = askedFor(QStringLiteral("leaving.jpg"));
        kv::test::waitUntil([] { return false; }, 1500); // whatever a window still held would ask now
        EXPECT_EQ(askedFor(player), played);
        EXPECT_EQ(askedFor(QStringLiteral("leaving.jpg")), shown);
    }
}

// "Switch box" in the page brings the main window, which lists the account's boxes, forward;
// a box is picked there, not typed into the page.
TEST_F(ClientRoad, SwitchBoxInThePageBringsTheBoxListForward)
{
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1 && ui.openButton()->isEnabled(); }, 30000))
        << ui.logText().toStdString();
    ui.openSelectedBox();
    ASSERT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
    client->mainWindow()->close();
    kv::test::drainEvents();
    ASSERT_FALSE(client->mainWindow()->isVisible());

    const auto page = [](const QString &script) {
        QVariant value;
        bool answered = false;
        KVClientApplication::evaluateInPage(script, [&](const QVariant &result) {
            value = result;
            answered = true;
        });
        kv::test::waitUntil([&] { return answered; }, 10000);
        return value;
    };
    EXPECT_FALSE(page(QStringLiteral("!!document.querySelector('#more input[type=text]#deviceInfo')")).toBool());
    page(QStringLiteral("document.getElementById('accDevice').click(); 0"));
    EXPECT_TRUE(kv::test::waitUntil([&] { return client->mainWindow()->isVisible(); }, 30000));
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            return page(QStringLiteral("document.getElementById('accountStatus').textContent === "
                                       "kvPage.opsTexts[kvPage.language].pickBox"))
                .toBool();
        },
        10000))
        << page(QStringLiteral("document.getElementById('accountStatus').textContent")).toString().toStdString();
    // The listed box opens again from there. Until its sign-in ends the window still holds
    // the page from before, which counts as loaded.
    EXPECT_EQ(ui.boxList()->count(), 1);
    ui.openSelectedBox();
    EXPECT_TRUE(signInEnded(60000)) << ui.logText().toStdString();
    EXPECT_TRUE(KVDeviceWindow::shareInstance()->noticeText().isEmpty()) << KVDeviceWindow::shareInstance()->noticeText().toStdString();
    EXPECT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
}

// The client's language decides every window: the stand-in interface, the main menu and the
// tray menu from the client's tables, Qt's own file panel from Qt's translations.
struct LanguageCase
{
    const char *tag;
    const char *signIn;
    const char *signedIn;
    const char *details;
    const char *listed; // the details' line after the sign-in
    const char *quit;
    const char *cancel;
    bool translatedPanel; // the file panel's own labels differ from Qt's English
    const char *folderKind; // the panel's word for a folder
};

class ClientLanguage : public ClientRoad, public ::testing::WithParamInterface<LanguageCase>
{
protected:
    void beforeStart() override
    {
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(GetParam().tag)});
    }
    void TearDown() override
    {
        ClientRoad::TearDown();
        kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
        KVFunctionTools::installTranslations();
    }
};

TEST_P(ClientLanguage, TheMainWindowMenusAndQtsPanelsSpeakTheClientsLanguage)
{
    const LanguageCase &c = GetParam();
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    EXPECT_EQ(ui.signInButton()->text(), QString::fromUtf8(c.signIn));
    EXPECT_EQ(ui.detailsToggle()->text(), QString::fromUtf8(c.details));
    const auto *quit = client->mainWindow()->findChild<QAction *>(QStringLiteral("quitAction"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), QString::fromUtf8(c.quit));
    if (client->dock()) {
        EXPECT_EQ(client->dock()->quitAction()->text(), QString::fromUtf8(c.quit));
    }

    // A newcomer sees the controls; the channel's log waits behind "Details".
    EXPECT_FALSE(ui.logView()->isVisibleTo(&ui));
    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.signedIn() && ui.boxList()->count() == 1; }, 30000))
        << ui.logText().toStdString();
    EXPECT_EQ(ui.stateLabel()->text(), QString::fromUtf8(c.signedIn));
    EXPECT_FALSE(ui.logView()->isVisibleTo(&ui));
    const QImage shot = client->mainWindow()->grab().toImage();
    kv::test::saveShot(shot, QStringLiteral("main-window-signed-in-%1").arg(QLatin1String(c.tag)));
    // The window shows its controls, not an empty area: the text's ink against the background.
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
    ui.detailsToggle()->click();
    EXPECT_TRUE(ui.logView()->isVisibleTo(&ui));
    // "Details" says what happened in the user's words; the channel's traffic is the tests'.
    EXPECT_TRUE(ui.logText().contains(QStringLiteral("nas_list")));
    EXPECT_TRUE(ui.detailsText().contains(QString::fromUtf8(c.listed))) << ui.detailsText().toStdString();
    for (const char *raw : {"nas_list", "access_token", "hello from mac", "tarn_", "{"})
        EXPECT_FALSE(ui.detailsText().contains(QLatin1String(raw))) << raw << "\n" << ui.detailsText().toStdString();
    kv::test::saveShot(client->mainWindow()->grab().toImage(),
                       QStringLiteral("main-window-details-%1").arg(QLatin1String(c.tag)));

    // Qt's own file panel, as the page's upload opens it.
    QFileDialog panel;
    panel.setOption(QFileDialog::DontUseNativeDialog);
    auto *buttons = panel.findChild<QDialogButtonBox *>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().remove(u'&'), QString::fromUtf8(c.cancel));
    EXPECT_EQ(panel.labelText(QFileDialog::LookIn) != QStringLiteral("Look in:"), c.translatedPanel)
        << panel.labelText(QFileDialog::LookIn).toStdString();

    // The panel as the client opens it: a folder is called so in the language, and the date
    // column shows its dates whole.
    QTemporaryDir place;
    ASSERT_TRUE(QDir(place.path()).mkpath(QStringLiteral("Pictures")));
    kv::OpenPanelOptions options;
    options.directory = place.path();
    bool answered = false;
    kv::FileDialogProvider().runOpenPanel(options, client->mainWindow(), [&](bool, const QStringList &) { answered = true; });
    QFileDialog *opened = nullptr;
    ASSERT_TRUE(kv::test::waitUntil(
        [&] {
            opened = client->mainWindow()->findChild<QFileDialog *>();
            return opened && opened->isVisible();
        },
        10000));
    auto *tree = opened->findChild<QTreeView *>(QStringLiteral("treeView"));
    ASSERT_NE(tree, nullptr);
    opened->setViewMode(QFileDialog::Detail);
    QModelIndex folderRow;
    ASSERT_TRUE(kv::test::waitUntil(
        [&] {
            const QModelIndex root = tree->rootIndex();
            for (int row = 0; row < tree->model()->rowCount(root); ++row) {
                const QModelIndex index = tree->model()->index(row, 0, root);
                if (index.data().toString() == QStringLiteral("Pictures"))
                    folderRow = index;
            }
            return folderRow.isValid() && !folderRow.siblingAtColumn(3).data().toString().isEmpty();
        },
        10000));
    EXPECT_EQ(folderRow.siblingAtColumn(2).data().toString(), QString::fromUtf8(c.folderKind));
    kv::test::drainEvents();
    const int dateColumn = tree->header()->sectionSize(3);
    const QString date = folderRow.siblingAtColumn(3).data().toString();
    EXPECT_GE(dateColumn, QFontMetrics(tree->font()).horizontalAdvance(date) + 8) << date.toStdString();
    EXPECT_GE(dateColumn, tree->header()->sectionSizeHint(3));
    EXPECT_LE(tree->header()->sectionViewportPosition(3) + dateColumn, tree->viewport()->width());
    kv::test::saveShot(opened->grab().toImage(), QStringLiteral("file-panel-%1").arg(QLatin1String(c.tag)));
    opened->reject();
    EXPECT_TRUE(kv::test::waitUntil([&] { return answered; }, 5000));

    // The music window, in the same language, opens where the user looks.
    auto track = std::make_shared<kv::media::XXFileModel>();
    track->path = kv::test::TestMedia::shared().wav();
    track->name = QStringLiteral("sine.wav");
    track->fileType = kv::media::kFileTypeMusic;
    const auto music = kv::media::MediaWindowFactory::installed()->createMusicWindow({track}, 0);
    auto *controller = dynamic_cast<kv::media::XXMusicWindowController *>(music.get());
    ASSERT_NE(controller, nullptr);
    music->makeKeyAndOrderFront();
    QWidget *window = controller->window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    const QRect area = window->screen()->availableGeometry();
    if (area.width() > window->width() && area.height() > window->height()) {
        const auto offCentre = [&] {
            return (QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).center() - area.center()).manhattanLength();
        };
        // Its place is the window system's to carry out: asked again until it holds.
        kv::test::waitUntil([&] { return offCentre() <= 4; }, 10000);
        EXPECT_LE(offCentre(), 4);
    }
    const QImage musicShot = QGuiApplication::platformName() == QLatin1String("xcb")
                                 ? window->screen()->grabWindow(0).toImage()
                                 : window->grab().toImage();
    kv::test::saveShot(musicShot, QStringLiteral("music-window-placed-%1").arg(QLatin1String(c.tag)));
    music->close();
    kv::test::drainEvents();
}

// A run on an empty box (the test settings ask for one, as --empty-box does) says so where the
// user looks: a line in the main window's Details from the start, and a note at the top of
// the box's page, in the client's language, drawn in the window.
TEST_P(ClientLanguage, AnEmptyBoxIsSaidInTheDetailsAndOnTheBoxsPage)
{
    const bool chinese = GetParam().tag[0] == 'z';
    kv::sim::SimFlutterInterface &ui = *client->mainInterface();
    ASSERT_EQ(client->embeddedWorld()->shownBox(), KVEmbeddedWorld::ShownBox::EmptyAsked);
    const QString line = QString::fromUtf8(chinese ? "按要求（--empty-box）显示仅供本次运行的空设备"
                                                   : "An empty box for this run only, as asked (--empty-box)");
    EXPECT_TRUE(ui.detailsText().contains(line)) << ui.detailsText().toStdString();
    // Asked for, it is no problem: the details stay folded.
    EXPECT_FALSE(ui.detailsToggle()->isChecked());

    ui.signIn();
    ASSERT_TRUE(kv::test::waitUntil([&] { return ui.boxList()->count() == 1; }, 30000)) << ui.logText().toStdString();
    ui.openSelectedBox();
    ASSERT_TRUE(pageLoaded(60000)) << ui.logText().toStdString();
    const auto page = [](const QString &script) {
        QVariant value;
        bool answered = false;
        KVClientApplication::evaluateInPage(script, [&](const QVariant &result) {
            value = result;
            answered = true;
        });
        kv::test::waitUntil([&] { return answered; }, 10000);
        return value;
    };
    ASSERT_TRUE(kv::test::waitUntil([&] { return page(QStringLiteral("kvPage.shownBox")).toString() == QLatin1String("emptyAsked"); },
                                    30000));
    const QString note = page(QStringLiteral("document.getElementById('boxNote').textContent")).toString();
    EXPECT_TRUE(note.startsWith(QString::fromUtf8(chinese ? "按要求显示仅供本次运行的空设备" : "An empty box for this run only, as asked")))
        << note.toStdString();
    EXPECT_TRUE(note.contains(QString::fromUtf8(chinese ? "会被删除" : "deleted when this client quits"))) << note.toStdString();
    // Where the window shows it: whole, inside the page's view.
    const QJsonObject box = QJsonDocument::fromJson(
                                page(QStringLiteral("(function () { var r = document.getElementById('boxNote')"
                                                    ".getBoundingClientRect(); return JSON.stringify({x: r.left, y: r.top, "
                                                    "w: r.width, h: r.height, vw: window.innerWidth, vh: window.innerHeight}); })()"))
                                    .toString()
                                    .toUtf8())
                                .object();
    const double viewWidth = box.value(QStringLiteral("vw")).toDouble();
    ASSERT_GT(viewWidth, 0);
    const QRectF inPage(box.value(QStringLiteral("x")).toDouble(), box.value(QStringLiteral("y")).toDouble(),
                        box.value(QStringLiteral("w")).toDouble(), box.value(QStringLiteral("h")).toDouble());
    EXPECT_GT(inPage.height(), 10);
    EXPECT_GE(inPage.top(), 0);
    EXPECT_LE(inPage.right(), viewWidth + 0.5);
    EXPECT_LE(inPage.bottom(), box.value(QStringLiteral("vh")).toDouble() + 0.5);

    // Its pixels in the window: the note's pale band with the ink of its words.
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    QImage shot;
    QRect area;
    int band = 0;
    int ink = 0;
    const auto looked = [&] {
        shot = window->grab().toImage();
        const QWidget *view = window->webView();
        const double scale = view->width() / viewWidth * shot.devicePixelRatio();
        const QPoint origin = view->mapTo(window, QPoint(0, 0)) * shot.devicePixelRatio();
        area = QRect(origin + QPoint(int(inPage.left() * scale), int(inPage.top() * scale)),
                     QSize(int(inPage.width() * scale), int(inPage.height() * scale)))
                   .adjusted(2, 2, -2, -2)
                   .intersected(shot.rect());
        band = 0;
        ink = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor colour = shot.pixelColor(x, y);
                if (qAbs(colour.red() - 0xee) <= 3 && qAbs(colour.green() - 0xf3) <= 3 && qAbs(colour.blue() - 0xfd) <= 3)
                    ++band;
                else if (colour.lightness() < 110)
                    ++ink;
            }
        }
        const int pixels = area.width() * area.height();
        return pixels > 0 && band > pixels / 2 && ink > pixels / 100;
    };
    EXPECT_TRUE(kv::test::waitUntil(looked, 10000)) << "band " << band << ", ink " << ink << " of " << area.width() << " x "
                                                    << area.height();
    kv::test::saveShot(shot, QStringLiteral("box-page-empty-box-note-%1").arg(QLatin1String(GetParam().tag)));
}

INSTANTIATE_TEST_SUITE_P(Languages, ClientLanguage,
                         ::testing::Values(LanguageCase{"zh-Hans", "登录", "已登录", "详细信息", "已登录。列出的设备：1 台", "退出", "取消", true, "文件夹"},
                                           LanguageCase{"en", "Sign in", "Signed in", "Details", "Signed in. Boxes listed: 1",
                                                        "Quit", "Cancel", false, "Folder"}),
                         [](const ::testing::TestParamInfo<LanguageCase> &info) {
                             return std::string(info.param.tag[0] == 'z' ? "Chinese" : "English");
                         });

TEST_F(ClientRoad, TheAutopilotWalksTheRoadAndSumsItUp)
{
    kv::sim::SimFlutterAutopilot *autopilot = client->makeAutopilot();
    ASSERT_NE(autopilot, nullptr);
    QStringList names;
    for (const auto &step : autopilot->steps())
        names.append(step.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("signed in"), QStringLiteral("box opened"), QStringLiteral("box signed in"),
                                  QStringLiteral("page loaded")}));
    // The client quits when the road ends; here the test reads the summary instead.
    QObject::disconnect(autopilot, &kv::sim::SimFlutterAutopilot::finished, client.get(), nullptr);
    QString summary;
    bool ok = false;
    QObject::connect(autopilot, &kv::sim::SimFlutterAutopilot::finished, autopilot, [&](bool went, const QString &line) {
        ok = went;
        summary = line;
    });
    autopilot->start();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !summary.isEmpty(); }, 90000));
    EXPECT_TRUE(ok) << summary.toStdString();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("demo: signed in "))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("page loaded "))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral(", total "))) << summary.toStdString();
}

TEST_F(ClientRoad, AFailedSignInOfTheBoxEndsTheRoadAtOnceInTheWindowsWords)
{
    // The engine's private service refuses to start, afresh here whatever an earlier test
    // left running.
    bool stopped = false;
    KVDeviceCenter::shareDeviceCenter()->stopPrivateService([&] { stopped = true; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return stopped; }, 10000));
    client->embeddedWorld()->world().peer().scriptCode(QStringLiteral("ppcStartServiceWithLogPath"), -1);

    kv::sim::SimFlutterAutopilot *autopilot = client->makeAutopilot();
    ASSERT_NE(autopilot, nullptr);
    QObject::disconnect(autopilot, &kv::sim::SimFlutterAutopilot::finished, client.get(), nullptr);
    QString summary;
    bool ok = true;
    QObject::connect(autopilot, &kv::sim::SimFlutterAutopilot::finished, autopilot, [&](bool went, const QString &line) {
        ok = went;
        summary = line;
    });
    autopilot->start();
    // Well before the page's own time limit.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !summary.isEmpty(); }, 45000));
    EXPECT_FALSE(ok);
    // The heading and the reason in one language, the interface's.
    const auto localized = [](const char *key) {
        return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QLatin1String(key));
    };
    const QString heading = localized("DL_Device_Sign_In_Failed");
    const QString reason = localized("DL_Device_Service_Start_Failed");
    EXPECT_TRUE(summary.startsWith(QStringLiteral("demo: failed at box signed in: the box window says \"") + heading
                                   + QStringLiteral(": ") + reason + u'"'))
        << summary.toStdString();
    EXPECT_EQ(KVDeviceWindow::shareInstance()->noticeText(), heading + u'\n' + reason);
    if (const QString shots = qEnvironmentVariable("KV_TEST_SHOTS"); !shots.isEmpty())
        KVDeviceWindow::shareInstance()->grab().save(
            QDir(shots).filePath(QStringLiteral("box-window-sign-in-failed-%1.png").arg(KVFunctionTools::currentLanguage())));
}

TEST(MainFlutterWindow, TheFrameIsPlacedOnTheAvailableArea)
{
    const QRect area(0, 30, 1280, 994); // a panel takes the top 30 points
    const QSize frame(900, 680);
    const struct
    {
        const char *name;
        std::optional<QPoint> left;
        QPoint origin;
    } cases[] = {
        {"first start: centred", std::nullopt, QPoint(190, 187)},
        {"where it was left", QPoint(100, 200), QPoint(100, 200)},
        {"left above the area: its title bar comes down", QPoint(100, 0), QPoint(100, 30)},
        {"left off the right and the bottom", QPoint(1000, 900), QPoint(380, 344)},
        {"left far off to the left", QPoint(-5000, 100), QPoint(0, 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MainFlutterWindow::frameOrigin(frame, area, c.left), c.origin);
        EXPECT_TRUE(area.contains(QRect(MainFlutterWindow::frameOrigin(frame, area, c.left), frame)));
    }
    // A frame larger than the area keeps its top left corner (and title bar) on it.
    EXPECT_EQ(MainFlutterWindow::frameOrigin(QSize(2000, 1500), area, QPoint(50, 50)), area.topLeft());
    EXPECT_EQ(MainFlutterWindow::frameOrigin(QSize(2000, 1500), area, std::nullopt), area.topLeft());
}

} // namespace
