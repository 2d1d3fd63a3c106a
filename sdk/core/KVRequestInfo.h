#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>

// One device command on its way from the command engine to the peer engine adapter.
struct KVRequestInfo
{
    qint64 requestCommand = 0;
    QString taskFlagString; // nil for commands that report no progress
    QVariantMap parameterDic;
};

using KVRequestInfoPtr = std::shared_ptr<KVRequestInfo>;
