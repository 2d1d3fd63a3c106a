#pragma once

#include "sdk/core/KVFileInfo.h"

#include <QList>

#include <memory>
#include <optional>

// One page of a file list.
struct KVFileListResponse
{
    qint32 count = 0;
    qint32 totalCount = 0;
    qint32 dirCount = 0;
    qint32 childCount = 0;
    qint32 needSort = 0;
    qint64 timeStamp = 0;
    // Absent (nil) when the answer carried no list; an empty list is a page with no items.
    std::optional<QList<KVFileInfoPtr>> fileList;
};

using KVFileListResponsePtr = std::shared_ptr<KVFileListResponse>;
