/*
 * Keeps the process-wide state behind the peer engine interface: the installed engine, the C
 * callbacks registered with it and a table of file records waiting for collection. A class
 * operation copies the shared pointer under a lock, then calls the engine with the lock released,
 * and does nothing or answers empty when none is installed. The C functions write to the callback
 * table, which an engine reads as a snapshot. The transform functions park a file's details under
 * a number, and takeChildInfo later trades that number for the details. The three globals have
 * separate mutexes, and no function here locks two of them.
 */
#include "platform/peer/KVPPCEngine.h"

#include <QHash>

#include <mutex>

namespace {

std::mutex g_mutex;
// Guarded by g_mutex. Null until install() is first given an engine, and null again after
// install(nullptr).
std::shared_ptr<KVPPCEngine> g_engine;

std::mutex g_callbackMutex;
// Independent of g_engine: installing another engine leaves these registrations and their count as
// they were.
KVPPCEngine::RegisteredCallbacks g_callbacks;

std::mutex g_childInfoMutex;
QHash<uint64_t, KVPPCEngine::ChildInfo> g_childInfos;
// The last number handed out, guarded by g_childInfoMutex like the table. It counts up before use,
// so the first record gets 1 and the second 2.
uint64_t g_nextChildInfo = 0;

// Returns a copy of the pointer, so the reference count is raised while the lock is held. The
// caller's copy keeps the engine alive even if install() swaps it before the call ends.
std::shared_ptr<KVPPCEngine> engine()
{
    std::lock_guard lock(g_mutex);
    return g_engine;
}

// Both transform functions end here and differ only in the pro mark. They share one counter, so a
// value identifies a record without saying which form made it. The record stays in the table until
// takeChildInfo removes it.
uint64_t storeChildInfo(bool pro, const char *name, int64_t modificationTime, uint64_t size)
{
    KVPPCEngine::ChildInfo info;
    info.pro = pro;
    // A null name becomes a null QString instead of being decoded. Other names are read as UTF-8
    // and copied, so the caller's buffer need not outlive the call.
    info.name = name ? QString::fromUtf8(name) : QString();
    info.modificationTime = modificationTime;
    info.size = size;
    std::lock_guard lock(g_childInfoMutex);
    const uint64_t value = ++g_nextChildInfo; // never 0: 0 means "no file" to the engine
    g_childInfos.insert(value, info);
    return value;
}

// The block comes in by reference and is copied by the return statement while the locker still
// holds the mutex. Taking it by value would copy it before the lock and race with writeBlock.
template<typename Block>
Block readBlock(QMutex &mutex, const Block &block)
{
    QMutexLocker locker(&mutex);
    return block;
}

// The new block is already a separate object when the lock is taken, so only the move into the
// slot happens inside it. The slot's former callable is released during that assignment.
template<typename Block>
void writeBlock(QMutex &mutex, Block &slot, Block block)
{
    QMutexLocker locker(&mutex);
    slot = std::move(block);
}

} // namespace

std::shared_ptr<KVPPCEngine> KVPPCEngine::singlePPCEngine()
{
    return engine();
}

void KVPPCEngine::install(std::shared_ptr<KVPPCEngine> installed)
{
    std::shared_ptr<KVPPCEngine> previous;
    {
        // Only the pointer swap is locked. Calls that copied the old pointer earlier finish on the
        // old engine, while later ones get the new engine.
        std::lock_guard lock(g_mutex);
        previous = std::exchange(g_engine, std::move(installed));
    }
    // The previous engine goes away outside the lock: its destructor may wait for its
    // own threads, which may be asking for the engine right now.
    previous.reset();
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

// An empty optional comes back both when no engine is installed and when the engine's own lookup
// gives none, so callers cannot tell these apart.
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

// This and the other property getters hand out a copy, so the caller runs the block with
// m_blockMutex free and the block may itself read or set properties.
KVPPCEngine::AcquireDeviceIpBlock KVPPCEngine::acquireDeviceIpBlock() const
{
    return readBlock(m_blockMutex, m_acquireDeviceIpBlock);
}

void KVPPCEngine::setAcquireDeviceIpBlock(AcquireDeviceIpBlock block)
{
    writeBlock(m_blockMutex, m_acquireDeviceIpBlock, std::move(block));
}

KVPPCEngine::AcquireNormalTutkOpenStateBlock KVPPCEngine::acquireNormalTutkOpenStateBlock() const
{
    return readBlock(m_blockMutex, m_acquireNormalTutkOpenStateBlock);
}

void KVPPCEngine::setAcquireNormalTutkOpenStateBlock(AcquireNormalTutkOpenStateBlock block)
{
    writeBlock(m_blockMutex, m_acquireNormalTutkOpenStateBlock, std::move(block));
}

KVPPCEngine::OpenFilePermissionBlock KVPPCEngine::openFilePermission() const
{
    return readBlock(m_blockMutex, m_openFilePermission);
}

void KVPPCEngine::setOpenFilePermission(OpenFilePermissionBlock block)
{
    writeBlock(m_blockMutex, m_openFilePermission, std::move(block));
}

KVPPCEngine::AcquireTcpPortBlock KVPPCEngine::acquireTcpNormalPort() const
{
    return readBlock(m_blockMutex, m_acquireTcpNormalPort);
}

void KVPPCEngine::setAcquireTcpNormalPort(AcquireTcpPortBlock block)
{
    writeBlock(m_blockMutex, m_acquireTcpNormalPort, std::move(block));
}

KVPPCEngine::AcquireTcpPortBlock KVPPCEngine::acquireTcpFastPort() const
{
    return readBlock(m_blockMutex, m_acquireTcpFastPort);
}

void KVPPCEngine::setAcquireTcpFastPort(AcquireTcpPortBlock block)
{
    writeBlock(m_blockMutex, m_acquireTcpFastPort, std::move(block));
}

KVPPCEngine::AllBackupAssetsBlock KVPPCEngine::allBackupAssetsBlock() const
{
    return readBlock(m_blockMutex, m_allBackupAssetsBlock);
}

void KVPPCEngine::setAllBackupAssetsBlock(AllBackupAssetsBlock block)
{
    writeBlock(m_blockMutex, m_allBackupAssetsBlock, std::move(block));
}

KVPPCEngine::AutoChangeHEICToJpgBlock KVPPCEngine::autoChangeHEICToJpgBlock() const
{
    return readBlock(m_blockMutex, m_autoChangeHEICToJpgBlock);
}

void KVPPCEngine::setAutoChangeHEICToJpgBlock(AutoChangeHEICToJpgBlock block)
{
    writeBlock(m_blockMutex, m_autoChangeHEICToJpgBlock, std::move(block));
}

KVPPCEngine::AcquireBackupIdentifyBlock KVPPCEngine::acquireBackupIdentifyBlock() const
{
    return readBlock(m_blockMutex, m_acquireBackupIdentifyBlock);
}

void KVPPCEngine::setAcquireBackupIdentifyBlock(AcquireBackupIdentifyBlock block)
{
    writeBlock(m_blockMutex, m_acquireBackupIdentifyBlock, std::move(block));
}

KVPPCEngine::EmptyBackupAssetsBlock KVPPCEngine::emptyBackupAssetsBlock() const
{
    return readBlock(m_blockMutex, m_emptyBackupAssetsBlock);
}

void KVPPCEngine::setEmptyBackupAssetsBlock(EmptyBackupAssetsBlock block)
{
    writeBlock(m_blockMutex, m_emptyBackupAssetsBlock, std::move(block));
}

KVPPCEngine::RegisteredCallbacks KVPPCEngine::registeredCallbacks()
{
    std::lock_guard lock(g_callbackMutex);
    return g_callbacks;
}

// Lookup and removal happen under one lock, so two threads asking for the same value cannot both
// get the record. If value 1 is stored, the first call returns it and a second gives nothing.
std::optional<KVPPCEngine::ChildInfo> KVPPCEngine::takeChildInfo(uint64_t value)
{
    std::lock_guard lock(g_childInfoMutex);
    const auto it = g_childInfos.find(value);
    if (it == g_childInfos.end())
        return std::nullopt;
    // The copy has to come before the erase, which destroys the entry the iterator points to.
    ChildInfo info = *it;
    g_childInfos.erase(it);
    return info;
}

extern "C" {

// The four pointers change under one lock, so a snapshot cannot mix the open function of one
// registration with the read function of another. Null arguments are stored as given and clear the
// earlier pointers.
void ppc_transfer_set_stream_callback(const char *(*open)(const char *path),
                                      int64_t (*read)(const char *key, char *buffer, uint64_t length),
                                      void (*close)(const char *key), uint64_t (*childInfo)(const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.transferOpenStream = open;
    g_callbacks.transferReadStream = read;
    g_callbacks.transferCloseStream = close;
    g_callbacks.transferChildInfo = childInfo;
}

void ppc_transfer_set_notify_callback(void (*notify)(bool upload, const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.transferNotify = notify;
}

// There is no function to keep, so only the fact of the call is recorded. Nothing here sets the
// flag back to false.
void ppc_transfer_set_query_dir_check_cancel_callback(void)
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.queryDirCheckCancelRegistered = true;
}

void ppc_set_permission_callback(bool (*open)(const char *path), bool (*pause)(const char *path),
                                 bool (*close)(const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.openFilePermission = open;
    g_callbacks.pauseFilePermission = pause;
    g_callbacks.closeFilePermission = close;
}

// The task stream functions are registered one at a time, unlike the transfer ones. A snapshot
// taken between the calls can hold an open function while read and close are still null.
void ppc_task_set_open_stream_callback(const char *(*open)(const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.taskOpenStream = open;
}

void ppc_task_set_read_stream_callback(int64_t (*read)(const char *key, char *buffer, uint64_t length))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.taskReadStream = read;
}

void ppc_task_set_close_stream_callback(void (*close)(const char *key))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.taskCloseStream = close;
}

void ppc_task_set_read_child_info_callback(uint64_t (*childInfo)(const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.taskChildInfo = childInfo;
}

void ppc_task_set_notify_callback(void (*notify)(bool upload, const char *path))
{
    std::lock_guard lock(g_callbackMutex);
    ++g_callbacks.registrationCount;
    g_callbacks.taskNotify = notify;
}

// The returned number is a ticket for takeChildInfo, not an address or a size, and stands for the
// record until it is collected.
uint64_t ppc_task_child_info_transform(const char *name, int64_t modificationTime, uint64_t size)
{
    return storeChildInfo(false, name, modificationTime, size);
}

uint64_t ppc_pro_task_child_info_transform(const char *name, int64_t modificationTime, uint64_t size)
{
    return storeChildInfo(true, name, modificationTime, size);
}

} // extern "C"
