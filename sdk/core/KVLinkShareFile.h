#pragma once

#include <QString>

#include <memory>

// One share link that the user created: address, extraction password, expiry, state, contents.
struct KVLinkShareFile
{
    quint64 shareId = 0;
    quint64 shareUserId = 0;
    QString shareUrl;
    QString sharePw;
    quint64 shareExpect = 0;
    quint64 shareCreateTime = 0;
    bool shareHasPw = false;
    qint32 shareStatus = 0;
    QString shareName;
    qint64 shareFileCount = 0;
    qint32 type = 0;
    QString shareKey;
    bool isSelected = false;

    // Seconds since 1970-01-01 UTC as local "yyyy-MM-dd HH:mm", through one formatter
    // shared for the life of the process.
    static QString fommaterWithTime(quint64 time);
};

using KVLinkShareFilePtr = std::shared_ptr<KVLinkShareFile>;
