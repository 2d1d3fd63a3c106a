#pragma once

#include "sdk/reachability/DMRealReachabilityMac.h"

#include <functional>
#include <memory>

// Runs a callback once, as soon as its watcher reports the destination reachable. The
// operation owns its watcher; the watcher's change callback holds the user's callback and
// the allow-mobile flag, not the operation, so no ownership cycle arises. Destroying the
// operation releases the watcher, and a pending wait ends without a call.
class DMReachableOperation
{
public:
    using Ptr = std::shared_ptr<DMReachableOperation>;
    using Achieved = std::function<void()>;

    static Ptr operationWithHost(const QString &host, bool allowWWAN, Achieved onReachabilityAchieved);
    static Ptr operationWithReachability(DMRealReachabilityMac::Ptr reachability, bool allowWWAN,
                                         Achieved onReachabilityAchieved);
    static Ptr initWithHost(const QString &host, bool allowWWAN, Achieved onReachabilityAchieved);
    static Ptr initWithReachability(DMRealReachabilityMac::Ptr reachability, bool allowWWAN,
                                    Achieved onReachabilityAchieved);

    DMRealReachabilityMac::Ptr reachability() const { return m_reachability; }

private:
    DMReachableOperation() = default;

    DMRealReachabilityMac::Ptr m_reachability;
};
