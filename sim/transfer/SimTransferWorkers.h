#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::sim {

// The threads the transfer machinery runs its transfers on: at most a fixed number, each
// started when work finds every thread busy and ended once it has had nothing to do for a
// while, so a service that has run forty thousand transfers holds no more threads than it
// ran at once. Work that finds every thread busy, when no more may be started, waits its
// turn in the order it came.
//
// A thread the system cannot give (std::system_error from its start) ends nothing: the work
// waits for a thread that runs, or, when none runs, is handed back to the caller, which fails
// what it stood for. Either is said in the log once until a thread starts again.
class SimTransferWorkers
{
public:
    // Starts a thread running the function; throws std::system_error when the system has no
    // thread to give.
    using Starter = std::function<std::thread(std::function<void()>)>;

    explicit SimTransferWorkers(int maxThreads, int idleMs = 5000);
    ~SimTransferWorkers(); // close()

    SimTransferWorkers(const SimTransferWorkers &) = delete;
    SimTransferWorkers &operator=(const SimTransferWorkers &) = delete;

    // Hands the job to a thread. False, the job dropped unrun, when no thread runs and none
    // could be started, and once closed.
    bool post(std::function<void()> job);
    // Runs what was posted, waits for it and for every thread to end; later posts are refused.
    void close();
    // The threads alive now.
    int threads() const;
    // How threads are started (std::thread unless told; tests give one that fails).
    void setStarter(Starter starter);

private:
    void run();
    // The threads that have ended, taken off the list to be joined; called with the mutex held.
    std::vector<std::thread> takeEnded();
    // Puts the job in line and finds it a thread, with the mutex held; false, the job handed
    // back unrun, when no thread runs and none could be started.
    bool queue(std::function<void()> &job);

    const int m_maxThreads;
    const int m_idleMs;
    // Standard locks, which a thread checker sees through (it cannot see Qt's own).
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_work;
    std::condition_variable m_ended;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads; // started and not joined yet
    std::vector<std::thread::id> m_endedIds;
    int m_alive = 0;
    int m_idle = 0;
    bool m_closed = false;
    bool m_failing = false; // the last start failed and was logged
    Starter m_starter;
};

} // namespace kv::sim
