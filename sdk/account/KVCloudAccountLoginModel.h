#pragma once

#include "platform/core/KeyedArchive.h"
#include "sdk/account/KVTerminalInfo.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The credential form the interactive login flows take as input.
struct KVCloudAccountLoginModel
{
    QString areaCode; // may carry a leading "+"
    QString areaName;
    QString userName; // the phone number
    QString password;
    QString pin;
    QString pinType;
    QString imageCode;
    QString cookie; // "name=value", carried to the next call
    qint32 loginType = 0; // 0 password, 1 verification code
    qint32 emailPinLanguage = 0;
    qint32 authorizeType = 0;
    QString accessToken;
    QString refreshToken;
    QString wxOpenId;
    QString appleLoginSessionId;
    QString clientId;
    KVTerminalInfoPtr terminalInfo;

    static inline const QString kClassName = QStringLiteral("KVCloudAccountLoginModel");

    // Archived: the eight texts and three integers. The password, the code and the cookie
    // go to the secret store under keys naming the account (area code and user name) and
    // the field instead of into the archive. The tokens, the two sign-in identifiers, the
    // client id and the terminal are not archived.
    void encodeWithCoder(kv::ArchiveWriter &coder) const;
    static std::shared_ptr<KVCloudAccountLoginModel> initWithCoder(const kv::ArchiveReader &coder);

    QByteArray archivedData() const;
    static std::shared_ptr<KVCloudAccountLoginModel> unarchive(const QByteArray &data);

    static QString secretKey(const QString &areaCode, const QString &userName, const QString &field);
};

using KVCloudAccountLoginModelPtr = std::shared_ptr<KVCloudAccountLoginModel>;
