#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>

class QTimer;

namespace kv::sim {

class SimBoxTransferConnection;

// What the connections of one transfer port answered before their body ended may read of
// the rest, to drop it: closed with bytes unread, a connection is reset, and a reset can take
// the answer away before its sender reads it, so each goes on reading until its sender closes.
// Bounded so that such senders cannot hold the port's one thread from the transfers it carries:
// at most kMostSenders at once (one more gives up the longest-draining one), kMostBytes each,
// and kBytesPerSecond among them all, each in its turn. A sender that stops sending once
// answered, as the service's road does, is read to its end well within these bounds.
// Lives on the port's thread, as its connections do.
class SimBoxTransferDrain : public QObject
{
public:
    static constexpr int kMostSenders = 32;
    static constexpr qint64 kMostBytes = 32 * 1024 * 1024;
    static constexpr qint64 kBytesPerSecond = 64 * 1024 * 1024;
    // What one connection reads at a time, and what the budget holds at most.
    static constexpr qint64 kStepBytes = 256 * 1024;

    explicit SimBoxTransferDrain(QObject *parent = nullptr);
    ~SimBoxTransferDrain() override;

    // A connection begins draining; the one that has drained longest gives up when too many do.
    void enter(SimBoxTransferConnection *connection);
    // It is done (its sender closed, or it gave up).
    void leave(SimBoxTransferConnection *connection);
    // How much it may read now, taken from the budget at once; 0: it is told (mayRead()) once
    // its turn comes again.
    qint64 take(SimBoxTransferConnection *connection);
    // What it was given and did not read.
    void giveBack(qint64 bytes);

    int draining() const { return int(m_senders.size()); }

private:
    void refill();
    void wakeWaiting();

    QList<SimBoxTransferConnection *> m_senders; // oldest first
    QList<SimBoxTransferConnection *> m_waiting; // in the order they asked
    qint64 m_budget = kStepBytes;
    QElapsedTimer m_refilled;
    QTimer *m_wake = nullptr;
};

} // namespace kv::sim
