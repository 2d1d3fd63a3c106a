#include "platform/tunnel/KVTutkEngine.h"

#include <QHash>

#include <mutex>

namespace {

std::mutex g_mutex;
QHash<qint32, std::shared_ptr<KVTutkEngine>> g_engines;

} // namespace

std::shared_ptr<KVTutkEngine> KVTutkEngine::singleEngineWithSDKVersion(qint32 sdkVersion)
{
    std::lock_guard lock(g_mutex);
    return g_engines.value(sdkVersion);
}

void KVTutkEngine::install(qint32 sdkVersion, std::shared_ptr<KVTutkEngine> engine)
{
    std::shared_ptr<KVTutkEngine> previous;
    {
        std::lock_guard lock(g_mutex);
        previous = g_engines.take(sdkVersion);
        if (engine)
            g_engines.insert(sdkVersion, std::move(engine));
    }
    // The previous engine goes away outside the lock: closing its tunnels may wait for
    // threads that are asking for the engine right now.
    previous.reset();
}

KVTutkEngine::TutkOpenErrorBlock KVTutkEngine::tutkOpenErrorBlock() const
{
    QMutexLocker locker(&m_blockMutex);
    return m_tutkOpenErrorBlock;
}

void KVTutkEngine::setTutkOpenErrorBlock(TutkOpenErrorBlock block)
{
    QMutexLocker locker(&m_blockMutex);
    m_tutkOpenErrorBlock = std::move(block);
}

void KVTutkEngine::reportOpenError(const QString &text) const
{
    if (const auto block = tutkOpenErrorBlock())
        block(text);
}
