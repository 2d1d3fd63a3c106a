// The tray icon that stands for the dock tile: what its clicks and its menu ask for.

#include "platform/gui/DockTrayIcon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(DockTrayIcon, ClicksReopenAndTheMenuHasTheMainWindowAndQuit)
{
    DockTrayIcon dock(QStringLiteral("kvclient"));
    int reopens = 0;
    int quits = 0;
    QObject::connect(&dock, &DockTrayIcon::reopenRequested, &dock, [&] { ++reopens; });
    QObject::connect(&dock, &DockTrayIcon::quitRequested, &dock, [&] { ++quits; });

    ASSERT_NE(dock.menu(), nullptr);
    EXPECT_EQ(dock.trayIcon()->contextMenu(), dock.menu());
    EXPECT_FALSE(dock.trayIcon()->icon().isNull()) << "a picture the tray can show";
    QStringList texts;
    for (QAction *action : dock.menu()->actions())
        if (!action->isSeparator())
            texts << action->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("kvclient"), QStringLiteral("Quit")}));

    // Every click but the one that opens the menu reopens, as a click on the dock tile does.
    const struct
    {
        QSystemTrayIcon::ActivationReason reason;
        int reopens;
    } clicks[] = {
        {QSystemTrayIcon::Trigger, 1},
        {QSystemTrayIcon::DoubleClick, 2},
        {QSystemTrayIcon::MiddleClick, 3},
        {QSystemTrayIcon::Context, 3},
    };
    for (const auto &click : clicks) {
        emit dock.trayIcon()->activated(click.reason);
        EXPECT_EQ(reopens, click.reopens) << int(click.reason);
    }
    EXPECT_EQ(quits, 0);

    dock.mainWindowAction()->trigger();
    EXPECT_EQ(reopens, 4);
    dock.quitAction()->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(reopens, 4);
}

} // namespace
} // namespace kv
