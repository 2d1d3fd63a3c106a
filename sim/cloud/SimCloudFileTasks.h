#pragma once

#include "sim/box/SimBoxState.h"
#include "sim/cloud/SimCloud.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kv::sim {

// The cloud's file tasks for one box ("/ota/v1/device/…"): deletes (each file goes to the
// box's recycle bin as the task reaches it), the recycle bin's deletes, emptying and restores
// (done on the box's bin item by item) and list details, each a task with an id, and their
// cancels. The box works through a task on its own, as a box does, whatever its progress is
// asked: a worker does many items a tick, and a start is answered once the first tick's
// items are done (a small task has ended by then). A poll only reports. A call must carry the
// box's source token as "kid"; one through the gateway (an "accessToken" in the query) must
// carry an access token the cloud gave out. Tests slow the tasks to one item per poll to
// watch each step, and script failed polls, a refused delete and an accepted delete without
// a task id.
class SimCloudFileTasks
{
public:
    SimCloudFileTasks(SimCloud &cloud, std::shared_ptr<SimBoxState> box, std::function<QString()> sourceToken);
    ~SimCloudFileTasks(); // stops the worker

    SimCloudFileTasks(const SimCloudFileTasks &) = delete;
    SimCloudFileTasks &operator=(const SimCloudFileTasks &) = delete;

    // How the tasks advance: at the box's own pace (kItemsPerTick items every kTickMs), or
    // one item per poll of their progress, so a test sees every intermediate step. Applies
    // to the tasks running and to those started later.
    enum class Pace { Box, OnePerPoll };
    void setPace(Pace pace);

    // The next polls, in order: true fails the poll (kErrorPollFailed), false answers it.
    void scriptPolls(const QList<bool> &failures);
    // The next delete is refused with this code (0: accepted).
    void refuseNextDelete(int code);
    // The next delete or recycle task is accepted but its answer names no task, and nothing
    // is started.
    void omitNextTaskId();
    // The next task started never ends: its polls answer status 1 until it is cancelled.
    void makeNextTaskEndless();

    QStringList cancelledTasks() const;
    int polls() const;
    // Items a worker has taken and not yet counted done: their files may have changed already
    // while a poll still answers the count from before.
    qint64 itemsUnderWay() const;

    static constexpr int kErrorPollFailed = 28040;
    static constexpr int kErrorNoTask = 28041;
    static constexpr int kErrorSourceToken = 28030;
    static constexpr int kItemsPerTick = 50;
    static constexpr int kTickMs = 10;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
