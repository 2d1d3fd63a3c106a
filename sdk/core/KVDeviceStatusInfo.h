#pragma once

#include <QString>

#include <memory>

// A box's status code with, depending on it, the firmware update on offer (1000: version,
// fileSize and otaDescription describe it) or the disk initialisation mode (3001: diskMode).
struct KVDeviceStatusInfo
{
    qint64 deviceStatus = 0;
    qint32 diskMode = 0;
    qint64 sysDataNeedTime = 0;
    qint64 curDiskCapacity = 0;
    qint64 expanCapacity = 0;
    qint64 expanTime = 0;
    qint64 fileSize = 0;
    QString version;
    QString uri;
    QString name;
    qint32 upgrade_time = 0;
    QString description_zh;
    QString description_en;
    bool isHaveNewVersion = false;
    bool isNeedForceUpdate = false;
    QString product;
    QString otaDescription;
};

using KVDeviceStatusInfoPtr = std::shared_ptr<KVDeviceStatusInfo>;
