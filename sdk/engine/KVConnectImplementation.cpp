/*
 * Lends out the peer engine with the kit's callbacks installed and supplies the answer and
 * parameter helpers that the command operations share. An operation starts with ppcEngine(), reads
 * its arguments through the parameter helpers, calls the engine and wraps the result in a
 * response, or uses failureResponse when there is no engine. In the other direction the engine's
 * callbacks look up the current adapter or the device manager afresh on each call. The
 * current-adapter slot has its own mutex and each adapter another for its hooks and backup list;
 * both are released before a hook runs.
 */
#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QMutexLocker>

namespace {

// The current adapter. Held weakly: the engine's callbacks run on the engine's threads
// and must never reach an adapter that its command engine has already released.
QMutex g_currentMutex;
// Read and assigned only under g_currentMutex, because a weak_ptr object is not itself protected
// against a simultaneous read and write.
std::weak_ptr<KVConnectImplementation> g_current;

// The callbacks the adapter installs on the engine, made once for the process. They reach
// the adapter only through the current-adapter slot and the device manager through the
// kit's accessor, so they stay valid whichever adapter or engine comes and goes.
struct EngineCallbacks
{
    KVPPCEngine::AcquireDeviceIpBlock acquireDeviceIp = [] {
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        return manager ? manager->getDeviceIp() : QString();
    };
    KVPPCEngine::AcquireNormalTutkOpenStateBlock acquireNormalTutkOpenState = [] {
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        return manager && manager->isOpenNormalTutk();
    };
    // The local shared_ptr keeps the adapter alive until the hook returns. The hook is looked up
    // on each call, so one set on the adapter later takes effect without touching the engine
    // again.
    KVPPCEngine::OpenFilePermissionBlock openFilePermission = [](const QString &path) {
        if (const auto current = KVConnectImplementation::currentImplementation()) {
            if (const auto block = current->openFilePermission())
                block(path); // the engine expects no answer here
        }
    };
    // Port 0 stands for "no device manager". The explicit return type is needed to keep the answer
    // 16 bits wide, since the literal 0 would widen the expression to at least int.
    KVPPCEngine::AcquireTcpPortBlock acquireTcpNormalPort = []() -> quint16 {
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        return manager ? manager->tcpNormalPort() : 0;
    };
    KVPPCEngine::AcquireTcpPortBlock acquireTcpFastPort = []() -> quint16 {
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        return manager ? manager->tcpFastPort() : 0;
    };
    // A missing adapter and an absent backup list both become an empty list, so the engine cannot
    // tell them apart. Every call also writes a count line, with 0 in those cases.
    KVPPCEngine::AllBackupAssetsBlock allBackupAssets = [] {
        const auto current = KVConnectImplementation::currentImplementation();
        const QVariantList assets = current ? current->allBackupAssets().value_or(QVariantList()) : QVariantList();
        KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("backupAssets count - %1\n").arg(assets.size()));
        return assets;
    };
    // The nullptr branch becomes an empty function, so one check covers both a missing adapter and
    // an unset hook; either way the engine hears NO.
    KVPPCEngine::AutoChangeHEICToJpgBlock autoChangeHEICToJpg = [] {
        const auto current = KVConnectImplementation::currentImplementation();
        const auto block = current ? current->autoChangeHEICToJpgBlock() : nullptr;
        return block ? block() : false;
    };
    KVPPCEngine::AcquireBackupIdentifyBlock acquireBackupIdentify = [](const QString &identifier,
                                                                       const QString &name) {
        return KVSDKTools::srcPathWithBackupTaskAssetIdentifier(identifier, name);
    };
    // Does nothing when called, but it is a set function, so it counts as installed when
    // ppcEngine() checks for one.
    KVPPCEngine::EmptyBackupAssetsBlock emptyBackupAssets = [] {};
};

const EngineCallbacks &engineCallbacks()
{
    // A function-local static is built on the first call, and C++ makes simultaneous first callers
    // wait until it is complete.
    static const EngineCallbacks callbacks;
    return callbacks;
}

} // namespace

KVConnectImplementation::KVConnectImplementation() = default;
KVConnectImplementation::~KVConnectImplementation() = default;

std::shared_ptr<KVConnectImplementation> KVConnectImplementation::create()
{
    // make_shared cannot reach the protected constructor, so the object is made with new inside a
    // member function.
    std::shared_ptr<KVConnectImplementation> adapter(new KVConnectImplementation);
    QMutexLocker locker(&g_currentMutex);
    // Replacing the slot does not destroy the earlier adapter. Its owners may still use it, but
    // engine callbacks no longer reach it.
    g_current = adapter;
    return adapter;
}

std::shared_ptr<KVConnectImplementation> KVConnectImplementation::currentImplementation()
{
    QMutexLocker locker(&g_currentMutex);
    // lock() yields either a live adapter, which the caller then keeps alive, or nullptr; it can
    // never yield one that is half destroyed.
    return g_current.lock();
}

std::shared_ptr<KVPPCEngine> KVConnectImplementation::ppcEngine() const
{
    // Nothing here remembers which engine was prepared, so a newly installed engine gets its
    // callbacks on the first read after the change. Operations must therefore fetch the engine
    // through this method rather than from KVPPCEngine directly.
    std::shared_ptr<KVPPCEngine> engine = KVPPCEngine::singlePPCEngine();
    if (!engine)
        return engine;
    // Installed on every read, in this order, only where the engine has none: a callback
    // the engine already holds stays in place.
    const EngineCallbacks &callbacks = engineCallbacks();
    if (!engine->acquireDeviceIpBlock())
        engine->setAcquireDeviceIpBlock(callbacks.acquireDeviceIp);
    if (!engine->acquireNormalTutkOpenStateBlock())
        engine->setAcquireNormalTutkOpenStateBlock(callbacks.acquireNormalTutkOpenState);
    if (!engine->openFilePermission())
        engine->setOpenFilePermission(callbacks.openFilePermission);
    if (!engine->acquireTcpNormalPort())
        engine->setAcquireTcpNormalPort(callbacks.acquireTcpNormalPort);
    if (!engine->acquireTcpFastPort())
        engine->setAcquireTcpFastPort(callbacks.acquireTcpFastPort);
    if (!engine->allBackupAssetsBlock())
        engine->setAllBackupAssetsBlock(callbacks.allBackupAssets);
    if (!engine->autoChangeHEICToJpgBlock())
        engine->setAutoChangeHEICToJpgBlock(callbacks.autoChangeHEICToJpg);
    if (!engine->acquireBackupIdentifyBlock())
        engine->setAcquireBackupIdentifyBlock(callbacks.acquireBackupIdentify);
    if (!engine->emptyBackupAssetsBlock())
        engine->setEmptyBackupAssetsBlock(callbacks.emptyBackupAssets);
    return engine;
}

std::optional<QVariantList> KVConnectImplementation::allBackupAssets() const
{
    QMutexLocker locker(&m_mutex);
    // The copy keeps the difference between no backup (nullopt) and a backup with no items (an
    // empty list).
    return m_allBackupAssets;
}

void KVConnectImplementation::setAllBackupAssets(std::optional<QVariantList> assets)
{
    QMutexLocker locker(&m_mutex);
    m_allBackupAssets = std::move(assets);
}

// Returns a copy so that the caller runs the hook after the mutex is released. QMutex is not
// recursive here, so a hook run under the lock would deadlock as soon as it used one of these
// accessors. A copy taken just before a replacement may still run afterwards.
KVConnectImplementation::AutoChangeHEICToJpgBlock KVConnectImplementation::autoChangeHEICToJpgBlock() const
{
    QMutexLocker locker(&m_mutex);
    return m_autoChangeHEICToJpgBlock;
}

void KVConnectImplementation::setAutoChangeHEICToJpgBlock(AutoChangeHEICToJpgBlock block)
{
    QMutexLocker locker(&m_mutex);
    m_autoChangeHEICToJpgBlock = std::move(block);
}

KVConnectImplementation::FilePermissionBlock KVConnectImplementation::openFilePermission() const
{
    QMutexLocker locker(&m_mutex);
    return m_openFilePermission;
}

KVConnectImplementation::FilePermissionBlock KVConnectImplementation::pauseFilePermission() const
{
    QMutexLocker locker(&m_mutex);
    return m_pauseFilePermission;
}

KVConnectImplementation::FilePermissionBlock KVConnectImplementation::closeFilePermission() const
{
    QMutexLocker locker(&m_mutex);
    return m_closeFilePermission;
}

// Passing an empty function removes the hook; the engine callback then finds nothing to run and
// returns.
void KVConnectImplementation::setOpenFilePermission(FilePermissionBlock block)
{
    QMutexLocker locker(&m_mutex);
    m_openFilePermission = std::move(block);
}

void KVConnectImplementation::setPauseFilePermission(FilePermissionBlock block)
{
    QMutexLocker locker(&m_mutex);
    m_pauseFilePermission = std::move(block);
}

void KVConnectImplementation::setCloseFilePermission(FilePermissionBlock block)
{
    QMutexLocker locker(&m_mutex);
    m_closeFilePermission = std::move(block);
}

// ---------------------------------------------------------------- conventions

KVResponseInfoPtr KVConnectImplementation::makeResponse(const KVRequestInfo &request)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = request.requestCommand;
    return response;
}

// The text is looked up for success as well as failure. With UnlessBusy, code -10001 gets its text
// while 15000 leaves responseMessage untouched; with Always, 15000 gets its text too.
void KVConnectImplementation::setResponseCode(KVResponseInfo &response, qint64 code, Message message)
{
    response.responseCode = code;
    if (message == Message::Always || (message == Message::UnlessBusy && code != 15000))
        response.responseMessage = KVEnumFile::kv_errMsgFromErrCode(code);
}

KVResponseInfoPtr KVConnectImplementation::codeResponse(const KVRequestInfo &request, qint32 code, Message message)
{
    auto response = makeResponse(request);
    setResponseCode(*response, code, message);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::boolResponse(const KVRequestInfo &request, bool answer, Message message)
{
    // The text follows the code, not the boolean: NO becomes -10001 and, under Always, carries
    // that code's text.
    return codeResponse(request, answer ? 0 : -10001, message);
}

// Uses Always even for operations that normally answer with None, so a failure without an engine
// carries a text.
KVResponseInfoPtr KVConnectImplementation::failureResponse(const KVRequestInfo &request)
{
    return codeResponse(request, -10001, Message::Always);
}

QVariant KVConnectImplementation::parameter(const KVRequestInfo &request, const QString &key)
{
    return request.parameterDic.value(key);
}

QString KVConnectImplementation::textParameter(const KVRequestInfo &request, const QString &key)
{
    return kv::objc::stringValue(parameter(request, key));
}

qint32 KVConnectImplementation::intParameter(const KVRequestInfo &request, const QString &key)
{
    return kv::objc::intValue(parameter(request, key));
}

double KVConnectImplementation::doubleParameter(const KVRequestInfo &request, const QString &key)
{
    return kv::objc::doubleValue(parameter(request, key));
}

bool KVConnectImplementation::boolParameter(const KVRequestInfo &request, const QString &key)
{
    return kv::objc::boolValue(parameter(request, key));
}

qint32 KVConnectImplementation::taskFlag(const KVRequestInfo &request)
{
    // The flag comes from its own text field of the request, not from parameterDic, so a parameter
    // with a similar key has no effect on it.
    return kv::objc::intValue(request.taskFlagString);
}

KVPPCEventBlock KVConnectImplementation::notifyingEventBlock(const QString &notificationName)
{
    static QMutex mutex;
    // Blocks are never removed, so names should come from a small fixed set. The mutex is needed
    // because operations on several threads may ask for blocks at once.
    static QHash<QString, KVPPCEventBlock> blocks;
    QMutexLocker locker(&mutex);
    auto it = blocks.find(notificationName);
    if (it == blocks.end()) {
        // The name is captured by value because the block outlives this call. The mutex is not
        // held when the block later runs, so an observer may itself ask for another block.
        it = blocks.insert(notificationName, [notificationName](const QVariantMap &event) {
            kv::NotificationCenter::defaultCenter().post(notificationName, event);
        });
    }
    // The copy is made before the lock is released, so an insertion by another thread cannot
    // invalidate the iterator first.
    return *it;
}
