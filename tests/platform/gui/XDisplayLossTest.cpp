// A lost X connection met by the main thread in its own X calls ends the process through the
// application's end, and the X calls that end still makes find room. Xlib goes on taking
// requests on a lost connection into a buffer it never sends; once that is full, the next
// request is written through a null pointer. Each case runs in a child process (this binary
// again) on an X server of its own that the test ends under it.

#include "platform/gui/XDisplayLoss.h"
#include "tests/support/gui/PrivateXServer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// Last: Xlib's names (None, Bool, Status) are macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The child's exit codes.
constexpr int kEndedThroughTheApplication = 7;
constexpr int kNeverMetTheLoss = 3;
constexpr int kNoDisplay = 4;

// One small request that sends nothing back: a property of the root window written again.
void writeAProperty(Display *display)
{
    static const char text[64] = "a property written while the server goes away";
    XChangeProperty(display, DefaultRootWindow(display), XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text), int(sizeof text));
}

// The child: the connection adopted and the application's handling installed, then X calls
// until the loss is met. The application's end makes many more calls, each batch after
// keepRoom, as the client's end does, and leaves with kEndedThroughTheApplication.
[[noreturn]] void runChild(const char *displayName)
{
    Display *display = XOpenDisplay(displayName);
    if (!display)
        ::_exit(kNoDisplay);
    kv::XDisplayLoss::adopt(display);
    kv::XDisplayLoss::install({[] {},
                               [display] {
                                   for (int batch = 0; batch < 500; ++batch) {
                                       kv::XDisplayLoss::keepRoom();
                                       for (int call = 0; call < 20; ++call)
                                           writeAProperty(display);
                                       XFlush(display);
                                   }
                                   std::fflush(stdout);
                                   ::_exit(kEndedThroughTheApplication);
                               }});
    std::printf("ready\n");
    std::fflush(stdout);
    // A hang guard of about a minute: the test ends the server right after "ready".
    for (int call = 0; call < 60000; ++call) {
        writeAProperty(display);
        XFlush(display);
        ::usleep(1000);
    }
    ::_exit(kNeverMetTheLoss);
}

// Run as the child when asked, before the suite starts.
const bool g_child = [] {
    if (const char *display = std::getenv("KV_X_LOSS_CHILD"); display && *display)
        runChild(display);
    return false;
}();

TEST(XDisplayLossOnTheMainThread, EndsThroughTheApplicationAndItsLastCallsFindRoom)
{
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "the X server crashed" : "the X server stopped");
        kv::test::PrivateXServer server;
        ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KV_X_LOSS_CHILD"), server.display());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
        ASSERT_TRUE(child.waitForStarted(30000));
        // Hang guards only.
        QByteArray said;
        for (int second = 0; second < 60 && !said.contains("ready") && child.state() == QProcess::Running; ++second) {
            child.waitForReadyRead(1000);
            said += child.readAllStandardOutput();
        }
        ASSERT_TRUE(said.contains("ready")) << child.readAllStandardError().toStdString();
        server.end(crash);
        ASSERT_TRUE(child.waitForFinished(120000)) << "the child never ended";
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed: "
                                                            << child.readAllStandardError().right(2000).toStdString();
        EXPECT_EQ(child.exitCode(), kEndedThroughTheApplication) << child.readAllStandardError().right(2000).toStdString();
    }
}

} // namespace
