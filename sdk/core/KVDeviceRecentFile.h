#pragma once

#include "sdk/core/KVFileInfo.h"

#include <QList>
#include <QString>

#include <memory>

// One record of the box's activity log: one operation by one user at one time on one or
// more files. recordType is the operation type, 0 to 9.
struct KVDeviceRecentFile
{
    qint32 logId = 0;
    bool hideAccess = false;
    qint32 aggregationId = 0;
    qint32 offset = 0;
    qint32 len = 0;
    qint32 count = 0;
    qint32 totalCount = 0;
    qint32 videoCount = 0;
    qint32 pictureCount = 0;
    bool isAffrefation = false;
    qint64 recordType = 0;
    qint64 time = 0;
    QString ymdTime;
    QString hmTime;
    qint32 userId = 0;
    qint32 bucketId = 0;
    QString userNickName;
    QList<KVFileInfoPtr> fileList;
    qint64 pageIndex = 0;
    qint64 timeStemp = 0;
};

using KVDeviceRecentFilePtr = std::shared_ptr<KVDeviceRecentFile>;
