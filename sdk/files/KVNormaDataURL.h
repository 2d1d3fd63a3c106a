#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the box's basic file REST interface and of the cloud's file tasks. Every
// getter builds its address afresh from the current route: the box's REST base (gateway,
// tunnel or local network), the option separator and the gateway's query suffix.
//
// The address-text getters are the ones whose callers append to the address first (a query
// signature) or compare it (the sender's prefix rule for the file address service).
class KVNormaDataURL : public KVHttpURL
{
public:
    KVNormaDataURL() = default;

    // "%@/v1/basic/file%@<operation>%@": base, separator, operation, suffix.
    QUrl getFileList() const;
    QUrl getConditionList() const;
    QUrl getDateList() const;
    QUrl searchFileURL() const;
    QUrl getFileAttr() const;
    QUrl getFileDetail() const;
    QUrl fileIsExistUrl() const;
    QUrl mkdirUrl() const;
    QUrl getGpsList() const;
    QUrl getAlbumList() const;
    QUrl getTypeList() const;
    QString getAlbumListPro() const;
    QString getTypeListPro() const;
    QString hidAlbumList() const;
    QString renameFile() const;

    // The box's file address service: "%@/v1/file%@downloadUrls%@" with the REST base, the
    // option string and the query string. The sender recognises this service by the prefix.
    QString acquireFileHttpPaths() const;
    // "%@/v1/device/users/user/files/file/get_bit_rate%@": base and suffix, no separator.
    QString bitrateSupportList() const;

    // Cloud file tasks: the cloud base, a fixed path and the suffix, whatever the device route.
    QUrl getFileListDetail() const;
    QUrl queryFileListDetail() const;
    QUrl canelFileListDetail() const;
    QUrl deleteFileList() const;
    QUrl queryTaskProgress() const;
    QUrl cancelTask() const;

private:
    QString basicFile(const QString &operation) const;
    QUrl cloudTask(const QString &path) const;
};
