#pragma once

#include <chrono>
#include <functional>

struct _XDisplay;

namespace kv {

// How the process meets the end of its X server (the server stopped, or the session that ran
// it ended). Left alone, Xlib answers a lost connection with exit(), on whatever thread made
// the X call, and the toolkit with exit(1) from inside its event loop: either runs the static
// destructors while the process's other threads still work, and an X call made by one of
// those destructors meets the loss again and calls exit() inside the first, which runs the
// destructors twice and corrupts the heap. Once installed, no lost X connection ends the
// process:
// - on the toolkit's own connection, or one the process opened itself (adopt), the X call
//   that met the loss fails, and every later call on that connection fails at once, whatever
//   thread makes it (the one that met it keeps no hold of the connection);
// - on another library's connection, whose default answer is exit(), the thread that met the
//   loss waits there until the process ends;
// and the application hears of it on its main thread: while its event loop runs and the
// toolkit's own connection still works (`lost`), and otherwise as soon as the main thread
// meets it, in the toolkit's stead (`endNow`, which ends the process and never returns): in
// an X call of its own (any call on a connection already lost, where Xlib's event reads would
// no longer meet the loss), in the toolkit's word that its connection broke, or woken by the
// thread that met it. The toolkit's own connection is also watched from a thread of its own,
// which sees the server go even while the main thread is held up elsewhere and makes no X
// call. From then on the main thread holds every connection the process opened or adopted,
// so other threads make no more X calls on them, and whatever holds the end up (the main
// thread never coming back among it), the process ends within 30 s of the loss (with 1).
class XDisplayLoss
{
public:
    struct Handlers
    {
        std::function<void()> lost;
        std::function<void()> endNow;
    };

    // Takes over from the toolkit's own handling; on the main thread, once the application
    // object exists (the toolkit installs its handler as it connects). Again: new handlers.
    static void install(Handlers handlers);
    // The handlers are dropped: a loss ends the process as the toolkit would.
    static void uninstall();

    // A connection the process opened itself: its loss never ends the process, and its calls
    // fail from then on. close() closes it (XCloseDisplay), lost or not.
    static void adopt(_XDisplay *display);
    static void close(_XDisplay *display);

    // Main thread, while it ends the process after the loss (endNow): the lost connections it
    // holds drop the requests they could not send. Every X call made on a lost connection
    // finds room whatever its size (each flush Xlib tries drops what it holds); this only
    // empties them between steps of the end.
    static void keepRoom();

    // What the process says as the watch ends it, its end held up (the log's held counts and
    // failures; the application's own end says them itself). It runs on the watch's thread
    // while any other thread may hold anything, so it takes no lock without a bound, and it
    // has the last kLastWordsShare of the wait to say it in.
    static void setLastWords(void (*words)());
    static constexpr std::chrono::milliseconds kLastWordsShare{2000};
    // Tests only, before any loss: how long the end may take before the watch ends the
    // process (30 s).
    static void setLongestWait(std::chrono::milliseconds wait);

    // How Xlib left a lost connection's locks to the last thread that met the loss on it, as
    // that thread found them before it went on: HandedOver, the user lock taken for it and the
    // connection's own lock let go (the installed libX11's way; both are given back as the
    // call expects them); Kept, the connection's lock still the call's and no user lock (left
    // as it is); NoLocks, a connection without locks; Unknown, anything else, or a libX11 whose
    // locks did not behave as learnt when the connection was adopted, and the process ended at
    // once (with 1, saying so on stderr, after the last words).
    enum class LocksAtLoss { NotMet, HandedOver, Kept, NoLocks, Unknown };
    static LocksAtLoss locksAtLoss();

    // Whether an X connection of the process was lost.
    static bool happened();
};

} // namespace kv
