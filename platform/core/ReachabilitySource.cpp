#include "platform/core/ReachabilitySource.h"

#include "platform/core/LinuxReachabilitySource.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<ReachabilitySource *> g_current{nullptr};
} // namespace

ReachabilitySource &ReachabilitySource::current()
{
    ReachabilitySource *installed = g_current.load();
    return installed ? *installed : LinuxReachabilitySource::instance();
}

void ReachabilitySource::setCurrent(ReachabilitySource *source)
{
    g_current.store(source);
}

} // namespace kv
