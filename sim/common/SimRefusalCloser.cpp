#include "sim/common/SimRefusalCloser.h"

#include <thread>

#include <unistd.h>

namespace kv::sim {

SimRefusalCloser &SimRefusalCloser::instance()
{
    // Never destroyed: a listener's thread may refuse a connection while the process
    // exits, and whatever is still waiting then the process's end closes.
    static SimRefusalCloser *const closer = new SimRefusalCloser;
    return *closer;
}

void SimRefusalCloser::close(std::vector<int> &descriptors)
{
    {
        std::lock_guard lock(m_mutex);
        while (!descriptors.empty() && m_waiting.size() < kMostWaiting) {
            m_waiting.push_back(descriptors.back());
            descriptors.pop_back();
        }
    }
    m_wake.notify_one();
    for (const int descriptor : descriptors)
        ::close(descriptor);
    descriptors.clear();
}

SimRefusalCloser::SimRefusalCloser()
{
    std::thread([this] { run(); }).detach();
}

void SimRefusalCloser::run()
{
    std::vector<int> closing;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_waiting.empty(); });
            closing.swap(m_waiting);
        }
        for (const int descriptor : closing)
            ::close(descriptor);
        closing.clear();
    }
}

} // namespace kv::sim
