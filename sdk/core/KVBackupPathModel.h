#pragma once

#include "platform/core/KeyedArchive.h"

#include <QString>

#include <memory>

// One backup folder of an account, with the time it was created. Archived as the element
// type of an account's backup-path list.
struct KVBackupPathModel
{
    QString backupPath;
    QString createTime;

    static inline const QString kClassName = QStringLiteral("KVBackupPathModel");

    void encodeWithCoder(kv::ArchiveWriter &coder) const;
    // nullptr when the record is of another class.
    static std::shared_ptr<KVBackupPathModel> initWithCoder(const kv::ArchiveReader &coder);
};

using KVBackupPathModelPtr = std::shared_ptr<KVBackupPathModel>;
