#pragma once

#include "sdk/core/KVDeviceDiskStatus.h"

#include <QList>

#include <memory>

// The disks' status entries with the box's disk mode.
struct KVDeviceDiskStatuResponse
{
    qint64 diskMode = 0;
    QList<KVDeviceDiskStatusPtr> diskStatusList;
};

using KVDeviceDiskStatuResponsePtr = std::shared_ptr<KVDeviceDiskStatuResponse>;
