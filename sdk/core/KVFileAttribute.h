/*
 * A passive record for files and folders alike; numbers start at 0, texts null and isFolder false.
 * Fields that do not apply to an item simply keep these defaults.
 */
#pragma once

#include <QString>
#include <QVariantList>

#include <memory>

// The detailed attributes of one file or folder: sizes and counts, picture, camera and
// position data, media data.
struct KVFileAttribute
{
    quint64 size = 0;
    quint64 ctime = 0;
    QVariantList fileTagList;
    quint64 totalSize = 0;
    qint32 totalFolderCount = 0;
    qint32 totalFileCount = 0;
    qint32 width = 0;
    qint32 height = 0;
    qint64 photo_time = 0;
    QString vendor_name;
    QString camera_type;
    QString aperture_value;
    QString exposure_time;
    QString iso_value;
    QString exposure_bias_val;
    QString focal_length;
    QString max_apeture_val;
    QString meter_mode;
    QString flashlight_on;
    QString GPS_version_id;
    // Both coordinates start at 0.0, which is also a valid position, so the values alone cannot
    // show whether a position was supplied.
    double GPS_latitude = 0.0;
    double GPS_longtitude = 0.0;
    QString address;
    qint64 duration_time = 0;
    qint32 bitrate = 0;
    QString song_name;
    QString album_name;
    QString artist_name;
    QString encode_type;
    bool isFolder = false;
};

using KVFileAttributePtr = std::shared_ptr<KVFileAttribute>;
