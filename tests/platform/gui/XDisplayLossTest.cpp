// A lost X connection met by the main thread in its own X calls ends the process through the
// application's end, and the X calls that end still makes find room. Xlib goes on taking
// requests on a lost connection into a buffer it never sends; once that is full, the next
// request is written through a null pointer. The toolkit's own connection is watched from a
// thread: its loss ends the process also while the main thread is held up and makes no X
// call. Each case runs in a child process (this binary again) on an X server of its own that
// the test ends under it.

#include "platform/core/BoundedLogFile.h"
#include "platform/core/HeldFailures.h"
#include "platform/gui/XDisplayLoss.h"
#include "tests/support/gui/PrivateXServer.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// Last: Xlib's names (None, Bool, Status) are macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// The display's own state (whether a call of it met the loss), last: it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

// The child's exit codes.
constexpr int kEndedThroughTheApplication = 7;
constexpr int kNeverMetTheLoss = 3;
constexpr int kNoDisplay = 4;
constexpr int kNoLog = 5;
constexpr int kClosedInOrder = 6;
constexpr int kTookTheCloseForALoss = 8;
constexpr int kWentOnWithTheLocks = 9;
constexpr int kLocksNotAsFound = 10;

// What the process says as it ends at once over locks it does not know.
const char kLocksUnknown[] = "locks in a way the client does not know; it ends now";

const char *nameOf(kv::XDisplayLoss::LocksAtLoss locks)
{
    switch (locks) {
    case kv::XDisplayLoss::LocksAtLoss::NotMet:
        return "not met";
    case kv::XDisplayLoss::LocksAtLoss::HandedOver:
        return "handed over";
    case kv::XDisplayLoss::LocksAtLoss::Kept:
        return "kept";
    case kv::XDisplayLoss::LocksAtLoss::NoLocks:
        return "no locks";
    case kv::XDisplayLoss::LocksAtLoss::Unknown:
        return "unknown";
    }
    return "?";
}

// Said on stderr by each child's end: how the last thread that met the loss found the locks.
void sayTheLocksAtTheLoss()
{
    std::fprintf(stderr, "locks at the loss: %s\n", nameOf(kv::XDisplayLoss::locksAtLoss()));
}

// What the toolkit's child says as the watch ends it.
const char kLastWords[] = "the last words of a child held up\n";

// One small request that sends nothing back: a property of the root window written again.
void writeAProperty(Display *display)
{
    static const char text[64] = "a property written while the server goes away";
    XChangeProperty(display, DefaultRootWindow(display), XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text), int(sizeof text));
}

// Requests of about `bytes` bytes each, as the end may still make on a lost connection, each
// kind named on stderr as it begins: a property's bytes, a property's 32-bit words (Xlib
// copies those into its buffer piece by piece, emptying it between), an image, and a burst of
// small requests with no flush between them. Before each, the end empties what the lost
// connection holds (keepRoom), as the client's end does between its steps.
void requestBytes(Display *display, int bytes)
{
    const Window root = DefaultRootWindow(display);
    const int screen = DefaultScreen(display);
    std::fprintf(stderr, "a property of %d bytes\n", bytes);
    kv::XDisplayLoss::keepRoom();
    const std::vector<unsigned char> text(std::size_t(bytes), 'x');
    XChangeProperty(display, root, XA_CUT_BUFFER1, XA_STRING, 8, PropModeReplace, text.data(), bytes);
    std::fprintf(stderr, "a property of %d bytes in 32-bit words\n", bytes);
    kv::XDisplayLoss::keepRoom();
    const std::vector<long> words(std::size_t(bytes / 4), 0x5a5a5a5a);
    XChangeProperty(display, root, XA_CUT_BUFFER2, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(words.data()), bytes / 4);
    std::fprintf(stderr, "an image of %d bytes\n", bytes);
    kv::XDisplayLoss::keepRoom();
    const int width = 64;
    const int height = std::max(1, bytes / (width * 4));
    XImage *image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)), ZPixmap,
                                 0, static_cast<char *>(std::calloc(std::size_t(width) * std::size_t(height), 4)),
                                 unsigned(width), unsigned(height), 32, 0);
    XPutImage(display, root, DefaultGC(display, screen), image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    XDestroyImage(image);
    std::fprintf(stderr, "small requests of %d bytes in all\n", bytes);
    kv::XDisplayLoss::keepRoom();
    for (int written = 0; written < bytes; written += 88) // 24 bytes of request and 64 of property
        writeAProperty(display);
    XFlush(display);
    std::fprintf(stderr, "all of %d bytes made\n", bytes);
}

// Says "ready", then makes X calls until one meets the loss: the test ends the server right
// after "ready", and a child that never met it leaves after about a minute (a hang guard).
[[noreturn]] void writeUntilTheLoss(Display *display)
{
    std::printf("ready\n");
    std::fflush(stdout);
    for (int call = 0; call < 60000; ++call) {
        writeAProperty(display);
        XFlush(display);
        ::usleep(1000);
    }
    ::_exit(kNeverMetTheLoss);
}

// The child: the connection adopted and the application's handling installed, then X calls
// until the loss is met. The application's end makes many more calls, each batch after
// keepRoom, as the client's end does, then requests of 1 MiB, closes the connection and
// leaves with kEndedThroughTheApplication.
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
                                   requestBytes(display, 1 << 20);
                                   sayTheLocksAtTheLoss();
                                   // Closing it gives Xlib's own buffer back to be freed.
                                   kv::XDisplayLoss::close(display);
                                   std::fflush(stdout);
                                   ::_exit(kEndedThroughTheApplication);
                               }});
    writeUntilTheLoss(display);
}

// The log of the child whose end is held up, and the line it held to say later.
kv::BoundedLogFile *g_log = nullptr;
const char kHeldLine[] = "2 more transfers failed, counted rather than written one by one: 1 upload with 10320, "
                         "1 upload with 10322";

// The child whose end never comes back (a quit waiting on a thread that waits): the watch ends
// it, and its last words write what its log held. Its log's minute is full and its failures'
// share taken, so the count of two more failures, told apart only by their code, waits for a
// minute; a line is held to be said later, as a count still growing is.
[[noreturn]] void runStuckChild(const char *displayName, const char *logPath)
{
    Display *display = XOpenDisplay(displayName);
    if (!display)
        ::_exit(kNoDisplay);
    g_log = new kv::BoundedLogFile();
    if (!g_log->open(QString::fromLocal8Bit(logPath)))
        ::_exit(kNoLog);
    for (int shape = 0; shape < 30; ++shape) {
        // Words of letters alone, so that each line is a shape of its own.
        const QString word = QString(QChar(u'a' + shape % 26)) + (shape < 26 ? QString() : QStringLiteral("q"));
        g_log->write("info", "kv", QStringLiteral("sign-in step %1 done").arg(word));
    }
    const qint64 kept = kv::BoundedLogFile::Limits{}.failureLinesPerMinute;
    for (qint64 n = 0; n <= kept; ++n)
        g_log->write("warning", "kv", QStringLiteral("download IMG_%1.jpg failed: 10322").arg(4000 + n));
    g_log->write("warning", "kv", QStringLiteral("download IMG_5000.jpg failed: 10320"));
    g_log->write("warning", "kv", QStringLiteral("download IMG_5000.jpg failed: 10322"));
    kv::HeldFailures::hold(g_log, QString::fromLatin1(kHeldLine));
    kv::XDisplayLoss::setLongestWait(std::chrono::milliseconds(3000));
    kv::XDisplayLoss::setLastWords([] {
        g_log->flushFoldedWithin(std::chrono::seconds(1), "warning", "kv", kv::HeldFailures::lines());
    });
    kv::XDisplayLoss::adopt(display);
    kv::XDisplayLoss::install({[] {},
                               [] {
                                   for (;;)
                                       ::pause();
                               }});
    writeUntilTheLoss(display);
}

// A thread that draws on the toolkit's connection, as a renderer's does: round trips until one
// meets the loss, which it lives through.
std::atomic<bool> g_drawerMetTheLoss{false};

void drawUntilTheLoss(Display *display)
{
    for (int call = 0; call < 60000 && (display->flags & XlibDisplayIOError) == 0; ++call) {
        writeAProperty(display);
        XSync(display, False);
        ::usleep(1000);
    }
    g_drawerMetTheLoss = true;
}

// The child whose X connection is the toolkit's own, the application's handling installed:
// - "running": its event loop runs when the server goes;
// - "held": its main thread is held up elsewhere (asleep) and makes no X call, so only the
//   watch of the toolkit's connection sees the loss, and the watch of the end ends it;
// - "drawn": another thread meets the loss in its X call on the toolkit's connection while
//   the main thread is held up, and the main thread, back, makes an X call (asks the
//   connection's visuals, as a window's OpenGL context does as it is made) before its event
//   loop hears of the loss;
// - "closes": the toolkit closes its connection itself, which is no loss;
// - "large": the application's end makes requests of each size KV_X_LOSS_BYTES lists
//   (requestBytes), in turn.
// The application's end makes an X call of its own on the lost connection, as the client's
// closing windows do.
[[noreturn]] void runToolkitChild(const char *displayName, const QByteArray &how)
{
    std::vector<int> sizes;
    if (how == "large") {
        for (const QByteArray &size : qgetenv("KV_X_LOSS_BYTES").split(','))
            sizes.push_back(size.toInt());
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("DISPLAY", displayName);
    static int argc = 1;
    static char name[] = "x-display-loss-child";
    static char *argv[] = {name, nullptr};
    auto *application = new QGuiApplication(argc, argv);
    kv::XDisplayLoss::setLongestWait(std::chrono::milliseconds(3000));
    kv::XDisplayLoss::setLastWords([] { [[maybe_unused]] const auto written = ::write(2, kLastWords, sizeof kLastWords - 1); });
    Display *display = application->nativeInterface<QNativeInterface::QX11Application>()->display();
    kv::XDisplayLoss::install({[] {},
                               [display, sizes] {
                                   kv::XDisplayLoss::keepRoom();
                                   for (const int bytes : sizes)
                                       requestBytes(display, bytes);
                                   writeAProperty(display);
                                   XSync(display, False);
                                   sayTheLocksAtTheLoss();
                                   std::fflush(stdout);
                                   ::_exit(kEndedThroughTheApplication);
                               }});
    if (how == "closes") {
        delete application;
        // A watch that took the close for a loss says so from its thread, right after it.
        for (int wait = 0; wait < 20 && !kv::XDisplayLoss::happened(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::_exit(kv::XDisplayLoss::happened() ? kTookTheCloseForALoss : kClosedInOrder);
    }
    if (how == "drawn")
        std::thread(drawUntilTheLoss, display).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    if (how == "drawn") {
        for (int wait = 0; wait < 60000 && !g_drawerMetTheLoss; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        XVisualInfo wanted{};
        int count = 0;
        XFree(XGetVisualInfo(display, VisualNoMask, &wanted, &count));
    }
    if (how == "held") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        ::_exit(kNeverMetTheLoss);
    }
    QTimer::singleShot(60000, [] { ::_exit(kNeverMetTheLoss); });
    QGuiApplication::exec();
    ::_exit(kNeverMetTheLoss);
}

// The child that hands its exit handler each state of the locks a libX11 may leave to the thread
// that met the loss, on a live connection (only the locks are looked at): "handed over", the
// user lock taken for it and the connection's lock let go (Debian 12's libX11); "kept", the
// connection's lock still held and no user lock; "both" and "none". It leaves with
// kWentOnWithTheLocks once the handler returned with the thread holding the connection's lock
// alone, as the call that met the loss goes on, and a round trip went through after; a handler
// that deadlocked is ended by the alarm.
[[noreturn]] void runLocksChild(const char *displayName, const QByteArray &how)
{
    Display *display = XOpenDisplay(displayName);
    if (!display)
        ::_exit(kNoDisplay);
    kv::XDisplayLoss::adopt(display);
    kv::XDisplayLoss::setLastWords([] { [[maybe_unused]] const auto written = ::write(2, kLastWords, sizeof kLastWords - 1); });
    ::alarm(20);
    if (how == "handed over" || how == "both")
        XLockDisplay(display);
    if (how == "kept" || how == "both")
        LockDisplay(display);
    display->exit_handler(display, display->exit_handler_data);
    std::fprintf(stderr, "locks at the loss: %s\n", nameOf(kv::XDisplayLoss::locksAtLoss()));
    const auto expected =
        how == "handed over" ? kv::XDisplayLoss::LocksAtLoss::HandedOver : kv::XDisplayLoss::LocksAtLoss::Kept;
    if (kv::XDisplayLoss::locksAtLoss() != expected)
        ::_exit(kLocksNotAsFound);
    UnlockDisplay(display);
    XSync(display, False);
    ::_exit(kWentOnWithTheLocks);
}

// The child whose main thread reads events on its adopted connection after another thread met
// the loss there: with `how` one of XNextEvent, XPeekEvent, XIfEvent and XMaskEvent. Xlib no
// longer meets the loss in those: they took the first event of an empty queue (a crash) or
// waited for ever with the connection held (ended by the alarm). It leaves through the
// application's end.
[[noreturn]] void runEventsChild(const char *displayName, const QByteArray &how)
{
    Display *display = XOpenDisplay(displayName);
    if (!display)
        ::_exit(kNoDisplay);
    kv::XDisplayLoss::adopt(display);
    kv::XDisplayLoss::install({[] {},
                               [display] {
                                   kv::XDisplayLoss::keepRoom();
                                   writeAProperty(display);
                                   XSync(display, False);
                                   std::fflush(stdout);
                                   ::_exit(kEndedThroughTheApplication);
                               }});
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    std::thread(drawUntilTheLoss, display).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (int wait = 0; wait < 60000 && !g_drawerMetTheLoss; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!g_drawerMetTheLoss)
        ::_exit(kNeverMetTheLoss);
    ::alarm(20);
    XEvent event{};
    if (how == "XNextEvent")
        XNextEvent(display, &event);
    else if (how == "XPeekEvent")
        XPeekEvent(display, &event);
    else if (how == "XIfEvent")
        XIfEvent(display, &event, [](Display *, XEvent *, XPointer) -> Bool { return True; }, nullptr);
    else if (how == "XMaskEvent")
        XMaskEvent(display, PropertyChangeMask, &event);
    ::_exit(kNeverMetTheLoss);
}

// The child that takes a loss over, with no handler of its own for SIGPIPE, and then writes to a
// connection whose other end went, as libxcb's writev to a server that ended between its poll
// and its write: the write fails with EPIPE and the child lives to say so.
[[noreturn]] void runBrokenPipeChild()
{
    std::signal(SIGPIPE, SIG_DFL);
    kv::XDisplayLoss::install({[] {}, [] {}});
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        ::_exit(kNoDisplay);
    ::close(ends[1]);
    const ssize_t wrote = ::write(ends[0], "x", 1);
    ::_exit(wrote == -1 && errno == EPIPE ? 0 : kNeverMetTheLoss);
}

// Run as the child when asked, before the suite starts.
const bool g_child = [] {
    if (std::getenv("KV_X_LOSS_BROKEN_PIPE"))
        runBrokenPipeChild();
    if (const char *display = std::getenv("KV_X_LOSS_CHILD"); display && *display) {
        if (const char *log = std::getenv("KV_X_LOSS_LOG"); log && *log)
            runStuckChild(display, log);
        if (const char *how = std::getenv("KV_X_LOSS_TOOLKIT"); how && *how)
            runToolkitChild(display, how);
        if (const char *how = std::getenv("KV_X_LOSS_LOCKS"); how && *how)
            runLocksChild(display, how);
        if (const char *how = std::getenv("KV_X_LOSS_EVENTS"); how && *how)
            runEventsChild(display, how);
        runChild(display);
    }
    return false;
}();

// Runs this binary again as a child on an X server of its own.
void startChild(QProcess &child, const kv::test::PrivateXServer &server, const QProcessEnvironment &extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_X_LOSS_CHILD"), server.display());
    environment.insert(extra);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
    ASSERT_TRUE(child.waitForStarted(30000));
}

QProcessEnvironment toolkitChild(const char *how)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KV_X_LOSS_TOOLKIT"), QString::fromLatin1(how));
    return extra;
}

// Starts the child, ends the server once the child is ready, and answers the child once it
// ended (hang guards only).
void endTheServerUnder(QProcess &child, kv::test::PrivateXServer &server, bool crash,
                       const QProcessEnvironment &extra = {})
{
    ASSERT_NO_FATAL_FAILURE(startChild(child, server, extra));
    QByteArray said;
    for (int second = 0; second < 60 && !said.contains("ready") && child.state() == QProcess::Running; ++second) {
        child.waitForReadyRead(1000);
        said += child.readAllStandardOutput();
    }
    ASSERT_TRUE(said.contains("ready")) << child.readAllStandardError().toStdString();
    server.end(crash);
    ASSERT_TRUE(child.waitForFinished(120000)) << "the child never ended";
}

TEST(XDisplayLossOnTheMainThread, EndsThroughTheApplicationAndItsLastCallsFindRoom)
{
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "the X server crashed" : "the X server stopped");
        kv::test::PrivateXServer server;
        ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
        QProcess child;
        ASSERT_NO_FATAL_FAILURE(endTheServerUnder(child, server, crash));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed: "
                                                            << child.readAllStandardError().right(2000).toStdString();
        const QByteArray said = child.readAllStandardError();
        EXPECT_EQ(child.exitCode(), kEndedThroughTheApplication) << said.right(2000).toStdString();
        // The end's own calls met the loss again, through the exit handler, holding the
        // connection: the installed libX11 still hands the locks over as the handler knows.
        EXPECT_TRUE(said.contains("locks at the loss: handed over")) << said.right(2000).toStdString();
    }
}

// An end that never comes back is ended by the watch, and what the log still held reaches the
// file first: the count of the failures past the minute's share, with both their codes, and
// the line held to be said later.
TEST(XDisplayLossOnTheMainThread, AnEndHeldUpStillWritesWhatTheLogHeld)
{
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("kvclient.log"));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("KV_X_LOSS_LOG"), path);
    QProcess child;
    ASSERT_NO_FATAL_FAILURE(endTheServerUnder(child, server, false, extra));
    const QByteArray said = child.readAllStandardError();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << said.right(2000).toStdString();
    EXPECT_EQ(child.exitCode(), 1) << said.right(2000).toStdString();
    EXPECT_TRUE(said.contains("it ends now")) << said.right(2000).toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    const qsizetype counted = log.indexOf(" warning kv: 2 more lines like \"download IMG_#.jpg failed: #\"");
    ASSERT_GE(counted, 0) << log.constData();
    const QByteArray countLine = log.mid(counted, log.indexOf('\n', counted) - counted);
    EXPECT_TRUE(countLine.contains("10320") && countLine.contains("10322")) << countLine.constData();
    EXPECT_TRUE(log.contains(QByteArray(QByteArray(" warning kv: ") + kHeldLine))) << log.constData();
}

// The toolkit's connection lost: through the application's end while the event loop runs, also
// where another thread met the loss first and the main thread made an X call after it; and by
// the watch of the end, with 1 and the last words, while the main thread is held up and never
// comes back to meet the loss.
TEST(XDisplayLossOfTheToolkitsConnection, EndsTheProcessWhereverTheMainThreadIs)
{
    const struct
    {
        const char *how;
        int code;
        bool watchEnded;
    } rows[] = {{"running", kEndedThroughTheApplication, false},
                   {"drawn", kEndedThroughTheApplication, false},
                   {"held", 1, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.how);
        kv::test::PrivateXServer server;
        ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
        QProcess child;
        ASSERT_NO_FATAL_FAILURE(endTheServerUnder(child, server, false, toolkitChild(row.how)));
        const QByteArray said = child.readAllStandardError();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << said.right(2000).toStdString();
        EXPECT_EQ(child.exitCode(), row.code) << said.right(2000).toStdString();
        EXPECT_EQ(said.contains("it ends now"), row.watchEnded) << said.right(2000).toStdString();
        EXPECT_EQ(said.contains(kLastWords), row.watchEnded) << said.right(2000).toStdString();
        if (!row.watchEnded) {
            EXPECT_TRUE(said.contains("locks at the loss: handed over")) << said.right(2000).toStdString();
        }
    }
}

// The main thread that reads events on a connection another thread already found lost (a call
// that waits for an event, or takes the next one) ends the process through the application:
// Xlib itself would take the first event of an empty queue, or wait for ever.
TEST(XDisplayLossOnTheMainThread, ReadingEventsAfterAnotherThreadMetTheLossEndsThroughTheApplication)
{
    for (const char *how : {"XNextEvent", "XPeekEvent", "XIfEvent", "XMaskEvent"}) {
        SCOPED_TRACE(how);
        kv::test::PrivateXServer server;
        ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("KV_X_LOSS_EVENTS"), QString::fromLatin1(how));
        QProcess child;
        ASSERT_NO_FATAL_FAILURE(endTheServerUnder(child, server, false, extra));
        const QByteArray said = child.readAllStandardError();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed or waited for ever: " << said.toStdString();
        EXPECT_EQ(child.exitCode(), kEndedThroughTheApplication) << said.toStdString();
    }
}

// Taking a loss over makes a write to a connection whose other end went fail rather than end
// the process by SIGPIPE, which would come before any handler could take the loss over.
TEST(XDisplayLossOfTheToolkitsConnection, AWriteAfterTheServerWentFailsAndTheProcessLives)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_X_LOSS_BROKEN_PIPE"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=-*")});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child never ended";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "ended by signal " << child.exitCode();
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
}

// The exit handler of a lost connection finds where Xlib left the locks rather than assume it:
// it goes on from the state the installed libX11 leaves (and from one where the call kept the
// connection's lock as it was), with the thread holding that lock alone, and from any other it
// ends the process at once with 1 and the last words, where giving back a user lock it was not
// given, or taking again a lock it holds, would let another hold go or deadlock.
TEST(XDisplayLossLocks, TheExitHandlerGoesOnOnlyFromLocksItKnows)
{
    const struct
    {
        const char *how;
        int code;
    } rows[] = {{"handed over", kWentOnWithTheLocks}, {"kept", kWentOnWithTheLocks}, {"both", 1}, {"none", 1}};
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.how);
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("KV_X_LOSS_LOCKS"), QString::fromLatin1(row.how));
        QProcess child;
        ASSERT_NO_FATAL_FAILURE(startChild(child, server, extra));
        ASSERT_TRUE(child.waitForFinished(120000)) << "the child never ended";
        const QByteArray said = child.readAllStandardError();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the child crashed or deadlocked: " << said.toStdString();
        EXPECT_EQ(child.exitCode(), row.code) << said.toStdString();
        const bool endedAtOnce = row.code == 1;
        EXPECT_EQ(said.contains(kLocksUnknown), endedAtOnce) << said.toStdString();
        EXPECT_EQ(said.contains(kLastWords), endedAtOnce) << said.toStdString();
    }
}

// Requests made on the toolkit's lost connection, whatever their size, reach no memory they do
// not own and never wait for room: sizes below the least room any Xlib buffer has, equal to
// it, equal to the room a lost connection gets, and far past it, made in turn by one child.
// The child crashed (or a sanitizer spoke) where a request was written past its room, and was
// ended by the watch with 1 where one waited for room for ever; stderr names the request it
// was making.
TEST(XDisplayLossOfTheToolkitsConnection, RequestsOfAnySizeAfterTheLossFindRoom)
{
    const int sizes[] = {1024, 2048, 64 * 1024, 1024 * 1024};
    QStringList listed;
    for (const int bytes : sizes)
        listed << QString::number(bytes);
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QProcessEnvironment extra = toolkitChild("large");
    extra.insert(QStringLiteral("KV_X_LOSS_BYTES"), listed.join(u','));
    QProcess child;
    ASSERT_NO_FATAL_FAILURE(endTheServerUnder(child, server, false, extra));
    const QByteArray said = child.readAllStandardError();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << said.right(2000).toStdString();
    EXPECT_EQ(child.exitCode(), kEndedThroughTheApplication) << said.right(2000).toStdString();
    for (const int bytes : sizes)
        EXPECT_TRUE(said.contains(QByteArray(QByteArray("all of ") + QByteArray::number(bytes) + " bytes made")))
            << bytes << "\n" << said.right(2000).toStdString();
    EXPECT_FALSE(said.contains("Sanitizer")) << said.right(2000).toStdString();
}

// The toolkit closing its own connection (the application object going) is no loss.
TEST(XDisplayLossOfTheToolkitsConnection, ItsOwnCloseIsNoLoss)
{
    kv::test::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QProcess child;
    ASSERT_NO_FATAL_FAILURE(startChild(child, server, toolkitChild("closes")));
    ASSERT_TRUE(child.waitForFinished(120000)) << "the child never ended";
    EXPECT_EQ(child.exitCode(), kClosedInOrder) << child.readAllStandardError().right(2000).toStdString();
}

} // namespace
