/*
 * Works out a transfer task's icon key and type code, clones the task, prints it for logs and
 * compares two task states. The icon key is never cached: each read of defaultCoverImgName()
 * derives it again and writes fileType, so copyWithZone(), which reads it, also changes the record
 * it copies from. The comparison and the log text read the fields as they stand and change
 * nothing.
 */
#include "sdk/core/KVTransmitTaskModel.h"

#include "sdk/core/FileTypeTable.h"

#include <QFile>

namespace {

// nil and "" are different texts here.
bool sameText(const QString &a, const QString &b)
{
    // QString's == treats a null text and "" as equal, so the null flags have to be compared
    // separately.
    return a.isNull() == b.isNull() && a == b;
}

} // namespace

QString KVTransmitTaskModel::defaultCoverImgName()
{
    // The folder test comes before any name matching, so a folder called "a.zip" gets code 6 and
    // not an archive's code.
    if (sourceFileIsDir) {
        fileType = 6;
        return QStringLiteral("file_folder");
    }
    const QString &source = taskType == 5 ? bt_name : srcPath;
    const auto match = kv::filetype::match(kv::filetype::lastPathComponent(source), kv::filetype::ArchiveRow::Without7z);
    if (!match) {
        fileType = 0;
        return QStringLiteral("file_unknown");
    }
    fileType = match->code;
    return match->icon;
}

void KVTransmitTaskModel::setDefaultCoverImgName(const QString &name)
{
    // Only stored: defaultCoverImgName() does not look at this value.
    m_assignedCoverImgName = name;
}

KVTransmitTaskModelPtr KVTransmitTaskModel::copyWithZone()
{
    // The record is copied before the key is read. With fileType 0 on a folder task, the copy
    // keeps 0 while this record changes to 6.
    auto copy = std::make_shared<KVTransmitTaskModel>(*this);
    copy->setDefaultCoverImgName(defaultCoverImgName());
    return copy;
}

QString KVTransmitTaskModel::description() const
{
    return QStringLiteral("\n errorCode___") + QString::number(errorCode) + QStringLiteral(" \n speed___")
        + QString::number(speed) + QStringLiteral(" \n taskId___") + QString::number(taskId)
        + QStringLiteral(" \n taskStatus__") + QString::number(taskStatus) + QStringLiteral(" \n taskType___")
        + QString::number(taskType) + QStringLiteral(" \n backgroundTaskStatus__") + QString::number(backgroundTaskStatus)
        + QStringLiteral(" \n srcPath___") + (srcPath.isNull() ? QStringLiteral("(null)") : srcPath)
        + QStringLiteral(" \n desPath___") + (desPath.isNull() ? QStringLiteral("(null)") : desPath)
        + QStringLiteral(" \n handleType___") + QString::number(handleType) + QStringLiteral(" \n sourceFileIsDir__")
        + QString::number(sourceFileIsDir ? 1 : 0) + QStringLiteral(" \n startTime___") + QString::number(startTime)
        + QStringLiteral(" \n completed_time___") + QString::number(completed_time) + QStringLiteral(" \n total_bytes___")
        + QString::number(total_bytes) + QStringLiteral(" \n completed_bytes___") + QString::number(completed_bytes)
        + QStringLiteral(" \n total_fileCount___") + QString::number(total_fileCount)
        + QStringLiteral(" \n completed_fileCount___") + QString::number(completed_fileCount)
        + QStringLiteral(" \n completed_dirs = ") + QString::number(completed_dirs) + QStringLiteral(" \n is_efs_task = ")
        + QString::number(is_efs_task) + QStringLiteral(" \n same_partition_move = ")
        + QString::number(same_partition_move) + QStringLiteral(" \n");
}

bool KVTransmitTaskModel::isequalToNewTaskModel(const KVTransmitTaskModel &other) const
{
    // completed_bytes of 100 against 200 gives false, and so does a null fileName against "";
    // records that differ only in title still give true.
    return errorCode == other.errorCode && handleType == other.handleType && speed == other.speed
        && total_fileCount == other.total_fileCount && completed_fileCount == other.completed_fileCount
        && completed_dirs == other.completed_dirs && total_bytes == other.total_bytes
        && completed_bytes == other.completed_bytes && srcBuckedId == other.srcBuckedId
        && sameText(srcPath, other.srcPath) && desBuckedId == other.desBuckedId && sameText(desPath, other.desPath)
        && sameText(fileName, other.fileName) && sourceFileIsDir == other.sourceFileIsDir
        && sameText(deviceId, other.deviceId) && sameText(userId, other.userId) && startTime == other.startTime
        && taskId == other.taskId && taskStatus == other.taskStatus && taskType == other.taskType;
}
