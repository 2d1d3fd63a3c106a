#pragma once

// A download of the transfer service over the road to the box: a file, or each file of a
// folder the box lists, asked as ranges and written to a part file of the service's own beside
// its target (SimTransferParts), put in place under a name no file has only when its digest is
// the one of the whole file the box's answer carries.

#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferFailures.h"
#include "sim/transfer/SimTransferParts.h"
#include "sim/transfer/SimTransferTask.h"

#include <QMutex>
#include <QString>

#include <functional>

namespace kv::sim {

class SimTransferDownloadRoad : public SimTransferFailures
{
public:
    // What a download needs of the service that keeps the tasks.
    struct Ties
    {
        QMutex *mutex = nullptr; // guards the tasks' fields
        // Without the mutex: the task's row changed, for the service's WebSocket.
        std::function<void(const SimTransferTaskPtr &task)> serviceChanged;
        // Without the mutex: the road the task's run goes over, given up with its cancel flag.
        std::function<SimBoxRoad(const SimTransferTaskPtr &task)> roadOf;
        SimTransferParts *parts = nullptr; // the downloads' part files and landing names
        // Without the mutex: the free-space probe the service was given; none: the real disk's.
        std::function<FreeSpaceProbe()> freeSpaceProbe;
        // Without the mutex: an item of a task of many failed (its code, whether it is a folder,
        // its path), and what such a task comes to: 0, or the code of its first item that failed.
        std::function<void(const SimTransferTaskPtr &task, qint32 code, bool isDir, const QString &path)> failItem;
        std::function<qint32(const SimTransferTaskPtr &task)> itemsOutcome;
        // Without the mutex: a download put `file` in place, which the client is told of.
        std::function<void(const QString &file)> landed;
        // The most files a folder's listing may name.
        qsizetype maxListedFiles = 0;
    };
    explicit SimTransferDownloadRoad(Ties ties);

    // The task's file, or each file of its folder, under its local folder ("desPath").
    qint32 roadDownload(const SimTransferTaskPtr &task);
    // One box file, to `relative` under `localFolder`.
    qint32 roadDownloadFile(const SimTransferTaskPtr &task, const QString &boxPath, const QString &localFolder,
                            const QString &relative);

private:
    Ties m_ties;
};

} // namespace kv::sim
