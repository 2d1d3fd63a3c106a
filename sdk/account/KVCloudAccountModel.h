#pragma once

#include "platform/core/KeyedArchive.h"
#include "sdk/core/KVDeviceInfo.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// One cloud account as the client remembers it between runs: its name, tokens, profile,
// a few flags and the boxes bound to it.
struct KVCloudAccountModel
{
    QString accountName; // the phone number; what identifies an entry of the stored list
    QString accountPassword;
    QString areaCode;
    bool isRemindPassword = false;
    bool isAutoLogin = false;
    bool isLastLoginAccount = false;
    QString refreshToken;
    QString userId;
    QString nickName;
    QString userHeaderPath;
    QString accessToken;
    quint32 lastLoginType = 0;
    bool hasAgreeProtocal = false;
    bool appIsLock = false;
    bool needReStopTask = false;
    QList<KVDeviceInfoPtr> deviceList;

    static inline const QString kClassName = QStringLiteral("KVCloudAccountModel");
    static bool supportsSecureCoding() { return true; }

    // The password and both tokens never go into the archive: they go to the secret store
    // under keys naming the account and the field (a nil field removes its entry), and
    // reading restores them from there.
    void encodeWithCoder(kv::ArchiveWriter &coder) const;
    // nullptr when the record is of another class. A missing key reads as nil, false or 0.
    static std::shared_ptr<KVCloudAccountModel> initWithCoder(const kv::ArchiveReader &coder);

    QByteArray archivedData() const;
    static std::shared_ptr<KVCloudAccountModel> unarchive(const QByteArray &data);

    // Key of a secret field of the account named accountName.
    static QString secretKey(const QString &accountName, const QString &field);
};

using KVCloudAccountModelPtr = std::shared_ptr<KVCloudAccountModel>;
