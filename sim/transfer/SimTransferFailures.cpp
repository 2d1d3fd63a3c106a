#include "sim/transfer/SimTransferFailures.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <cerrno>

namespace kv::sim {

qint32 SimTransferFailures::codeOf(SimBoxRoad::Outcome outcome)
{
    switch (outcome) {
    case SimBoxRoad::Outcome::Done:
        return 0;
    case SimBoxRoad::Outcome::Cancelled:
        return kCancelled;
    case SimBoxRoad::Outcome::Refused:
        return kBoxRefused;
    case SimBoxRoad::Outcome::Unreachable:
    case SimBoxRoad::Outcome::Broken:
    case SimBoxRoad::Outcome::Mismatched:
        break;
    }
    return kRoadFailed;
}

qint32 SimTransferFailures::folderWriteCode(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return kFolderNotWritable;
    // Asking the folder itself is the only sure answer: permissions, a read-only mount and
    // a full disk all show only when a file is made.
    QTemporaryFile probe(folder + QStringLiteral("/.kv-write-check-XXXXXX"));
    if (probe.open())
        return 0;
    const int error = errno;
    return error == ENOSPC || error == EDQUOT ? kDiskFull : kFolderNotWritable;
}

qint32 SimTransferFailures::targetCode(const SimLocalTarget::Target &target)
{
    switch (target.refusal) {
    case SimLocalTarget::Refusal::None:
        return 0;
    case SimLocalTarget::Refusal::Outside:
        break;
    case SimLocalTarget::Refusal::NoFolder:
        return kFolderNotWritable;
    case SimLocalTarget::Refusal::InTheWay:
        return kFileInTheWay;
    case SimLocalTarget::Refusal::NotMade:
        // A folder on the way that went away as its subfolder was made: the folder's failure,
        // as for a file whose folder went away as it landed.
        if (target.error == ENOENT || target.error == ENOTDIR)
            return kFolderNotWritable;
        return writeFailureCode(QFile(), target.error);
    }
    return kRefusedTarget;
}

qint32 SimTransferFailures::writeFailureCode(const QFileDevice &file, int error)
{
    if (file.error() == QFileDevice::ResourceError || error == ENOSPC || error == EDQUOT)
        return kDiskFull;
    if (error == EACCES || error == EPERM || error == EROFS)
        return kFolderNotWritable;
    return kWriteFailed;
}

qint32 SimTransferFailures::roomFor(const FreeSpaceProbe &probe, const QString &folder, qint64 bytes)
{
    qint64 available = -1;
    if (probe) {
        available = probe(folder);
    } else {
        // A file system that gives no size (ramfs) keeps no count of free room either: it
        // says nothing beforehand, and a write that finds no room fails as it writes.
        const QStorageInfo disk(folder);
        if (disk.bytesTotal() > 0)
            available = disk.bytesAvailable();
    }
    return available >= 0 && bytes > available ? kDiskFull : 0;
}

} // namespace kv::sim
