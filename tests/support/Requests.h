#pragma once

#include "sdk/core/KVRequestInfo.h"

#include <QString>
#include <QVariantMap>

namespace kv::test {

// A request as the command engine would hand it to the adapter.
inline KVRequestInfo requestOf(qint64 command, QVariantMap parameters = {}, QString taskFlag = {})
{
    KVRequestInfo request;
    request.requestCommand = command;
    request.parameterDic = std::move(parameters);
    request.taskFlagString = std::move(taskFlag);
    return request;
}

} // namespace kv::test
