#pragma once

#include <atomic>

class KVConnectCommandSendEngine;

// The recycle bin of the connected box. The device manager makes the one instance and
// hands it the command engine that its operations go through.
class KVRecycleManager
{
public:
    KVRecycleManager() = default;

    KVRecycleManager(const KVRecycleManager &) = delete;
    KVRecycleManager &operator=(const KVRecycleManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

private:
    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
};
