/*
 * Writes a backup path entry to a keyed archive as two named texts and reads them back under the
 * same names.
 */
#include "sdk/core/KVBackupPathModel.h"

void KVBackupPathModel::encodeWithCoder(kv::ArchiveWriter &coder) const
{
    coder.encodeText(QStringLiteral("backupPath"), backupPath);
    coder.encodeText(QStringLiteral("createTime"), createTime);
}

KVBackupPathModelPtr KVBackupPathModel::initWithCoder(const kv::ArchiveReader &coder)
{
    if (coder.className() != kClassName)
        return nullptr;
    auto model = std::make_shared<KVBackupPathModel>();
    // A missing key leaves a null text; it does not reject the record.
    model->backupPath = coder.decodeText(QStringLiteral("backupPath")).value_or(QString());
    model->createTime = coder.decodeText(QStringLiteral("createTime")).value_or(QString());
    return model;
}
