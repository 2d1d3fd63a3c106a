/*
 * A passive record whose numbers start at 0 and texts start null, with nothing here tying related
 * fields together.
 */
#pragma once

#include <QString>

#include <memory>

// The health (S.M.A.R.T.) report of one disk.
struct KVDeviceDiskSmartInfoModel
{
    QString dev;
    QString disk_type;
    // The number and the text in the next field are independent; setting one does not update the
    // other.
    qint32 temp = 0;
    QString temperature;
    qint32 powerOnCount = 0;
    qint32 powerOnHours = 0;
    qint32 status = 0;
    QString model;
    QString serial;
    quint64 capacity = 0;
    quint64 free = 0;
    // Each of the three sector counters is paired with a _thresh field of the same type, to be
    // filled together.
    qint64 Reallocated_Sector_Ct = 0;
    qint64 Reallocated_Sector_Ct_thresh = 0;
    qint64 Current_Pending_Sector = 0;
    qint64 Current_Pending_Sector_thresh = 0;
    qint64 Offline_Uncorrectable = 0;
    qint64 Offline_Uncorrectable_thresh = 0;
    quint64 available_capacity = 0;
    quint64 total_capacity = 0;
    qint32 type = 0;
    qint32 temperature_status = 0;
};

using KVDeviceDiskSmartInfoModelPtr = std::shared_ptr<KVDeviceDiskSmartInfoModel>;
