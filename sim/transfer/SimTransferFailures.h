#pragma once

#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimLocalTarget.h"
#include "sim/transfer/SimTransferCodes.h"

#include <QFileDevice>
#include <QString>

#include <functional>

namespace kv::sim {

// How what went wrong on a road to the box or on the computer's disk becomes the failure code
// a task keeps (the codes are described in SimTransferCodes.h). Both roads, the
// upload's and the download's, speak through it.
struct SimTransferFailures : SimTransferCodes
{
    // How much room the disk holding a folder has left, in bytes.
    using FreeSpaceProbe = std::function<qint64(const QString &folder)>;

    // The code of an exchange with the box: 0 when it was done.
    static qint32 codeOf(SimBoxRoad::Outcome outcome);
    // The failure code of a folder downloads cannot be written into; 0 when one can.
    static qint32 folderWriteCode(const QString &folder);
    // The failure code of a local target that was refused (0 when it was not): only a name
    // that would lead out of the folder is kRefusedTarget.
    static qint32 targetCode(const SimLocalTarget::Target &target);
    // The failure code of a local write that failed with `error` (errno).
    static qint32 writeFailureCode(const QFileDevice &file, int error);
    // kDiskFull when `bytes` do not fit in the room the disk holding `folder` has left, as
    // `probe` tells it (none: the real disk's); 0 when they fit, or the disk says nothing.
    static qint32 roomFor(const FreeSpaceProbe &probe, const QString &folder, qint64 bytes);
};

} // namespace kv::sim
