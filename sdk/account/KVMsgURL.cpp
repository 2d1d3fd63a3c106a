/*
 * Appends fixed paths under /msg/api/v1 to the server address read at the call; none of them
 * contains a query, which KVMsgHandle::withToken() relies on when it adds "?accessToken=" to the
 * end.
 */
#include "sdk/account/KVMsgURL.h"

QString KVMsgURL::messageList() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/list");
}

QString KVMsgURL::unReadCount() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/unReadCount");
}

QString KVMsgURL::readMessage() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/read");
}

QString KVMsgURL::delMessage() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/delete");
}

QString KVMsgURL::savePushOpt() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/savePushOpt");
}

QString KVMsgURL::delPushOpt() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/delPushOpt");
}

QString KVMsgURL::ignoreMsg() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/ignore");
}

QString KVMsgURL::checkIgnoreMsg() const
{
    return proServersDomen() + QStringLiteral("/msg/api/v1/checkMsgIngore");
}
