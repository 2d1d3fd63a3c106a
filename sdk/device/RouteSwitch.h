#pragma once

#include "platform/core/MainQueue.h"
#include "platform/core/Scheduler.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <chrono>
#include <functional>
#include <memory>

// What the feature managers (file data, recycle bin) share around the device manager's
// route switch and their one-second polls. `alive` is the manager's own flag: work for a
// manager that has gone is dropped.
namespace kv::device {

// The route switch for a code with an empty will-stop block; `result` runs on the main
// thread, and only while the manager lives. Without a device manager it fails, later.
inline void switchRouteWhileAlive(qint64 code, std::weak_ptr<bool> alive, std::function<void(bool)> result)
{
    auto guarded = [alive = std::move(alive), result = std::move(result)](bool ready) {
        const auto living = alive.lock();
        if (living && *living)
            result(ready);
    };
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (!manager) {
        kv::MainQueue::post([guarded = std::move(guarded)] { guarded(false); });
        return;
    }
    manager->changeTutkModelWithRequstCommand(code, [] {}, std::move(guarded));
}

// Runs `work` on the main queue after the delay, only while the manager lives.
inline void afterDelayWhileAlive(std::chrono::milliseconds delay, std::weak_ptr<bool> alive, std::function<void()> work)
{
    kv::Scheduler::current().schedule(delay, std::chrono::milliseconds(0),
                                      [alive = std::move(alive), work = std::move(work)] {
                                          kv::MainQueue::post([alive, work] {
                                              const auto living = alive.lock();
                                              if (living && *living)
                                                  work();
                                          });
                                      });
}

} // namespace kv::device
