#pragma once

#include <QString>

#include <memory>

// The client terminal a password or SMS-code login reports to the server, sent as the
// nested object "terminalInfo". Not archived.
struct KVTerminalInfo
{
    QString terminalId;
    qint64 terminalType = 0;
    QString terminalTypeName;
    QString terminalName;
};

using KVTerminalInfoPtr = std::shared_ptr<KVTerminalInfo>;
