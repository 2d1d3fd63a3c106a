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
    // or when there is no application (and so no main loop).
    static void sync(const std::function<void()> &work);
    static bool isMainThread();
};

} // namespace kv
