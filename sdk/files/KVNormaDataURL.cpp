/*
 * Joins a base, a fixed path and the current query suffix into the addresses of the box's file
 * operations and the cloud's file tasks. Most box operations share one helper, which puts the
 * option separator before the operation word; the cloud tasks share another, which starts from the
 * cloud base and has no separator. Nothing is stored between calls, so an address fits only the
 * route in force when it was built and should be asked for again after a route change.
 */
#include "sdk/files/KVNormaDataURL.h"

QString KVNormaDataURL::basicFile(const QString &operation) const
{
    return restApiProtocalAndDomain() + QStringLiteral("/v1/basic/file") + optionString() + operation
        + pathQueryString();
}

QUrl KVNormaDataURL::cloudTask(const QString &path) const
{
    return QUrl(proServersDomen() + path + pathQueryString());
}

QUrl KVNormaDataURL::getFileList() const { return QUrl(basicFile(QStringLiteral("get_list"))); }
QUrl KVNormaDataURL::getConditionList() const { return QUrl(basicFile(QStringLiteral("get_condition_list"))); }
QUrl KVNormaDataURL::getDateList() const { return QUrl(basicFile(QStringLiteral("get_date_list"))); }
QUrl KVNormaDataURL::searchFileURL() const { return QUrl(basicFile(QStringLiteral("search"))); }
QUrl KVNormaDataURL::getFileAttr() const { return QUrl(basicFile(QStringLiteral("get_file_attr"))); }
QUrl KVNormaDataURL::getFileDetail() const { return QUrl(basicFile(QStringLiteral("get_attr"))); }
QUrl KVNormaDataURL::fileIsExistUrl() const { return QUrl(basicFile(QStringLiteral("is_exist"))); }
QUrl KVNormaDataURL::mkdirUrl() const { return QUrl(basicFile(QStringLiteral("mkdir"))); }
QUrl KVNormaDataURL::getGpsList() const { return QUrl(basicFile(QStringLiteral("get_gps_list"))); }
QUrl KVNormaDataURL::getAlbumList() const { return QUrl(basicFile(QStringLiteral("get_album_list"))); }
QUrl KVNormaDataURL::getTypeList() const { return QUrl(basicFile(QStringLiteral("get_type_list"))); }
// The suffix is already in this text and the next three, so whatever a caller appends lands after
// the query part.
QString KVNormaDataURL::getAlbumListPro() const { return basicFile(QStringLiteral("get_album_list_pro")); }
QString KVNormaDataURL::getTypeListPro() const { return basicFile(QStringLiteral("get_type_list_pro")); }
QString KVNormaDataURL::hidAlbumList() const { return basicFile(QStringLiteral("hide_album_list")); }
QString KVNormaDataURL::renameFile() const { return basicFile(QStringLiteral("rename")); }

QString KVNormaDataURL::acquireFileHttpPaths() const
{
    // Written out because basicFile() would give "/v1/basic/file", while this service sits under
    // "/v1/file".
    return restApiProtocalAndDomain() + QStringLiteral("/v1/file") + optionString() + QStringLiteral("downloadUrls")
        + pathQueryString();
}

QString KVNormaDataURL::bitrateSupportList() const
{
    // The operation is part of the path itself here, so optionString() has no place between the
    // two.
    return restApiProtocalAndDomain() + QStringLiteral("/v1/device/users/user/files/file/get_bit_rate")
        + pathQueryString();
}

QUrl KVNormaDataURL::getFileListDetail() const { return cloudTask(QStringLiteral("/ota/v1/device/getListDetail")); }
QUrl KVNormaDataURL::queryFileListDetail() const
{
    return cloudTask(QStringLiteral("/ota/v1/device/queryListDetailProgress"));
}
QUrl KVNormaDataURL::canelFileListDetail() const
{
    return cloudTask(QStringLiteral("/ota/v1/device/cancelListDetailTask"));
}
QUrl KVNormaDataURL::deleteFileList() const { return cloudTask(QStringLiteral("/ota/v1/device/deleteFileList")); }
QUrl KVNormaDataURL::queryTaskProgress() const
{
    return cloudTask(QStringLiteral("/ota/v1/device/queryRecycleProgress"));
}
QUrl KVNormaDataURL::cancelTask() const { return cloudTask(QStringLiteral("/ota/v1/device/cancelTask")); }
