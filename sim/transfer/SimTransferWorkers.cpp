#include "sim/transfer/SimTransferWorkers.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kv::sim {

SimTransferWorkers::SimTransferWorkers(int maxThreads, int idleMs)
    : m_maxThreads(std::max(1, maxThreads))
    , m_idleMs(std::max(0, idleMs))
    , m_starter([](std::function<void()> body) { return std::thread(std::move(body)); })
{
}

SimTransferWorkers::~SimTransferWorkers()
{
    close();
}

void SimTransferWorkers::setStarter(Starter starter)
{
    const std::lock_guard locker(m_mutex);
    m_starter = starter ? std::move(starter) : [](std::function<void()> body) { return std::thread(std::move(body)); };
}

int SimTransferWorkers::threads() const
{
    const std::lock_guard locker(m_mutex);
    return m_alive;
}

std::vector<std::thread> SimTransferWorkers::takeEnded()
{
    std::vector<std::thread> ended;
    for (const std::thread::id id : std::exchange(m_endedIds, {})) {
        const auto it = std::find_if(m_threads.begin(), m_threads.end(),
                                     [id](const std::thread &thread) { return thread.get_id() == id; });
        if (it == m_threads.end())
            continue;
        ended.push_back(std::move(*it));
        m_threads.erase(it);
    }
    return ended;
}

bool SimTransferWorkers::post(std::function<void()> job)
{
    std::vector<std::thread> ended;
    bool taken = false;
    {
        const std::lock_guard locker(m_mutex);
        // Joined below, whatever becomes of the job: a thread left unjoined ends the process.
        ended = takeEnded();
        if (!m_closed)
            taken = queue(job);
    }
    for (std::thread &thread : ended)
        thread.join();
    return taken;
}

bool SimTransferWorkers::queue(std::function<void()> &job)
{
    m_jobs.push_back(std::move(job));
    if (m_idle >= qsizetype(m_jobs.size())) {
        m_work.notify_one(); // an idle thread takes it
        return true;
    }
    if (m_alive >= m_maxThreads)
        return true; // a busy thread takes it when it is free
    try {
        // The new thread waits for the mutex, so it is on the list before it can end.
        m_threads.push_back(m_starter([this] { run(); }));
        ++m_alive;
        if (std::exchange(m_failing, false))
            qInfo("transfer workers: threads can be started again (%d running)", m_alive);
    } catch (const std::system_error &error) {
        if (!std::exchange(m_failing, true))
            qWarning("transfer workers: no thread could be started (%s); %d threads run, %lld jobs wait",
                     error.what(), m_alive, static_cast<long long>(m_jobs.size()));
        if (m_alive == 0) {
            // Nobody would ever take it: the caller fails it instead, and what it holds goes
            // outside the lock.
            job = std::move(m_jobs.back());
            m_jobs.pop_back();
            return false;
        }
    }
    return true;
}

void SimTransferWorkers::run()
{
    std::unique_lock locker(m_mutex);
    for (;;) {
        bool idleTooLong = false;
        while (m_jobs.empty() && !m_closed && !idleTooLong) {
            ++m_idle;
            idleTooLong = m_work.wait_for(locker, std::chrono::milliseconds(m_idleMs)) == std::cv_status::timeout;
            --m_idle;
        }
        if (m_jobs.empty())
            break; // closed, or nothing to do for a while
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        locker.unlock();
        job();
        job = nullptr; // what it holds goes outside the lock
        locker.lock();
    }
    --m_alive;
    m_endedIds.push_back(std::this_thread::get_id());
    m_ended.notify_all();
}

void SimTransferWorkers::close()
{
    std::vector<std::thread> threads;
    {
        std::unique_lock locker(m_mutex);
        m_closed = true;
        m_work.notify_all();
        m_ended.wait(locker, [this] { return m_alive == 0; });
        threads = std::exchange(m_threads, {});
        m_endedIds.clear();
    }
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace kv::sim
