#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kv::sim {

// Closes refused connections on a thread of its own. The close of a refused connection (the
// reset sent, both ends torn down) costs more than its accept and its check together, and
// the listener's thread has the user's connections to serve meanwhile. At most kMostWaiting
// descriptors wait for it; past that the listener's thread closes its own, so a flood never
// holds more of the process's descriptors than that.
class SimRefusalCloser
{
public:
    static SimRefusalCloser &instance();

    // Takes the descriptors over: each is closed, on the closing thread or, past what may
    // wait for it, at once. `descriptors` is left empty.
    void close(std::vector<int> &descriptors);

private:
    static constexpr size_t kMostWaiting = 128;

    SimRefusalCloser();
    [[noreturn]] void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<int> m_waiting; // guarded by m_mutex
};

} // namespace kv::sim
