#pragma once

#include <QtGlobal>

namespace kv::sim {

// When the transfer service's WebSocket sends one task's row: a change of status at once,
// progress at most once per interval, and the latest row always last (a row that comes while
// a send is already due is carried by that send). Times are the caller's, in milliseconds,
// so the rule holds whatever the machine is doing and can be checked on any clock.
class SimPushPacer
{
public:
    explicit SimPushPacer(qint64 minIntervalMs) : m_minIntervalMs(minIntervalMs) {}

    struct Decision
    {
        bool sendNow = false;
        // With sendNow false: the wait after which the row goes out, or -1 when a send
        // already due will carry it.
        qint64 waitMs = -1;
    };

    // A new row of the task, with its status, at nowMs.
    Decision rowChanged(qint64 nowMs, int status)
    {
        const bool statusChanged = status != m_lastStatus;
        if (m_armed && !statusChanged)
            return {false, -1};
        const qint64 wait = m_lastSentMs + m_minIntervalMs - nowMs;
        if (wait <= 0 || statusChanged)
            return {true, 0};
        m_armed = true;
        return {false, wait};
    }

    // The task's latest row went out at nowMs.
    void sent(qint64 nowMs, int status)
    {
        m_armed = false;
        m_lastSentMs = nowMs;
        m_lastStatus = status;
    }

    // A send that was due found nothing new to carry.
    void disarm() { m_armed = false; }

private:
    qint64 m_minIntervalMs;
    qint64 m_lastSentMs = 0;
    int m_lastStatus = -1;
    bool m_armed = false;
};

} // namespace kv::sim
