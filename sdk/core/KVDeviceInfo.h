#pragma once

#include "platform/core/KeyedArchive.h"
#include "sdk/core/KVDeviceAccountModel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// One storage box as the client knows it: address, identity, tunnel identifier, online
// state, capacity, firmware and the switches that hide features in the interface.
struct KVDeviceInfo
{
    QString ip;
    QString mac;
    QString dev_name;
    QString device_nick_name;
    QString device_id;
    QString device_type;
    bool online = false;
    QString device_shortMac;
    QString device_tutk_uuid;
    QString bc_code;
    QList<KVDeviceAccountModelPtr> deviceAccountList;
    bool isScanLogin = false;
    qint64 totalCapacity = 0;
    qint64 availableCapacity = 0;
    bool isLastDevice = false;
    QString fwVersion;
    bool isHideRecentRecord = false;
    bool isHideBackup = false;
    bool isHideBaidu = false;
    bool isHideXunlei = false;
    bool isHideSambaPwd = false;
    bool isInConnecting = false;

    static inline const QString kClassName = QStringLiteral("KVDeviceInfo");

    // isScanLogin and isInConnecting belong to the running session and are not archived.
    // The accounts' secrets are kept in the secret store under secretBoxKey().
    void encodeWithCoder(kv::ArchiveWriter &coder) const;
    // nullptr when the record is of another class.
    static std::shared_ptr<KVDeviceInfo> initWithCoder(const kv::ArchiveReader &coder);

    // The whole record as archive bytes, and back; a record that cannot be read gives
    // nullptr and its reason goes to the system log.
    QByteArray archivedData() const;
    static std::shared_ptr<KVDeviceInfo> unarchive(const QByteArray &data);

    // What names this box in the secret store's keys: device_id, else mac, else the
    // peer-to-peer identifier.
    QString secretBoxKey() const;

    // "id=…,ip==…,mac==…,dev_name==…,dev_nick_name==…", nil texts as "(null)"; for logs.
    QString description() const;
};

using KVDeviceInfoPtr = std::shared_ptr<KVDeviceInfo>;
