#include "platform/peer/KVPPCEngine.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::shared_ptr<KVPPCEngine> g_engine;

std::shared_ptr<KVPPCEngine> engine()
{
    std::lock_guard lock(g_mutex);
    return g_engine;
}

} // namespace

KVPPCEngine *KVPPCEngine::singlePPCEngine()
{
    return engine().get();
}

void KVPPCEngine::install(std::shared_ptr<KVPPCEngine> installed)
{
    std::lock_guard lock(g_mutex);
    g_engine = std::move(installed);
}

void KVPPCEngine::createCacheModuleWithPath(const QString &path)
{
    if (auto e = engine())
        e->openCacheModule(path);
}

void KVPPCEngine::destroyCacheModule()
{
    if (auto e = engine())
        e->closeCacheModule();
}

void KVPPCEngine::cachePageDataWithKey(const QString &key, const QString &value)
{
    if (auto e = engine())
        e->storeCachePage(key, value);
}

std::optional<QString> KVPPCEngine::acquireCachePageDataWithKey(const QString &key)
{
    if (auto e = engine())
        return e->loadCachePage(key);
    return std::nullopt;
}

QString KVPPCEngine::getServiceSsigWithRequestHeader(const QString &requestHeader, const QString &appKey)
{
    if (auto e = engine())
        return e->serviceSsig(requestHeader, appKey);
    return {};
}
