#pragma once

#include "sim/box/SimBoxState.h"
#include "sim/cloud/SimCloud.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kv::sim {

// The cloud's file tasks for one box ("/ota/v1/device/…"): deletes (the files go to the
// box's recycle bin when the task ends), the recycle bin's deletes, emptying and restores
// (done on the box's bin when the task ends) and list details, each a task with an id whose
// progress advances by one file per poll, and their cancels. A call must carry the box's
// source token as "kid"; one through the gateway (an "accessToken" in the query) must carry
// an access token the cloud gave out. Tests script failed polls, a refused delete and an
// accepted delete without a task id.
class SimCloudFileTasks
{
public:
    SimCloudFileTasks(SimCloud &cloud, std::shared_ptr<SimBoxState> box, std::function<QString()> sourceToken);

    // The next polls, in order: true fails the poll (kErrorPollFailed), false answers it.
    void scriptPolls(const QList<bool> &failures);
    // The next delete is refused with this code (0: accepted).
    void refuseNextDelete(int code);
    // The next delete or recycle task is accepted but its answer names no task.
    void omitNextTaskId();
    // The next task started never ends: its polls answer status 1 until it is cancelled.
    void makeNextTaskEndless();

    QStringList cancelledTasks() const;
    int polls() const;

    static constexpr int kErrorPollFailed = 28040;
    static constexpr int kErrorNoTask = 28041;
    static constexpr int kErrorSourceToken = 28030;

private:
    enum class Kind { DeleteFiles, Details, RecycleDelete, RecycleClear, RecycleRestore };
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
