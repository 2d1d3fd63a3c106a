#pragma once

#include "sdk/core/KVErrorTaksModel.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

class QFile;

// One transfer task of any kind: upload, download, copy or move on the box, album backup,
// and the box's own share-download tasks (taskType 5, named by bt_name).
struct KVTransmitTaskModel
{
    bool singleStopOrWaitTask = false;
    qint64 errorTryCount = 0;
    quint64 taskType = 0;
    quint64 taskStatus = 0;
    quint64 backgroundTaskStatus = 0;
    quint64 handleType = 0;
    quint64 fileType = 0;
    bool autoTransformHeicToJpg = false;
    qint32 taskId = 0;
    qint32 is_efs_task = 0;
    qint32 same_partition_move = 0;
    qint64 add_time = 0;
    qint64 startTime = 0;
    qint64 completed_time = 0;
    qint64 consume_time = 0;
    quint32 speed = 0;
    bool sourceFileIsDir = false;
    QString title;
    QString userId;
    QString deviceId;
    QString fileName;
    QString desPath;
    qint32 desBuckedId = 0;
    QString srcPath;
    qint32 srcBuckedId = 0;
    quint64 completed_bytes = 0;
    quint64 total_bytes = 0;
    qint32 completed_fileCount = 0;
    qint32 total_fileCount = 0;
    qint32 completed_dirs = 0;
    qint32 errorCode = 0;
    QList<KVErrorTaksModelPtr> errList;
    bool isSelected = false;
    bool inControlStatus = false;
    QVariant asset;
    QVariant assetReadHandle;
    QVariantList assets;
    qint32 backupType = 0;
    QVariant ipodMediaHandle;
    std::shared_ptr<QFile> normalFileHandle;
    QString bt_taskId;
    QString bt_name;
    QString shareKey;
    QString shareName;
    QString sharePath;

    // The icon key of the task's file, computed on every read; it sets fileType as it goes.
    // A folder gives "file_folder" (6); otherwise the last path component of bt_name (share
    // downloads, taskType 5) or of srcPath is matched against the task's own suffix table,
    // which has no ".7z" and gives code 0 with "file_unknown" when nothing matches.
    QString defaultCoverImgName();
    // Kept for callers that assign a key; the computed key is what reads return.
    void setDefaultCoverImgName(const QString &name);

    // A new record with every field of this one: texts and numbers copied, the error list
    // and its items, the handles and the assets shared. Reading the icon key on the way
    // updates this record's fileType; the copy keeps the value from before.
    std::shared_ptr<KVTransmitTaskModel> copyWithZone();

    QString description() const;

    // Whether two records show the same state. Compared: errorCode, handleType, speed, the
    // file and byte counts, buckets and paths, fileName, sourceFileIsDir, deviceId, userId,
    // startTime, taskId, taskStatus and taskType; texts agree only when both are nil or both
    // hold equal text. Everything else (title, add_time, ...) is ignored.
    bool isequalToNewTaskModel(const KVTransmitTaskModel &other) const;

private:
    QString m_assignedCoverImgName;
};

using KVTransmitTaskModelPtr = std::shared_ptr<KVTransmitTaskModel>;
