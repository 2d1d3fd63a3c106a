#include "sim/box/SimBoxTransferDrain.h"

#include "sim/box/SimBoxTransferConnection.h"

#include <QTimer>

#include <algorithm>

namespace kv::sim {

SimBoxTransferDrain::SimBoxTransferDrain(QObject *parent)
    : QObject(parent)
    , m_wake(new QTimer(this))
{
    m_refilled.start();
    m_wake->setSingleShot(true);
    QObject::connect(m_wake, &QTimer::timeout, this, [this] { wakeWaiting(); });
}

SimBoxTransferDrain::~SimBoxTransferDrain() = default;

void SimBoxTransferDrain::enter(SimBoxTransferConnection *connection)
{
    m_senders.append(connection);
    while (m_senders.size() > kMostSenders) {
        SimBoxTransferConnection *oldest = m_senders.takeFirst();
        m_waiting.removeAll(oldest);
        oldest->giveUpDraining();
    }
}

void SimBoxTransferDrain::leave(SimBoxTransferConnection *connection)
{
    m_senders.removeAll(connection);
    m_waiting.removeAll(connection);
}

void SimBoxTransferDrain::refill()
{
    // At most a second's worth is counted at once, which the cap holds far below anyway.
    const qint64 elapsed = std::min<qint64>(m_refilled.nsecsElapsed(), 1000000000);
    const qint64 earned = elapsed * kBytesPerSecond / 1000000000;
    if (earned <= 0)
        return;
    m_refilled.restart();
    m_budget = std::min(kStepBytes, m_budget + earned);
}

qint64 SimBoxTransferDrain::take(SimBoxTransferConnection *connection)
{
    refill();
    // In turn: one that asks while others wait joins the end of the line.
    // A whole step or nothing: read by crumbs as the budget fills, a drain would wake the
    // port's thread for every few bytes.
    const bool inTurn = m_waiting.isEmpty() || m_waiting.first() == connection;
    if (inTurn && m_budget >= kStepBytes) {
        m_waiting.removeAll(connection);
        m_budget -= kStepBytes;
        return kStepBytes;
    }
    if (!m_waiting.contains(connection))
        m_waiting.append(connection);
    if (!m_wake->isActive()) {
        // Until the budget holds a step again.
        const qint64 missing = kStepBytes - m_budget;
        m_wake->start(int(std::max<qint64>(1, (missing * 1000 + kBytesPerSecond - 1) / kBytesPerSecond)));
    }
    return 0;
}

void SimBoxTransferDrain::giveBack(qint64 bytes)
{
    if (bytes > 0)
        m_budget = std::min(kStepBytes, m_budget + bytes);
}

void SimBoxTransferDrain::wakeWaiting()
{
    refill();
    // Each waiting one, in its order, while the budget lasts; one told that does not read
    // (it gave up meanwhile) has left the line.
    for (qsizetype told = m_waiting.size(); told > 0 && m_budget >= kStepBytes && !m_waiting.isEmpty(); --told)
        m_waiting.first()->mayDrain();
    if (!m_waiting.isEmpty() && !m_wake->isActive()) {
        const qint64 missing = kStepBytes - m_budget;
        m_wake->start(int(std::max<qint64>(1, (missing * 1000 + kBytesPerSecond - 1) / kBytesPerSecond)));
    }
}

} // namespace kv::sim
