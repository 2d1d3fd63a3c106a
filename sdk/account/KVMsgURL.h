#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>

// Addresses of the cloud account's message centre, each built at the call from the cloud
// server of the instance's server family and the current environment.
class KVMsgURL : public KVHttpURL
{
public:
    KVMsgURL() = default;

    QString messageList() const;
    QString unReadCount() const;
    QString readMessage() const;
    QString delMessage() const;
    QString savePushOpt() const;
    QString delPushOpt() const;
    QString ignoreMsg() const;
    QString checkIgnoreMsg() const;
};
