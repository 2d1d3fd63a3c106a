#pragma once

#include "sdk/core/DateFormatter.h"

#include <QList>
#include <QString>
#include <QVariantList>

#include <memory>

// One file or folder in any list the kit hands out. It also owns the file-type
// classification by name:
//   0 ".ds_store", 1 video, 2 audio, 3 picture, 4 document or other recognised file,
//   5 archive, 6 folder (set by the list parsers, never by the classifier), 7 unrecognised.
struct KVFileInfo
{
    bool isBox = false;
    bool isAlbumVideo = false;
    bool isDemoVideo = false;
    bool isRecycleVideo = false;
    bool isDownloadVideo = false;
    bool isRecentVideo = false;
    bool isTransmitVideo = false;
    quint64 size = 0;
    quint64 date = 0; // seconds since 1970-01-01 UTC
    bool hasGetbiterateList = false;
    QString name;
    QString path;
    QString display_path;
    QString original_path;
    quint64 dtime = 0;
    qint32 isFavorites = 0;
    quint64 mtime = 0;
    qint64 bucketId = 0;
    QVariantList fileTagList;
    double GPS_latitude = 0.0;
    double GPS_longtitude = 0.0;
    QString location;
    quint64 fileType = 0;
    QString defaultCoverImgName;
    qint32 subFileCount = 0;
    QVariantList albumCovers;
    bool isHide = false;
    quint64 videoDuration = 0;
    QList<qint64> indexPath;
    bool isSelected = false;
    bool isInPanArea = false;
    bool panInitSelected = false;
    bool isDeviceSecretFile = false;
    bool isLivePhoto = false;
    qint32 livePhotoSubType = 0;
    QString highlight_name;
    qint64 text_type = 0;
    QString high_light_character;

    // The type code of a name (by its last extension, case-insensitively); sets
    // defaultCoverImgName to the icon key of the match but leaves fileType to the caller.
    quint64 acquireFileTypeWithName(const QString &fileName);

    // `date` as local "yyyy-MM-dd HH:mm:ss", computed on the first read and kept; a text
    // set here is returned unchanged by later reads.
    QString createDateString() const;
    void setCreateDateString(const QString &text);

    // Shared formatters, created once: "yyyy-MM-dd HH:mm:ss" and "yyyy-MM-dd", local time.
    static const kv::DateFormatter &fullDateFormatter();
    static const kv::DateFormatter &halfDateFormatter();

private:
    mutable QString m_createDateString;
};

using KVFileInfoPtr = std::shared_ptr<KVFileInfo>;
