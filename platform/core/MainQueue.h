#pragma once

#include <functional>

namespace kv {

// The main queue: work posted here runs on the thread of the application object, in
// posting order, from its event loop.
class MainQueue
{
public:
    static void post(std::function<void()> work);
    // Runs the work on the main thread and waits for it; runs it at once when already there
    // or when there is no application (and so no main loop). Once the application's main
    // loop has ended (it is quitting) the work is dropped and nobody waits for it: no loop
    // would run it, and a worker held here would hold the quitting process, which waits for
    // its workers.
    static void sync(const std::function<void()> &work);
    static bool isMainThread();
};

} // namespace kv
