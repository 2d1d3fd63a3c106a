#pragma once

// The page road's fixture: the signed-in world, the device window with the box's real page in
// QtWebEngine, and the helpers that drive the page; with the real media windows on a real X
// display for the on-screen cases. Shared by the page road's test files.

#include "DeviceServerTestSupport.h"
#include "DeviceWindowFlutterSide.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSWireFormat.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVWebJSInterface.h"
#include "config/KVConfig.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"
#include "tests/app/webapi/ApiToolsTestSupport.h"
#include "tests/app/webapi/RealMediaWindows.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/SimWorld.h"
#include "sim/box/SimBoxTasks.h"
#include "tests/support/LogFileCapture.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "app/webapi/KVDesktopOpener.h"
#include "app/webapi/KVMediaWindowFactory.h"
#include "media/common/MediaWindowHolder.h"
#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "media/video/XXMovieWindow.h"
#include "platform/media/LibVlc.h"
#include "tests/support/gui/ScreenShots.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/media/FakeMediaServices.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <tuple>


namespace kv::test {


inline QByteArray pattern(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7);
    return bytes;
}

class WebPageRoad : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        KV_REQUIRE_WEBENGINE();
        WorldFixture::SetUp();
        ASSERT_NE(useFreeTransferServicePorts(), 0);
        // The transfer service reaches the box on its local network, at its private port.
        KVConfig::instance().setValue(QStringLiteral("box/privatePort"),
                                      QString::number(world().box().privateProtocolPort()));
        kv::test::prepareSignInWorld(world());
        ASSERT_TRUE(accounts.secrets.writeText(CustomRegistrant::kTokenKey, kv::test::kSignInTarnToken));
        clearDownloadSettings();

        storage = QDir(world().box().storageRoot());
        ASSERT_TRUE(storage.mkpath(QStringLiteral("Documents")));
        ASSERT_TRUE(storage.mkpath(QStringLiteral("Photos/2024")));
        write(QStringLiteral("hello.txt"), "hello");
        write(QStringLiteral("big.bin"), pattern(3 * 1024 * 1024 + 17, 'a'));
        write(QStringLiteral("Photos/a.png"), pattern(40000, 'p'));
        write(QStringLiteral("Photos/2024/b.png"), pattern(5000, 'q'));

        sample = QDir(scratchPath()).filePath(QStringLiteral("sample-upload.txt"));
        QFile file(sample);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pattern(70000, 's'));
        file.close();

        KVWebJSInterface::install();
        pageServicesBefore = KVApiTools::shareApiTool()->pageServices();
        KVApiTools::PageServices services = KVApiTools::defaultPageServices();
        services.dialogs = dialogs;
        KVApiTools::shareApiTool()->setPageServices(services);

        flutter.start();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        kv::test::DeviceWindowFlutterSide::stop();
        KVApiTools::shareApiTool()->setPageServices(pageServicesBefore);
        clearDownloadSettings();
        // The service's journal lies in the application's data folder, which every case of the
        // process shares: what one case left unfinished or failed would come back in the next.
        const QString journal = world().peer().transfer().partJournalPath();
        WorldFixture::TearDown();
        if (!journal.isEmpty())
            QFile::remove(journal);
    }

    // The settings and the default download folders every case of the process shares: a file
    // one case downloaded, or a folder made while it spoke the other language (taken up as the
    // download folder), would otherwise meet the next.
    static void clearDownloadSettings()
    {
        auto &defaults = kv::UserDefaults::standard();
        defaults.remove(KVFunctionTools::kDownloadPathKey);
        defaults.remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
        defaults.remove(KVFunctionTools::kDefaultDownloadStateKey);
        for (const QString &folder : KVFunctionTools::defaultDownloadPaths())
            QDir(folder).removeRecursively();
    }

    void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(storage.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void openNas(const QString &deviceId) { flutter.openNas(deviceId); }

    // Opens the box's page and waits until it lists the root with its controls; with
    // `transfers`, also until the local transfer service runs.
    void openPageWithOps(bool transfers = false)
    {
        openNas(world().box().deviceId());
        ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.entries.length > 0 "
                                               "&& kvPage.ops !== undefined")))
            << run(QStringLiteral("window.kvPage ? kvPage.lastError : document.URL")).toString().toStdString();
        if (transfers) {
            ASSERT_TRUE(kv::test::waitUntil(
                [] { return !KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }, 20000));
        }
    }

    QWebEnginePage *page() { return KVDeviceWindow::shareInstance()->webView()->page(); }

    QVariant run(const QString &script) { return kv::test::runInPage(page(), script); }

    bool waitForPage(const QString &condition, int timeoutMs = 30000)
    {
        return kv::test::waitForPageCondition(page(), condition, timeoutMs);
    }

    // Runs a control of the page and waits for the reply it logs: [code, message, data].
    QJsonArray act(const QString &action, int timeoutMs = 30000)
    {
        const int before = run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'reply'; }).length")).toInt();
        run(QStringLiteral("window.lastAct = undefined; Promise.resolve(") + action
            + QStringLiteral(").then(function (r) { window.lastAct = JSON.stringify(r); }, "
                             "function (e) { window.lastAct = JSON.stringify(['error', String(e)]); }); 0"));
        EXPECT_TRUE(waitForPage(QStringLiteral("window.lastAct !== undefined"), timeoutMs)) << action.toStdString();
        EXPECT_GT(run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'reply'; }).length")).toInt(),
                  before);
        return QJsonDocument::fromJson(run(QStringLiteral("window.lastAct")).toString().toUtf8()).array();
    }

    // Downloads one file of the box's root folder from the page and waits until the transfer
    // panel shows its finished row, named as the file landed, with the row's buttons. Answers
    // a script expression for that row; empty when the page never showed it.
    QString downloadToFinishedRow(const QString &boxFile, const QString &landedAs)
    {
        act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"));
        run(QStringLiteral("kvPage.ops.select([") + KVJSWireFormat::scriptStringLiteral(QString(u'/' + boxFile)) + QStringLiteral("])"));
        const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
        EXPECT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
        const QString row = QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#tasks li.done'), "
                                           "function (li) { return li.querySelector('.name').textContent === ")
            + KVJSWireFormat::scriptStringLiteral(landedAs) + QStringLiteral("; })[0]");
        const bool shown = kv::test::waitUntil(
            [&] {
                act(QStringLiteral("kvPage.ops.tasks(0)"));
                return run(QStringLiteral("(function () { var r = ") + row
                           + QStringLiteral("; return !!r && !!r.querySelector('button.openFile')"
                                            " && !!r.querySelector('button.showInFolder'); })()"))
                    .toBool();
            },
            30000);
        EXPECT_TRUE(shown) << run(QStringLiteral("document.getElementById('tasks').textContent")).toString().toStdString();
        return shown ? row : QString();
    }

    // Where a page element's box (CSS pixels, the page unzoomed) lies in the window's picture.
    QRect areaOf(const QImage &shot, const QString &selector)
    {
        const QJsonArray box = QJsonDocument::fromJson(
                                   run(QStringLiteral("(function () { var r = document.querySelector(")
                                       + KVJSWireFormat::scriptStringLiteral(selector)
                                       + QStringLiteral(").getBoundingClientRect(); return JSON.stringify([r.left, r.top, r.width, r.height]); })()"))
                                       .toString()
                                       .toUtf8())
                                   .array();
        KVDeviceWindow *window = KVDeviceWindow::shareInstance();
        const QPoint origin = window->webView()->mapTo(window, QPoint(0, 0));
        return QRectF(origin.x() + box.at(0).toDouble(), origin.y() + box.at(1).toDouble(), box.at(2).toDouble(),
                      box.at(3).toDouble())
            .toRect()
            .intersected(shot.rect());
    }

    // The share of the pixels of the window's picture inside a page element's box that pass a
    // test.
    double shareOfPixels(const QImage &shot, const QString &selector, const std::function<bool(QColor)> &test)
    {
        const QRect rect = areaOf(shot, selector);
        if (rect.isEmpty())
            return 0;
        int passing = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                passing += test(shot.pixelColor(x, y)) ? 1 : 0;
        return double(passing) / (rect.width() * rect.height());
    }

    // Ticks every row of the folder shown but those named, as a user does: the box over the
    // list, then each row to leave out clicked where it is drawn once the list is scrolled to it.
    void tickAllBut(const QStringList &paths)
    {
        run(QStringLiteral("document.getElementById('pickAll').click(); 0"));
        for (const QString &path : paths) {
            const QString literal = KVJSWireFormat::scriptStringLiteral(path);
            const QString box = QStringLiteral("document.querySelector('#rows tr[data-path=\"' + CSS.escape(%1) + '\"] input.pick')")
                                    .arg(literal);
            run(QStringLiteral("document.getElementById('listBox').scrollTop = kvPage.entries.findIndex(function (e) {"
                               " return e.path === %1; }) * kvPage.drawnRows().rowHeight; 0")
                    .arg(literal));
            ASSERT_TRUE(waitForPage(QStringLiteral("!!") + box))
                << path.toStdString() << " is not drawn; drawn: "
                << run(QStringLiteral("JSON.stringify([kvPage.drawnRows(), document.getElementById('listBox').scrollTop])"))
                       .toString()
                       .toStdString();
            run(box + QStringLiteral(".click(); 0"));
        }
    }

    // How many rows are ticked, drawn or not.
    int tickedCount() { return run(QStringLiteral("kvPage.ops.picked().length")).toInt(); }

    QStringList shownNames()
    {
        return run(QStringLiteral("kvPage.entries.map(function (e) { return e.name; }).join('|')"))
            .toString()
            .split(u'|', Qt::SkipEmptyParts);
    }

    kv::test::StoredAccountsScope accounts;
    kv::test::DeviceWindowFlutterSide flutter;
    std::shared_ptr<kv::test::ScriptedDialogProvider> dialogs = std::make_shared<kv::test::ScriptedDialogProvider>();
    KVApiTools::PageServices pageServicesBefore;
    QDir storage;
    QString sample;
};

// The same road on a real X display, with the real media windows behind the facade.
class WebPageRoadOnScreen : public WebPageRoad, protected kv::test::RealMediaWindows
{
protected:
    static void SetUpTestSuite() { useQuietPlayers(); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        WebPageRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        start(world().box().http().baseUrl());
        openServicesBefore = KVApiTools::shareApiTool()->openServices();
        KVApiTools::shareApiTool()->setOpenServices(openServices([this] { return world().cloud().http().baseUrl(); }));
    }

    void TearDown() override
    {
        if (languageChosen)
            kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
        closeWindows();
        if (openServicesBefore)
            KVApiTools::shareApiTool()->setOpenServices(openServicesBefore);
        release();
        WebPageRoad::TearDown();
    }

    // Opens the page with the interface in a language ("en-US", "zh-Hans-CN") and brings its
    // window to the front, where the pointer's events reach it. The language is chosen for
    // this test alone.
    void openPageInFrontIn(const char *language)
    {
        languageChosen = true;
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.tasksKnown && kvPage.language === '%1'")
                                    .arg(QLatin1String(language).left(2))));
        KVDeviceWindow *window = KVDeviceWindow::shareInstance();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->raise();
        window->activateWindow();
    }

    // Clicks the name of a file in the page's listing.
    void click(const QString &path)
    {
        run(QStringLiteral("document.querySelector('#rows tr[data-path=\"") + path
            + QStringLiteral("\"] td.name').click(); 0"));
    }

    std::shared_ptr<KVApiTools::OpenServices> openServicesBefore;
    bool languageChosen = false;
};

} // namespace kv::test
