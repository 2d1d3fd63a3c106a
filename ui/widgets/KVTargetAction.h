#pragma once

#include "platform/core/Scheduler.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <map>
#include <utility>

// A target and the name of the action it is sent: an invokable method or slot of the
// target that takes the sender, `void action(QObject *sender)`. The target is held weakly:
// one that is gone, or that has no such method, is not sent anything.
struct KVTargetAction
{
    QPointer<QObject> target;
    QByteArray action;

    bool targetRespondsToAction() const;
    // Sends at once; answers whether it was sent.
    bool send(QObject *sender) const;
};

// The buttons' deferred action: sent 0.1 s after the click on the main thread; a second
// request for the same target, action and sender inside that time replaces the first.
class KVDeferredAction
{
public:
    static constexpr std::chrono::milliseconds kDelay{100};

    // Schedules the send when the target responds to the action; answers whether it did.
    bool request(const KVTargetAction &targetAction, QObject *sender);
    bool isPending() const;

private:
    std::map<std::pair<const QObject *, QByteArray>, kv::TimerHandle> m_pending;
};
