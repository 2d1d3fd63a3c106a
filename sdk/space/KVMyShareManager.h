#pragma once

#include <atomic>

class KVConnectCommandSendEngine;

// The share links of the connected box. The device manager makes the one instance and
// hands it the command engine that its operations go through.
class KVMyShareManager
{
public:
    KVMyShareManager() = default;

    KVMyShareManager(const KVMyShareManager &) = delete;
    KVMyShareManager &operator=(const KVMyShareManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

private:
    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
};
