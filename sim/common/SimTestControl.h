#pragma once

#include "platform/core/SerialQueue.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QWaitCondition>

#include <any>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

namespace kv::sim {

// One call a simulated engine received: the operation's name (the member's name, for
// example "ppcLogoutDevice"), its arguments in order (a callback is recorded as whether one
// was given) and the thread it came from.
struct SimCall
{
    QString operation;
    QVariantList arguments;
    std::thread::id thread;
};

// What the tests hold of a simulated engine: every call recorded with its arguments and
// thread, any operation's answer scripted, callers of an operation held until the test lets
// them go, and events planned by the engine sent from a thread of their own when the test
// says so (or at once, for a running world). The simulated peer and tunnel engines answer
// every operation through answer(), so all of this works the same on both.
class SimTestControl
{
public:
    explicit SimTestControl(const QString &eventThreadName);
    virtual ~SimTestControl(); // releases held callers; planned events not yet sent are dropped

    SimTestControl(const SimTestControl &) = delete;
    SimTestControl &operator=(const SimTestControl &) = delete;

    // ---- Recording. The client's own world runs for as long as the client does and records
    // every call too: the oldest calls are let go once the record holds more than these,
    // whatever a caller sends (a user name of megabytes, calls by the hundred thousand).
    static constexpr qsizetype kMaxRecordedCalls = 20000;
    static constexpr qint64 kMaxRecordedBytes = 16 * 1024 * 1024;
    QList<SimCall> calls() const;
    QList<SimCall> calls(const QString &operation) const;
    int callCount(const QString &operation) const;
    void clearCalls();

    // ---- Scripting: the operation answers through the function instead of the simulation.
    // R is the operation's answer type.
    template<typename R>
    void script(const QString &operation, std::function<R(const QVariantList &arguments)> answer)
    {
        setScript(operation, std::any(std::move(answer)));
    }
    void clearScript(const QString &operation);

    // ---- Holding callers: calls of a blocked operation wait inside the engine (after they
    // are recorded) until it is unblocked, or until release() lets some of them go.
    void block(const QString &operation);
    void unblock(const QString &operation);
    void unblockAll();
    // Lets `count` of the waiting (or next) callers through; the operation stays blocked.
    void release(const QString &operation, int count = 1);
    int blockedCount(const QString &operation) const;
    bool waitForBlocked(const QString &operation, int count, int timeoutMs = 5000) const;

    // ---- Events. Engines plan their events when an operation is called; in manual mode
    // (the start) planned events wait for deliverEvents(), in immediate mode they go out at
    // once. Either way they run on the control's own event thread, in the order planned.
    enum class EventDelivery { Manual, Immediate };
    void setEventDelivery(EventDelivery delivery);
    int pendingEventCount() const;
    // Sends every planned event, in order, and returns once they have been handled.
    void deliverEvents();
    std::thread::id eventThreadId() const;

protected:
    // Records the call, waits while the operation is blocked, then answers by its script or
    // by the simulation.
    template<typename R, typename Simulate>
    R answer(const QString &operation, const QVariantList &arguments, Simulate &&simulate)
    {
        record(operation, arguments);
        waitWhileBlocked(operation);
        if constexpr (!std::is_void_v<R>) {
            if (const auto scripted = scriptFor(operation)) {
                if (const auto *function = std::any_cast<std::function<R(const QVariantList &)>>(&*scripted))
                    return (*function)(arguments);
                scriptShapeMismatch(operation);
            }
        }
        return simulate();
    }

    void record(const QString &operation, const QVariantList &arguments);
    void waitWhileBlocked(const QString &operation);
    void setScript(const QString &operation, std::any script);
    std::optional<std::any> scriptFor(const QString &operation) const;

    // Plans one event under a tag (a task flag, a session): it runs on the event thread when
    // delivered, `delayMs` after the event before it (a schedule: the events after a
    // delayed one wait for it). Dropping a tag removes its events not yet sent and answers
    // how many.
    void planEvent(qint64 tag, std::function<void()> event, int delayMs = 0);
    int dropPlannedEvents(qint64 tag);
    // Runs the work on the event thread and returns once it has run.
    void onEventThread(const std::function<void()> &work) const;

private:
    struct Planned
    {
        qint64 tag = 0;
        std::function<void()> event;
        int delayMs = 0;
    };
    struct Hold
    {
        int waiting = 0; // callers held now
        int permits = 0; // callers allowed through by release()
    };

    static void scriptShapeMismatch(const QString &operation);
    void dispatch(std::deque<Planned> events);

    mutable QMutex m_mutex; // guards everything below but the event queue
    mutable QWaitCondition m_blockChanged;
    QList<SimCall> m_calls;
    QList<qint64> m_callBytes; // what each recorded call holds, in the order of m_calls
    qint64 m_recordedBytes = 0;
    QHash<QString, std::any> m_scripts;
    QHash<QString, Hold> m_blocked; // present while the operation is blocked
    bool m_closing = false;
    EventDelivery m_delivery = EventDelivery::Manual;
    std::deque<Planned> m_planned;

    mutable SerialQueue m_events; // last: stops first
};

} // namespace kv::sim
