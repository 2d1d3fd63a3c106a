#pragma once

#include <QString>
#include <QVariantList>

#include <memory>

// The summary of a box's faulty disks.
struct KVDeviceDiskErrorInfo
{
    qint32 diskNum = 0;
    qint32 illCout = 0;
    QVariantList errorDiskNumbers;
};

using KVDeviceDiskErrorInfoPtr = std::shared_ptr<KVDeviceDiskErrorInfo>;
