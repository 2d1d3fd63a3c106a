/*
 * Finds a method by name through Qt's meta-object and calls it, at once or after a delay.
 * request() checks that the target has the method, then keeps one timer handle per target and
 * action. When the timer fires, send() looks the method up again, so a target destroyed in the
 * meantime is not called.
 */
#include "ui/widgets/KVTargetAction.h"

#include <QMetaMethod>

namespace {

int actionIndex(const QObject *target, const QByteArray &action)
{
    if (!target || action.isEmpty())
        return -1;
    // indexOfMethod() compares normalised text, so the action "close" is looked up as
    // "close(QObject*)".
    const QByteArray signature = QMetaObject::normalizedSignature(QByteArray(action + "(QObject*)").constData());
    return target->metaObject()->indexOfMethod(signature.constData());
}

} // namespace

bool KVTargetAction::targetRespondsToAction() const
{
    return actionIndex(target.data(), action) >= 0;
}

bool KVTargetAction::send(QObject *sender) const
{
    const int index = actionIndex(target.data(), action);
    if (index < 0)
        return false;
    const QMetaMethod method = target->metaObject()->method(index);
    return method.invoke(target.data(), Qt::DirectConnection, Q_ARG(QObject *, sender));
}

bool KVDeferredAction::request(const KVTargetAction &targetAction, QObject *sender)
{
    if (!targetAction.targetRespondsToAction())
        return false;
    const auto key = std::make_pair(static_cast<const QObject *>(targetAction.target.data()), targetAction.action);
    const QPointer<QObject> guardedSender(sender);
    // Replacing the handle cancels the request still waiting for this target and action.
    m_pending[key] = kv::Timers::after(kDelay, [this, key, targetAction, guardedSender] {
        // Copies come first because erasing the handle may destroy this lambda with its captures.
        // Erasing before sending lets the action request itself again without losing the new
        // entry.
        const KVTargetAction copy = targetAction;
        const QPointer<QObject> senderCopy = guardedSender;
        m_pending.erase(key);
        if (senderCopy)
            copy.send(senderCopy.data());
    });
    return true;
}

bool KVDeferredAction::isPending() const
{
    for (const auto &entry : m_pending) {
        if (entry.second.isScheduled())
            return true;
    }
    return false;
}
