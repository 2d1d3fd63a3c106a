#include "platform/gui/XDisplayLoss.h"

#include "platform/core/SystemLog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

// How long a thread that met the loss on another library's connection waits for the main
// thread to end the process, before it ends it itself: the main thread may be waiting on it.
constexpr auto kLongestWait = std::chrono::seconds(30);

// Kept for the whole process, never destroyed: threads may meet the loss while it ends.
struct State
{
    std::mutex mutex;
    std::multiset<Display *> adopted; // a pointer Xlib gives again counts again
};

State &state()
{
    static State *kept = new State;
    return *kept;
}

std::atomic<bool> g_happened{false};
std::atomic<bool> g_haveMainThread{false};
pthread_t g_mainThread;
// Main thread only.
XDisplayLoss::Handlers g_handlers;
QtMessageHandler g_previousMessages = nullptr;
bool g_watchingMessages = false;
int g_wake[2] = {-1, -1};
QSocketNotifier *g_wakeNotifier = nullptr;

bool onMainThread()
{
    return g_haveMainThread.load() && pthread_equal(pthread_self(), g_mainThread);
}

bool isAdopted(Display *display)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().adopted.count(display) != 0;
}

// A lost connection the process can live with: the X call returns, and the next ones fail.
void keepGoing(Display *, void *) {}

// The toolkit's connection broke: what it says just before it ends the process.
bool toolkitConnectionBroke()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

void endNow()
{
    g_happened = true;
    if (const auto end = g_handlers.endNow)
        end();
}

int onIoError(Display *display)
{
    if (!g_happened.exchange(true))
        SystemLog::writeFailure(QStringLiteral("the connection to the X display %1 was lost")
                                    .arg(QString::fromLocal8Bit(DisplayString(display))));
    if (isAdopted(display))
        return 0; // its exit handler lets the call return
    // Another library's connection: were this to return, Xlib would end the process from here.
    if (onMainThread()) {
        endNow();
        return 0; // nobody to end the process in order
    }
    if (g_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(g_wake[1], &byte, 1);
    }
    std::this_thread::sleep_for(kLongestWait);
    SystemLog::writeFailure(QStringLiteral("the client did not end within %1 s of losing its X display; it ends now")
                                .arg(std::chrono::seconds(kLongestWait).count()));
    std::fflush(stdout);
    ::_exit(1);
}

void watchMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previousMessages)
        g_previousMessages(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    // The toolkit says this on its main thread as it finds its connection broken, and calls
    // exit(1) right after: the only moment the main thread hears of it before that.
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")) && onMainThread()
        && toolkitConnectionBroke())
        endNow();
}

} // namespace

void XDisplayLoss::install(Handlers handlers)
{
    g_mainThread = pthread_self();
    g_haveMainThread = true;
    g_handlers = std::move(handlers);
    XSetIOErrorHandler(onIoError);
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (x11->display())
            adopt(x11->display());
    }
    if (!g_watchingMessages) {
        g_previousMessages = qInstallMessageHandler(watchMessages);
        g_watchingMessages = true;
    }
    if (!g_wakeNotifier && QCoreApplication::instance()
        && (g_wake[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wake) == 0)) {
        g_wakeNotifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(g_wakeNotifier, &QSocketNotifier::activated, g_wakeNotifier, [] {
            char bytes[16];
            while (::read(g_wake[0], bytes, sizeof bytes) > 0) {
            }
            if (const auto lost = g_handlers.lost)
                lost();
        });
    }
}

void XDisplayLoss::uninstall()
{
    g_handlers = {};
}

void XDisplayLoss::adopt(Display *display)
{
    if (!display)
        return;
    {
        const std::lock_guard<std::mutex> lock(state().mutex);
        state().adopted.insert(display);
    }
    XSetIOErrorExitHandler(display, keepGoing, nullptr);
    // A connection opened before the application installed its handling (a probe at start)
    // is kept from Xlib's default as well.
    if (!g_haveMainThread.load())
        XSetIOErrorHandler(onIoError);
}

void XDisplayLoss::close(Display *display)
{
    if (!display)
        return;
    // Closing a lost connection meets the loss again: it is still adopted while it closes.
    XCloseDisplay(display);
    const std::lock_guard<std::mutex> lock(state().mutex);
    const auto found = state().adopted.find(display);
    if (found != state().adopted.end())
        state().adopted.erase(found);
}

bool XDisplayLoss::happened()
{
    return g_happened.load();
}

} // namespace kv
