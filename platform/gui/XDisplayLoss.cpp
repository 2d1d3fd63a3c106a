#include "platform/gui/XDisplayLoss.h"

#include "platform/core/SystemLog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

// The display's own fields (its output buffer, its state), last: it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace kv {

namespace {

// How long the process may take to end once its main thread has heard of the loss, and how
// long a thread that met it on another library's connection waits there, before either ends
// the process itself: the main thread may be waiting on a thread that waits.
std::atomic<std::chrono::milliseconds::rep> g_longestWaitMs{30000};
std::atomic<void (*)()> g_lastWords{nullptr};

// Kept for the whole process, never destroyed: threads may meet the loss while it ends.
struct State
{
    std::mutex mutex;
    std::multiset<Display *> adopted; // a pointer Xlib gives again counts again
    // Held by the main thread from the loss to the end: no other thread closes one of them,
    // since its close waits for the hold.
    std::set<Display *> held;
};

State &state()
{
    static State *kept = new State;
    return *kept;
}

std::atomic<bool> g_happened{false};
std::atomic<bool> g_haveMainThread{false};
std::atomic<bool> g_installed{false}; // the application's handling is in place
pthread_t g_mainThread;
// Main thread only.
XDisplayLoss::Handlers g_handlers;
QtMessageHandler g_previousMessages = nullptr;
bool g_watchingMessages = false;
int g_wake[2] = {-1, -1};
QSocketNotifier *g_wakeNotifier = nullptr;
// The toolkit's connection went: its own thread saw its socket hang up, before any X call met it.
std::atomic<bool> g_toolkitHungUp{false};
// Main thread: closing it stops the watch of the toolkit's socket; each watch knows its turn.
int g_stopTheSocketWatch = -1;
std::atomic<unsigned> g_socketWatchTurn{0};

bool onMainThread()
{
    return g_haveMainThread.load() && pthread_equal(pthread_self(), g_mainThread);
}

bool isAdopted(Display *display)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().adopted.count(display) != 0;
}

// Where the requests made on a lost connection go. Xlib goes on writing each request into
// its output buffer, which it never sends again, and it has no room left once the buffer is
// full: a flush no longer empties it, so the next request is written through a null pointer,
// past the buffer (a text's pieces), or a long property's words wait for room for ever. A
// connection whose socket xcb held when it was lost (the toolkit's) has no room at all.
// Each lost connection gets a room of its own instead, laid out so that every flush Xlib
// tries empties it: Xlib's buffer is made to end where the room ends, which Xlib reads as its
// socket being lent to xcb, so every flush asks xcb for the socket, fails, and calls the exit
// handler below, which empties the room. Whatever its size, a request then either fits the
// room once it is emptied (no request Xlib writes into its buffer is larger than the buffer
// it has on a live connection, which the room is at least) or is sent from its own memory,
// which a lost connection never touches. The room is never freed: a thread may still hold a
// pointer into it, and the request in it that a later one may be folded into.
struct Room
{
    char *begin = nullptr;
    char *buffer = nullptr; // Xlib's own, given back as the connection closes
};

struct Rooms
{
    std::mutex mutex; // taken last: Xlib is never called while it is held
    std::map<Display *, Room> rooms;
    std::set<Display *> closeWatched;
    std::vector<char *> retired; // rooms of closed connections, kept for ever
};

Rooms &rooms()
{
    static Rooms *kept = new Rooms;
    return *kept;
}

// The room: Xlib's own buffer size (XLIBBUFFERSIZE in KiB, 16 KiB by default), and at least 64 KiB.
std::size_t roomSize()
{
    std::size_t size = 64 * 1024;
    if (const char *asked = std::getenv("XLIBBUFFERSIZE")) {
        const long kib = std::strtol(asked, nullptr, 10);
        if (kib > 0 && kib <= 1024 * 1024)
            size = std::max(size, std::size_t(kib) * 1024);
    }
    return size;
}

// What Xlib's last request is taken to be once the room is emptied: none that a request may
// be folded into.
const xReq kNoRequest{};

// Only where the connection is known lost, by the thread that holds it.
void dropUnsent(Display *display)
{
    if (!display || (display->flags & XlibDisplayIOError) == 0)
        return;
    static const std::size_t size = roomSize();
    char *begin = nullptr;
    {
        const std::lock_guard<std::mutex> lock(rooms().mutex);
        Room &room = rooms().rooms[display];
        if (!room.begin) {
            room.begin = static_cast<char *>(std::calloc(1, size));
            if (!room.begin)
                return;
            room.buffer = display->buffer;
        }
        begin = room.begin;
    }
    display->buffer = begin + size;
    display->bufmax = begin + size;
    display->bufptr = begin;
    display->last_req = const_cast<char *>(reinterpret_cast<const char *>(&kNoRequest));
}

// A lost connection closing (XCloseDisplay frees Xlib's buffer): Xlib's own buffer is given
// back. The requests the close still makes go on into the room, emptied once more; they are
// few.
int giveBackTheBuffer(Display *display, XExtCodes *)
{
    const std::lock_guard<std::mutex> lock(rooms().mutex);
    rooms().closeWatched.erase(display);
    const auto found = rooms().rooms.find(display);
    if (found == rooms().rooms.end())
        return 0;
    if (found->second.begin) {
        display->buffer = found->second.buffer;
        display->bufptr = found->second.begin;
        display->last_req = const_cast<char *>(reinterpret_cast<const char *>(&kNoRequest));
        rooms().retired.push_back(found->second.begin);
    }
    rooms().rooms.erase(found);
    return 0;
}

// Where the connection's locks stand for the thread in its exit handler. Xlib keeps its lock
// record (struct _XLockInfo) to itself; its head, as Debian 12's libX11 (1.8.4) lays it out:
// the connection's own lock (the mutex every X call holds), then, after the readers' queues,
// the depth of the user lock (XLockDisplay's) and the thread that holds it.
struct XlibLockHead
{
    pthread_mutex_t *mutex;
    int replyBytesLeft;
    Bool replyWasRead;
    void *replyAwaiters;
    void *replyAwaitersTail;
    void *eventAwaiters;
    void *eventAwaitersTail;
    Bool replyFirst;
    int lockingLevel;
    pthread_t lockingThread;
};

// Whether that layout is the installed libX11's: learnt from how its locks behave on a live
// connection as it is adopted (0 not yet, 1 it is, -1 it is not, for good).
std::atomic<int> g_xlibLocksKnown{0};

// Whether the process may read `bytes` at `at` (a pointer Xlib keeps to itself may not be what
// the layout above says it is): the kernel copies them into a pipe of its own, or answers
// that it cannot, where reading them would crash.
bool readable(const void *at, std::size_t bytes)
{
    int pipe[2] = {-1, -1};
    if (!at || ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    const bool copied = ::write(pipe[1], at, bytes) == ssize_t(bytes);
    ::close(pipe[0]);
    ::close(pipe[1]);
    return copied;
}

struct LocksHeld
{
    bool displayLock = false; // the mutex every X call holds
    bool userLock = false;    // XLockDisplay's
    bool operator==(const LocksHeld &) const = default;
};

// What the calling thread holds of the connection's locks, read from Xlib's record and the
// mutex's owner (glibc keeps the owner's thread id for every kind of mutex). The reads race
// with no other thread's writes of what they ask: only the thread itself changes whether it
// holds either lock.
LocksHeld locksHeldHere(Display *display)
{
    const auto *head = reinterpret_cast<const XlibLockHead *>(display->lock);
    LocksHeld held;
    held.displayLock = __atomic_load_n(&head->mutex->__data.__owner, __ATOMIC_RELAXED) == ::gettid();
    held.userLock = __atomic_load_n(&head->lockingLevel, __ATOMIC_RELAXED) > 0
                    && pthread_equal(__atomic_load_n(&head->lockingThread, __ATOMIC_RELAXED), pthread_self());
    return held;
}

// On a live connection, before its loss can be met: takes and lets go of each lock once and
// checks that the record says so. Any doubt, and the layout is taken as not the library's.
void learnTheLocks(Display *display)
{
    if (!display->lock_fns || !display->lock || (display->flags & XlibDisplayIOError) != 0)
        return;
    const auto *head = reinterpret_cast<const XlibLockHead *>(display->lock);
    if (!readable(head, sizeof *head) || !readable(head->mutex, sizeof(pthread_mutex_t))) {
        g_xlibLocksKnown = -1;
        return;
    }
    const LocksHeld none;
    if (!(locksHeldHere(display) == none))
        return; // the adopting thread holds one already: nothing to learn from here
    LockDisplay(display);
    const LocksHeld display0 = locksHeldHere(display);
    UnlockDisplay(display);
    const LocksHeld display1 = locksHeldHere(display);
    XLockDisplay(display);
    const LocksHeld user0 = locksHeldHere(display);
    XUnlockDisplay(display);
    const LocksHeld user1 = locksHeldHere(display);
    const bool behaves = display0 == LocksHeld{true, false} && display1 == none && user0 == LocksHeld{false, true}
                         && user1 == none;
    int expected = 0;
    if (!behaves)
        g_xlibLocksKnown = -1;
    else
        g_xlibLocksKnown.compare_exchange_strong(expected, 1);
}

std::atomic<XDisplayLoss::LocksAtLoss> g_lastLocksAtLoss{XDisplayLoss::LocksAtLoss::NotMet};

// Where Xlib left the locks for the thread that met the loss, and it cannot go on: it ends
// the process at once, as the watch of the end would, rather than deadlock on a lock it may
// already hold or let go of another thread's hold.
[[noreturn]] void endAtOnce()
{
    static const char line[] = "kvclient: the X library left the lost X display's locks in a way the client does not "
                               "know; it ends now\n";
    [[maybe_unused]] const auto written = ::write(2, line, sizeof line - 1);
    if (const auto words = g_lastWords.load())
        words();
    ::_exit(1);
}

// A lost connection the process can live with: the X call returns, and the next ones fail.
// Xlib (1.8.4) takes the connection's user lock (XLockDisplay's) for the thread that met the
// loss before it calls this, to keep the other threads out while that thread ends the process;
// here the thread goes on instead, and were the lock kept, any other thread's next call on the
// connection would wait for it for ever: the main thread's own end among them, held in the
// first X call it makes after a drawing thread met the loss. The lock is given back. Xlib has
// also let go of the connection's own lock, which the call that met the loss goes on as if it
// held it (it writes its request and lets go of the lock at its end): the lock is taken again,
// so that no other thread writes into the room at the same time. From the loss on the calls
// that the locks make return at once, so none of them meets the loss again in here.
// Whether it did so is read, not assumed: a library that kept the connection's lock for the
// call and took no user lock leaves the call as it expects to go on, and any other state is
// one the process cannot go on from (giving back a user lock it did not take for this thread
// would let go of another hold; taking again a lock the thread holds would deadlock).
void keepGoing(Display *display, void *)
{
    XDisplayLoss::LocksAtLoss found = XDisplayLoss::LocksAtLoss::NoLocks;
    if (display->lock_fns && display->lock) {
        found = XDisplayLoss::LocksAtLoss::Unknown;
        if (g_xlibLocksKnown.load() == 1) {
            LocksHeld held = locksHeldHere(display);
            // Inside an XIfEvent predicate of this thread, the connection's lock is the call's
            // and Xlib neither takes nor lets go of it.
            if (display->in_ifevent && pthread_equal(display->ifevent_thread, pthread_self()))
                held.displayLock = false;
            if (held == LocksHeld{false, true})
                found = XDisplayLoss::LocksAtLoss::HandedOver;
            else if (held == LocksHeld{true, false})
                found = XDisplayLoss::LocksAtLoss::Kept;
        }
    }
    g_lastLocksAtLoss = found;
    if (found == XDisplayLoss::LocksAtLoss::Unknown)
        endAtOnce();
    if (found == XDisplayLoss::LocksAtLoss::HandedOver) {
        XUnlockDisplay(display);
        LockDisplay(display);
    }
    dropUnsent(display);
}

// The lock every X call takes first (LockDisplay), as Xlib set it for the connections adopted.
using LockFunction = void (*)(Display *);
std::atomic<LockFunction> g_xlibLockDisplay{nullptr};

void endNow();
// Main thread only: the application's end has begun.
bool g_ending = false;

// Every X call on an adopted connection begins here. Once the connection is lost, Xlib's calls
// that read events no longer meet the loss again: XNextEvent and XPeekEvent take the first of
// an empty queue (a null pointer), and XIfEvent, XMaskEvent and XWindowEvent wait for an event
// that never comes, the connection's lock held, for ever. The main thread that enters any X
// call on a lost connection ends the process through the application instead, as where its
// call meets the loss; the end's own calls go on (they make no such call).
void lockOrEnd(Display *display)
{
    if ((__atomic_load_n(&display->flags, __ATOMIC_RELAXED) & XlibDisplayIOError) != 0 && g_installed.load()
        && onMainThread() && !g_ending)
        endNow();
    g_xlibLockDisplay.load()(display);
}

// Once per connection, where its lock is Xlib's own (the same function for every connection).
void enterThroughLockOrEnd(Display *display)
{
    if (!display->lock_fns || !display->lock_fns->lock_display || display->lock_fns->lock_display == lockOrEnd)
        return;
    LockFunction expected = nullptr;
    g_xlibLockDisplay.compare_exchange_strong(expected, display->lock_fns->lock_display);
    // A thread that still reads the former pointer takes Xlib's own lock, as lockOrEnd does.
    if (display->lock_fns->lock_display == g_xlibLockDisplay.load())
        display->lock_fns->lock_display = lockOrEnd;
}

// The toolkit's connection broke: what it says just before it ends the process, or what the
// watch of its socket saw.
bool toolkitConnectionBroke()
{
    if (g_toolkitHungUp.load())
        return true;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

std::chrono::milliseconds longestWait()
{
    return std::chrono::milliseconds(g_longestWaitMs.load());
}

// Ends the process within the longest wait, whatever holds it. It takes no lock on the way
// (the thread that holds one may be what holds the end up): its one line goes to stderr
// directly, and the last words, which bound their own waits, have their share of the wait.
[[noreturn]] void endAfterTheLongestWait()
{
    const auto wait = longestWait();
    std::this_thread::sleep_for(wait - std::min(XDisplayLoss::kLastWordsShare, wait / 2));
    static const char line[] = "kvclient: the client did not end within 30 s of losing its X display; it ends now\n";
    [[maybe_unused]] const auto written = ::write(2, line, sizeof line - 1);
    if (const auto words = g_lastWords.load())
        words();
    ::_exit(1);
}

// From the first loss met anywhere: whatever the threads that met it and the main thread do
// from there, the process ends within the longest wait.
void watchTheEnd()
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(endAfterTheLongestWait).detach(); });
}

void endNow()
{
    g_happened = true;
    const auto end = g_handlers.endNow;
    if (!end)
        return;
    if (!g_ending) {
        g_ending = true;
        // Whatever holds the end up (a thread that never lets go of a connection, a quit that
        // never comes back), the process ends.
        watchTheEnd();
        // The threads that still draw or inject wait at their next X call on a held connection
        // (a hold lets the thread that holds it in, no other), so only the quit's own few calls
        // are made on the lost connections, and room is kept for those (keepRoom).
        std::set<Display *> held;
        {
            const std::lock_guard<std::mutex> lock(state().mutex);
            held.insert(state().adopted.begin(), state().adopted.end());
        }
        for (Display *display : held) {
            XLockDisplay(display);
            dropUnsent(display);
        }
        const std::lock_guard<std::mutex> lock(state().mutex);
        state().held = held;
    }
    end();
}

void wakeTheMainThread()
{
    if (g_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(g_wake[1], &byte, 1);
    }
}

void sayTheLoss(const QString &displayName)
{
    SystemLog::writeFailure(QStringLiteral("the connection to the X display %1 was lost").arg(displayName));
}

int onIoError(Display *display)
{
    if (!g_happened.exchange(true)) {
        if (g_installed.load())
            watchTheEnd();
        sayTheLoss(QString::fromLocal8Bit(DisplayString(display)));
    }
    // The main thread met it inside an X call of its event loop (or of a probe): the loop
    // cannot go on, and its next calls on the lost connection would soon write through a null
    // pointer. The end runs from here (it never returns while the application's handling is
    // installed). Met again by a call the end itself makes, the call fails and the end goes
    // on; on another library's connection, Xlib would end the process were this to return.
    if (onMainThread() && !(g_ending && isAdopted(display)))
        endNow();
    if (isAdopted(display)) {
        // Its exit handler lets the call return; the main thread hears of it.
        if (!onMainThread())
            wakeTheMainThread();
        return 0;
    }
    // Another library's connection: were this to return, Xlib would end the process from here.
    if (onMainThread())
        return 0; // nobody to end the process in order
    wakeTheMainThread();
    // It waits here for the end, which the watch brings at the latest.
    watchTheEnd();
    for (;;)
        std::this_thread::sleep_for(longestWait());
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

// The toolkit's socket, watched from a thread of its own: the main thread may be held up
// anywhere (a lock, a long wait at start) when the X server goes, and then no X call meets the
// loss, and nothing would start the watch of the end. The thread waits in one poll for the
// socket's hang-up, which costs nothing while the display is well, and makes no X call: it
// starts the watch of the end and wakes the main thread, which ends the client in order as
// soon as it runs again. It watches a duplicate of the socket, so the number it polls is
// never another file's, and the watch is stopped before the toolkit closes its connection.
void watchTheSocket(int socket, int stop, unsigned turn, QString displayName)
{
    pthread_setname_np(pthread_self(), "kv-x-watch");
    pollfd watched[2] = {{socket, POLLRDHUP, 0}, {stop, POLLIN, 0}};
    int ready = 0;
    do
        ready = ::poll(watched, 2, -1);
    while (ready < 0 && errno == EINTR);
    const bool hungUp = ready > 0 && (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0
                        && watched[1].revents == 0 && g_socketWatchTurn.load() == turn;
    ::close(socket);
    ::close(stop);
    if (!hungUp)
        return;
    g_toolkitHungUp = true;
    const bool first = !g_happened.exchange(true);
    // The watch first and the main thread woken next: the log's line may wait for a lock
    // that a held-up thread holds.
    if (g_installed.load())
        watchTheEnd();
    wakeTheMainThread();
    if (first)
        sayTheLoss(displayName);
}

// Main thread: the toolkit is about to close its connection itself, or the application's
// handling is gone.
void stopWatchingTheToolkitSocket()
{
    if (g_stopTheSocketWatch < 0)
        return;
    ++g_socketWatchTurn;
    ::close(g_stopTheSocketWatch); // the watching thread sees its end hang up
    g_stopTheSocketWatch = -1;
}

void startWatchingTheToolkitSocket(QNativeInterface::QX11Application &x11)
{
    if (g_stopTheSocketWatch >= 0 || !x11.connection() || xcb_connection_has_error(x11.connection()) != 0)
        return;
    const int socket = ::fcntl(xcb_get_file_descriptor(x11.connection()), F_DUPFD_CLOEXEC, 0);
    int stop[2] = {-1, -1};
    if (socket < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop) != 0) {
        if (socket >= 0)
            ::close(socket);
        return;
    }
    const QString name = x11.display() ? QString::fromLocal8Bit(DisplayString(x11.display())) : QString();
    std::thread(watchTheSocket, socket, stop[0], g_socketWatchTurn.load(), name).detach();
    g_stopTheSocketWatch = stop[1];
    // The toolkit runs its post routines before it closes its connection.
    qAddPostRoutine(stopWatchingTheToolkitSocket);
}

} // namespace

void XDisplayLoss::install(Handlers handlers)
{
    // A write to the lost server's socket fails rather than ending the process: libxcb writes
    // with writev, which raises SIGPIPE where the server ended between the library's poll of
    // the socket and its write (a handler the application chose is left as it is).
    struct sigaction pipe = {};
    if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    g_mainThread = pthread_self();
    g_haveMainThread = true;
    g_handlers = std::move(handlers);
    g_installed = true;
    XSetIOErrorHandler(onIoError);
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 && x11->display())
        adopt(x11->display());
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
            // Where the toolkit's own connection went, its event loop cannot go on either.
            if (toolkitConnectionBroke())
                endNow();
            else if (const auto lost = g_handlers.lost)
                lost();
        });
    }
    // Once the main thread can be woken.
    if (x11 && g_wakeNotifier)
        startWatchingTheToolkitSocket(*x11);
}

void XDisplayLoss::uninstall()
{
    stopWatchingTheToolkitSocket();
    g_installed = false;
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
    learnTheLocks(display);
    XSetIOErrorExitHandler(display, keepGoing, nullptr);
    enterThroughLockOrEnd(display);
    bool watchTheClose = false;
    {
        const std::lock_guard<std::mutex> lock(rooms().mutex);
        watchTheClose = rooms().closeWatched.insert(display).second;
    }
    if (watchTheClose) {
        if (XExtCodes *codes = XAddExtension(display))
            XESetCloseDisplay(display, codes->extension, giveBackTheBuffer);
    }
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
    if (state().adopted.count(display) == 0)
        state().held.erase(display);
}

void XDisplayLoss::keepRoom()
{
    if (!onMainThread())
        return;
    const std::lock_guard<std::mutex> lock(state().mutex);
    for (Display *display : state().held)
        dropUnsent(display);
}

void XDisplayLoss::setLastWords(void (*words)())
{
    g_lastWords = words;
}

void XDisplayLoss::setLongestWait(std::chrono::milliseconds wait)
{
    g_longestWaitMs = wait.count();
}

XDisplayLoss::LocksAtLoss XDisplayLoss::locksAtLoss()
{
    return g_lastLocksAtLoss.load();
}

bool XDisplayLoss::happened()
{
    return g_happened.load();
}

} // namespace kv
