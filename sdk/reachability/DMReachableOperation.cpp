/*
 * Makes one-shot waits for a reachable destination. The factories all end in initWithReachability,
 * which installs a change callback on the watcher and then runs that same callback once by hand.
 * The callback calls the user's block when the watcher's state fits, and its removal from the
 * watcher is what marks the wait as ended.
 */
#include "sdk/reachability/DMReachableOperation.h"

DMReachableOperation::Ptr DMReachableOperation::operationWithHost(const QString &host, bool allowWWAN,
                                                                  Achieved onReachabilityAchieved)
{
    return initWithHost(host, allowWWAN, std::move(onReachabilityAchieved));
}

DMReachableOperation::Ptr DMReachableOperation::operationWithReachability(DMRealReachabilityMac::Ptr reachability,
                                                                          bool allowWWAN,
                                                                          Achieved onReachabilityAchieved)
{
    return initWithReachability(std::move(reachability), allowWWAN, std::move(onReachabilityAchieved));
}

DMReachableOperation::Ptr DMReachableOperation::initWithHost(const QString &host, bool allowWWAN,
                                                             Achieved onReachabilityAchieved)
{
    return initWithReachability(DMRealReachabilityMac::reachabilityToHost(host), allowWWAN,
                                std::move(onReachabilityAchieved));
}

DMReachableOperation::Ptr DMReachableOperation::initWithReachability(DMRealReachabilityMac::Ptr reachability,
                                                                     bool allowWWAN, Achieved onReachabilityAchieved)
{
    Ptr self(new DMReachableOperation);
    self->m_reachability = reachability;
    // The caller still gets an operation, but its watcher may be null and no block will be called.
    if (!reachability || !onReachabilityAchieved)
        return self; // nothing to wait for

    const DMRealReachabilityMac::Callback changed =
        [achieved = std::move(onReachabilityAchieved), allowWWAN](const DMRealReachabilityMac::Ptr &watcher) {
            // A flag delivery calls this with the lock already held, which works because the lock
            // is recursive. The direct call below needs it so that its check and the clearing
            // cannot interleave with a delivery.
            std::lock_guard lock(watcher->recursiveLock());
            if (!watcher->onReachabilityChanged())
                return; // the wait has ended
            // With allowWWAN false a mobile-only connection keeps the wait open; with true it ends
            // the wait like any other.
            if (watcher->reachable() && (allowWWAN || !watcher->WWANOnly())) {
                // Cleared first, so that whatever the callback causes cannot fire it again.
                // The watcher calls a copy of this callback, which stays alive meanwhile.
                watcher->setOnReachabilityChanged(nullptr);
                achieved();
            }
        };
    // Installed before the direct call, which would otherwise find no callback on the watcher and
    // take the wait as ended.
    reachability->setOnReachabilityChanged(changed);
    // A watcher that is already reachable fires at once.
    changed(reachability);
    return self;
}
