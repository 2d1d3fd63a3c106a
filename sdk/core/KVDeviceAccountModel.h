#pragma once

#include "platform/core/KeyedArchive.h"
#include "sdk/core/KVBackupPathModel.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

// One user account on a box with its rights, space, times and the interface preferences
// kept per account. Fields start as a newly created account has them; a record read from an
// archive takes every field from the archive instead (a missing key reads as false, 0 or nil).
struct KVDeviceAccountModel
{
    QString userName;
    QString userPassword;
    QString userNickname;
    QString userImage;
    QString hiddenPassword;
    bool isAllowSamba = false;
    bool isAllowWeb = false;
    bool isAllowPublic = false;
    bool isFreeze = false;
    bool isHiddenEnBle = false;
    bool isAdmin = false;
    bool isAutoLogin = false;
    bool isSavePassword = false;
    qint64 userId = 0;
    qint64 bucketId = 0;
    qint64 hiddenBucketId = 0;
    bool isOnline = false;
    bool isDelete = false;
    quint64 ctime = 0;
    quint64 lastTime = 0;
    quint64 capacity = 0;
    QString clientModel;
    bool videoSubTitleEnable = false;
    float videoubTitleSize = 0.0f;
    qint64 videosubTitlePosiztion = 0;
    QVariantMap videoHistoryPlayDic;
    bool subtitlesEnable = false;
    qint64 subtitlesFont = 25;
    float subtitlsPos = 1.0f;
    bool backupPhoto = false;
    bool backupVideo = false;
    bool backupPhotoAndVideo = false;
    QString lastBackupTime;
    QString backupPath;
    QList<KVBackupPathModelPtr> backupPathList;
    bool cellularUploadDownload = false;
    bool cellularBackup = false;
    bool lowBatteryPauseBackup = false;
    bool compatibleUploadBackup = false;
    bool saveLog = false;
    bool logoutToPrice = true;
    QString refreshToken;
    QString accessToken;

    static inline const QString kClassName = QStringLiteral("KVDeviceAccountModel");

    // Passwords and tokens never go into the archive: they go to the secret store under a
    // key naming the box (boxKey), the account and the field, and are removed there when
    // the field is nil. Reading restores them from the store; without an entry they are nil.
    void encodeWithCoder(kv::ArchiveWriter &coder, const QString &boxKey = QString()) const;
    // nullptr when the record is of another class.
    static std::shared_ptr<KVDeviceAccountModel> initWithCoder(const kv::ArchiveReader &coder,
                                                                const QString &boxKey = QString());

    // The whole record as archive bytes, and back; a record that cannot be read gives
    // nullptr and its reason goes to the system log.
    QByteArray archivedData(const QString &boxKey = QString()) const;
    static std::shared_ptr<KVDeviceAccountModel> unarchive(const QByteArray &data,
                                                            const QString &boxKey = QString());

    // Key under which a secret field of this account on the given box is stored.
    QString secretKey(const QString &boxKey, const QString &field) const;
};

using KVDeviceAccountModelPtr = std::shared_ptr<KVDeviceAccountModel>;
