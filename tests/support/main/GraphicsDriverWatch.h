#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace kv::test {

// The GUI test binaries built with the sanitizers make no GL context and load no graphics
// driver, and this watch fails the run that does.
//
// Why: QtWebEngine, linked into the application layer's binaries, has the application object
// make a GL context as it starts, whether or not a test then shows a page (under the
// sanitizers none does: QtWebEngine cannot run there). The GL driver that context loads is
// unloaded again when the application object closes its display, before the leak check at
// exit, and a driver that keeps a block of its own for the life of the process (Mesa's
// drivers do on some processors) then shows that block as our leak, from a module that is gone
// and so cannot be suppressed by its name. Nothing in a sanitized run needs GL: the widgets
// draw in software and the media windows paint the frames themselves. So the run makes no GL
// context at all, which keeps the leak check whole (no suppression hides anything of ours or
// theirs) and the same on every processor. A driver found mapped at the application's start
// or after any test fails the run, on this machine as on any other, naming the test.
class GraphicsDriverWatch : public ::testing::Environment
{
public:
    // Asks the platform plugins to make no GL context: the X11 one loads no GL integration and
    // the offscreen one opens no X display for GLX (it would whenever DISPLAY is set, as on a
    // developer's desktop). Called before the application object exists; the test binary's
    // own children inherit it.
    static void keepGlOut();

    // Whether a mapped file is a graphics driver: a GL driver (Mesa's DRI or gallium drivers,
    // the GLX and EGL vendor libraries), a video decoding driver (VA-API, VDPAU) or a Vulkan
    // driver.
    static bool isDriver(const QString &path);
    // The graphics drivers mapped into this process now, from /proc/self/maps.
    static QStringList loadedDrivers();

    // Watches from the application's start (this environment's set-up) through every test.
    void SetUp() override;
    // Fails the run when a driver was seen at any look.
    void TearDown() override;

private:
    class AfterEachTest;
    void look(const QString &when);

    QStringList m_seen;     // drivers seen so far
    QStringList m_findings; // "<driver> (first seen <when>)"
    bool m_listening = false;
};

} // namespace kv::test
