#pragma once

#include "platform/peer/KVPPCEngine.h"

#include <QHash>
#include <QMutex>
#include <QString>

namespace kv::sim {

// The simulated peer engine: answers as the box's engine would, from the simulated box's
// state, on this machine and in the tests. Its algorithms are the simulation's own, not a
// claim about any real engine.
class SimPeerEngine : public KVPPCEngine
{
public:
    SimPeerEngine() = default;

    // The simulation's request signature: Base64 of HMAC-SHA256 of the text, keyed with the
    // application key. The simulated cloud checks scheme A signatures with the same rule.
    static QString simulatedSsig(const QString &requestHeader, const QString &appKey);

protected:
    // The page cache keeps one JSON text per key in a file of the folder it is opened on.
    void openCacheModule(const QString &path) override;
    void closeCacheModule() override;
    void storeCachePage(const QString &key, const QString &value) override;
    std::optional<QString> loadCachePage(const QString &key) override;
    QString serviceSsig(const QString &requestHeader, const QString &appKey) override;

private:
    QString pageFile(const QString &key) const;

    mutable QMutex m_cacheMutex;
    QString m_cacheFolder; // empty while the cache is closed
};

} // namespace kv::sim
