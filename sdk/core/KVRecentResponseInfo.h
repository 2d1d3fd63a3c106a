#pragma once

#include "sdk/core/KVDeviceRecentFile.h"

#include <QList>

#include <memory>
#include <optional>

// One page of the box's activity log.
struct KVRecentResponseInfo
{
    qint32 offset = 0;
    qint32 len = 0;
    qint32 count = 0;
    qint32 childCount = 0;
    qint32 totalCount = 0;
    // Absent (nil) when the answer carried no list.
    std::optional<QList<KVDeviceRecentFilePtr>> recordList;
    qint64 timeStamp = 0;
};

using KVRecentResponseInfoPtr = std::shared_ptr<KVRecentResponseInfo>;
