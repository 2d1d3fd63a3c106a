/*
 * A passive record, one per disk; numbers start at 0, the flag at false and texts null.
 */
#pragma once

#include <QString>

#include <memory>

// The status of one disk.
struct KVDeviceDiskStatus
{
    qint32 devNumber = 0;
    QString devNode;
    QString devModel;
    QString serialNumber;
    qint64 diskCapacity = 0;
    qint64 healthStatus = 0;
    bool temperatureDisable = false;
    qint32 temperatureCelsius = 0;
};

using KVDeviceDiskStatusPtr = std::shared_ptr<KVDeviceDiskStatus>;
