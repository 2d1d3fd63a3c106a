#pragma once

#include <QString>

#include <memory>

// One failed item of a transfer task.
struct KVErrorTaksModel
{
    qint32 errCode = 0;
    qint32 isDir = 0;
    QString path;
};

using KVErrorTaksModelPtr = std::shared_ptr<KVErrorTaksModel>;
