#pragma once

#include <QString>

#include <memory>

// One disk, or one storage space on a disk: the space view (path, name, sizes, bucket,
// folder flag) and the disk view (device, file system, flags).
struct KVDiskInfo
{
    qint64 size = 0;
    qint64 availableSize = 0;
    QString path;
    QString name;
    qint32 buckedId = 0;
    bool isDir = false;
    quint64 total_size = 0;
    quint64 free_size = 0;
    QString disk_name;
    QString disk_path;
    QString fsType;
    QString dev;
    QString nickname;
    QString diskId;
    qint32 rw = 0;
    qint32 diskType = 0;
    qint32 auth = 0;
    qint32 isSysDisk = 0;
    qint32 isExtDisk = 0;
    qint32 is_format = 0;
    qint32 is_mounted = 0;
    QString rdev;
    QString model;
    bool isSelected = false;
};

using KVDiskInfoPtr = std::shared_ptr<KVDiskInfo>;
