#pragma once

#include <atomic>

class KVConnectCommandSendEngine;

// The transfer facade: uploads and downloads between this computer and the box. The device
// manager makes two of them (foreground and background transfers) and hands each the
// command engine.
class KVDataTranmitManager
{
public:
    KVDataTranmitManager() = default;

    KVDataTranmitManager(const KVDataTranmitManager &) = delete;
    KVDataTranmitManager &operator=(const KVDataTranmitManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    // Whether the local transfer module runs; nothing starts it yet.
    bool transmitModuleIsStart() const { return false; }

private:
    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
};
