#pragma once

#include <QString>

#include <memory>

// One file task that a plug-in runs on the box (a download, for example).
struct KVPluginTaskModel
{
    QString taskId;
    QString name;
    QString path;
    qint32 isDir = 0;
    qint32 fileType = 0;
    quint64 size = 0;
    qint32 status = 0;
    QString errMsg;
    quint64 completedSize = 0;
    quint32 speed = 0;
    QString completeDate;
    qint64 taskType = 0;
    QString icon;

    // The icon key of the task's file, computed on every read from isDir and the last path
    // component of name; it has no stored value. The table is the file record's less ".7z".
    QString defaultCoverImgName() const;
};

using KVPluginTaskModelPtr = std::shared_ptr<KVPluginTaskModel>;
