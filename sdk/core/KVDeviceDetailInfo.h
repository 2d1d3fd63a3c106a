/*
 * Plain data with no behaviour: numbers start at 0 and texts start null, so a reported zero cannot
 * be told from a value that was never filled in. Copies of the pointer alias share one record.
 */
#pragma once

#include <QString>

#include <memory>

// What a box reports about itself: identity, network settings, versions and capacity.
struct KVDeviceDetailInfo
{
    QString device_id;
    QString model_name;
    QString device_name;
    QString device_model;
    QString customCode;
    QString versionCode;
    QString mac;
    QString wan_wired_ip;
    QString wan_wired_mask;
    qint32 version_flag = 0;
    qint32 time = 0;
    QString stmVer;
    QString fw_version;
    QString dns1;
    QString dns2;
    QString gateway;
    qint64 totalCapacity = 0;
    qint64 availableCapacity = 0;
    QString nickName;
    QString unrealIp;
};

using KVDeviceDetailInfoPtr = std::shared_ptr<KVDeviceDetailInfo>;
