#pragma once

// An upload of the transfer service over the road to the box: a streamed body the box keeps
// apart, under a token the box gave for the upload, until its last request carries the
// digest of the whole file. It is taken up again from the byte the box holds only while the
// local file is still the version those bytes came from, and called done only when the box's
// answer names the size and digest of what was read as what it put in place.

#include "sim/common/SimFileVersion.h"
#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferFailures.h"
#include "sim/transfer/SimTransferLocalStreams.h"
#include "sim/transfer/SimTransferTask.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <functional>

namespace kv::sim {

class SimTransferUploadRoad : public SimTransferFailures
{
public:
    // What an upload needs of the service that keeps the tasks.
    struct Ties
    {
        QMutex *mutex = nullptr;              // guards the tasks' fields
        std::function<void()> journalChanged; // with the mutex held: the tasks' record changed
        // Without the mutex: the task's row changed, for the service's WebSocket.
        std::function<void(const SimTransferTaskPtr &task)> serviceChanged;
        // Without the mutex: the road the task's run goes over, given up with its cancel flag.
        std::function<SimBoxRoad(const SimTransferTaskPtr &task)> roadOf;
    };
    explicit SimTransferUploadRoad(Ties ties);

    // One file, read through `streams` under `key` (`size` bytes, as the child information
    // said), sent to `boxTarget`. `version`: what the local source was (SimTransferLocalSources::sourceVersion()) before
    // its stream was opened; `afresh`: from byte 0 whatever the box holds. kLocalFileChanged when
    // the file is not that version once its last byte was read (or gave more or fewer bytes
    // than `size` as it changed), or the box's digest of what it
    // received was not the one of what was read; kBoxUnproved when the box's answer does not say
    // it put in place what was read; kBoxFull when the box's disk has no room for the bytes (the
    // task's completed bytes then count what the box holds of the file); kFolderInTheWay when a
    // folder stands on the box at `boxTarget`, kLinkInTheWay when a link does; kTokenLanded when the box already put in place the file of
    // the upload's token (the task has a new one: the caller sends the file again).
    qint32 roadUploadFile(const SimTransferTaskPtr &task, const SimTransferLocalStreams &streams, const QByteArray &key,
                          quint64 size, const QString &localPath, const SimFileVersion &version,
                          const QString &boxTarget, bool afresh);
    // A folder made on the box, as a folder upload meets it; kBoxFileInTheWay when a file stands
    // there, kLinkInTheWay when a link does (the box makes no folder through a link).
    qint32 roadMakeFolder(const SimTransferTaskPtr &task, const QString &boxFolder);

private:
    Ties m_ties;
};

} // namespace kv::sim
