#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

struct sockaddr;

namespace kv {

// The reachability flag bits the system reads. Linux has no on-demand or intervention
// connections, so its own source only ever sets Reachable, IsLocalAddress and IsDirect;
// the other bits exist for sources (and tests) that report them.
namespace ReachabilityFlag {
constexpr quint32 TransientConnection = 0x1;
constexpr quint32 Reachable = 0x2;
constexpr quint32 ConnectionRequired = 0x4;
constexpr quint32 ConnectionOnTraffic = 0x8;
constexpr quint32 InterventionRequired = 0x10;
constexpr quint32 ConnectionOnDemand = 0x20;
constexpr quint32 IsLocalAddress = 0x10000;
constexpr quint32 IsDirect = 0x20000;
} // namespace ReachabilityFlag

// One watched destination (an address or a host name). It reads its flags on request and,
// once scheduled, calls its callback with new flags whenever they change; the callback runs
// through the executor given to schedule() (the main queue, a serial queue, ...).
class ReachabilityTarget
{
public:
    using Callback = std::function<void(quint32 flags)>;
    // Runs one task where the owner wants its callbacks to run. It must only queue
    // the work, never run it inline.
    using Executor = std::function<void(std::function<void()> work)>;

    virtual ~ReachabilityTarget() = default;

    // Installs the callback; an empty one removes it. False when the source refuses.
    virtual bool setCallback(Callback callback) = 0;
    // Starts deliveries through `executor`. False when the source cannot watch the target.
    virtual bool schedule(Executor executor) = 0;
    // Stops deliveries. Once it returns, no further work is handed to the executor, and work
    // already handed over calls nothing.
    virtual void unschedule() = 0;
    // The current flags, read now (a host name answers what its last resolution found, 0
    // before the first one). False when they cannot be read.
    virtual bool getFlags(quint32 &flags) = 0;
    // Text of the last failure of this target, for log lines.
    virtual QString lastErrorText() const = 0;
};

using ReachabilityTargetPtr = std::shared_ptr<ReachabilityTarget>;

// Creates reachability targets. The Linux source answers from the kernel's own view of
// interfaces and routes; tests install a fake one.
class ReachabilitySource
{
public:
    virtual ~ReachabilitySource() = default;

    // nullptr when the address is of no family the source can watch.
    virtual ReachabilityTargetPtr createWithAddress(const sockaddr *address) = 0;
    // nullptr for an empty name.
    virtual ReachabilityTargetPtr createWithName(const QByteArray &utf8HostName) = 0;

    static ReachabilitySource &current();
    // nullptr restores the Linux source.
    static void setCurrent(ReachabilitySource *source);
};

} // namespace kv
