#pragma once

#include <QString>

#include <memory>
#include <optional>

// The peer engine that carries the private command protocol to the box. The engine itself
// lies outside the client: this is its interface, and the one engine in use is installed
// at start-up (on this machine, the simulated engine).
//
// The engine's class operations are static members here; they reach the installed engine.
class KVPPCEngine
{
public:
    virtual ~KVPPCEngine() = default;

    // The one shared engine, or nullptr when none is installed.
    static KVPPCEngine *singlePPCEngine();
    // Installs the engine used from now on (nullptr removes it).
    static void install(std::shared_ptr<KVPPCEngine> engine);

    // Page cache: a store of JSON texts by key, opened on a folder.
    static void createCacheModuleWithPath(const QString &path);
    static void destroyCacheModule();
    static void cachePageDataWithKey(const QString &key, const QString &value);
    static std::optional<QString> acquireCachePageDataWithKey(const QString &key);

    // The "ssig" signature of a string to sign, keyed with the application key.
    static QString getServiceSsigWithRequestHeader(const QString &requestHeader, const QString &appKey);

protected:
    // What the class operations ask of the installed engine.
    virtual void openCacheModule(const QString &path) = 0;
    virtual void closeCacheModule() = 0;
    virtual void storeCachePage(const QString &key, const QString &value) = 0;
    virtual std::optional<QString> loadCachePage(const QString &key) = 0;
    virtual QString serviceSsig(const QString &requestHeader, const QString &appKey) = 0;
};
