// The device window on a real X display, in a process of its own (its page's view first draws
// once per process): shown by "open_nas", it stays the X window the user sees when its page
// first draws later on, so the user's close of that window holds, and a failed sign-in that
// reports after the close leaves it closed. Normal build only (the reason is beside
// KV_REQUIRE_WEBENGINE).

#include "DeviceServerTestSupport.h"
#include "DeviceWindowFlutterSide.h"

#include "app/device/KVDeviceWebView.h"
#include "app/device/KVDeviceWindow.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/gui/XDesktop.h"

#include <QGuiApplication>
#include <QWebEnginePage>

#include <gtest/gtest.h>

namespace {

const QString kDeviceWindowTitle = QStringLiteral("家庭存储");

class DeviceWindowOnScreen : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        KV_REQUIRE_WEBENGINE();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        WorldFixture::SetUp();
        kv::test::prepareSignInWorld(world());
        // No service token stored: the sign-in fails, in its own time after the window shows.
        accounts.secrets.remove(CustomRegistrant::kTokenKey);
        flutter.start();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        kv::test::DeviceWindowFlutterSide::stop();
        WorldFixture::TearDown();
    }

    kv::test::StoredAccountsScope accounts;
    kv::test::DeviceWindowFlutterSide flutter;
};

TEST_F(DeviceWindowOnScreen, TheWindowTheUserClosedStaysClosedWhenItsPageFirstDrawsLate)
{
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    flutter.openNas(world().box().deviceId());
    // The X window the user sees from the moment "open_nas" showed it.
    ASSERT_TRUE(window->isVisible());
    const WId seen = window->winId();
    ASSERT_TRUE(kv::test::waitUntil([&] { return kv::test::windowIsShown(seen); }, 10000));

    // The sign-in fails later, and the page's view, blanked, draws for the first time.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !window->noticeText().isEmpty(); }, 20000));
    ASSERT_TRUE(kv::test::waitUntil([&] { return window->webView()->focusProxy() != nullptr; }, 20000))
        << "the page's view draws";
    kv::test::drainEvents();
    EXPECT_EQ(window->winId(), seen) << "the window on the screen was replaced by another";
    EXPECT_TRUE(kv::test::windowIsShown(seen));

    // The user closes the window they see; it goes, and Qt knows it went.
    ASSERT_TRUE(kv::test::closeWindow(seen)) << "the window the user saw is gone: the close reaches nobody";
    EXPECT_TRUE(kv::test::waitUntil([&] { return !window->isVisible() && !kv::test::windowIsShown(seen); }, 10000));

    // A report that comes after the close updates the window but does not show it.
    window->deviceServerDidFailedWithErrorMsg(KVDeviceServer::shareDeviceServer(), QStringLiteral("连接超时"));
    bool blanked = false;
    QObject listening;
    QObject::connect(window->webView()->page(), &QWebEnginePage::loadFinished, &listening, [&](bool) { blanked = true; });
    EXPECT_TRUE(kv::test::waitUntil([&] { return blanked; }, 10000));
    kv::test::drainEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(kv::test::windowTitledIsShown(kDeviceWindowTitle));
    EXPECT_FALSE(window->noticeText().isEmpty());
}

} // namespace
