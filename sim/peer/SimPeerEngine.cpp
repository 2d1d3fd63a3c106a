// The simulated peer engine: its session, scripts and events, and its page cache.

#include "sim/peer/SimPeerEngine.h"

#include "sim/common/SimSigning.h"
#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

namespace {

// Takes the map by value, so the caller's event is untouched; a taskFlag already in it is
// replaced.
QVariantMap withFlag(QVariantMap event, qint32 taskFlag)
{
    event.insert(QStringLiteral("taskFlag"), taskFlag);
    return event;
}


} // namespace

// A null box is replaced by a fresh one. m_box is declared before m_transfer, whose initializer
// reads it, so that order of members must stay.
SimPeerEngine::SimPeerEngine(std::shared_ptr<SimBoxState> box)
    : SimTestControl(QStringLiteral("sim.peer.events"))
    , m_box(box ? std::move(box) : std::make_shared<SimBoxState>())
{
    // The backup asks the client for its items through the callback properties, as the
    // box's engine does; what the client installs later is what it finds.
    m_transfer->setBackupSources({
        [this] {
            // The block is fetched at each request and held in a local, so the one tested is the
            // one called. With none installed the backup gets an empty list.
            const auto block = allBackupAssetsBlock();
            return block ? block() : QVariantList();
        },
        [this](const QString &identifier, const QString &name) {
            const auto block = acquireBackupIdentifyBlock();
            return block ? block(identifier, name) : QString();
        },
        [this] {
            if (const auto block = emptyBackupAssetsBlock())
                block();
        },
    });
}

SimPeerEngine::~SimPeerEngine() = default;

QString SimPeerEngine::serviceSsig(const QString &requestHeader, const QString &appKey)
{
    record(QStringLiteral("getServiceSsigWithRequestHeader"), {requestHeader}); // the key is not kept
    return SimSigning::querySignature(requestHeader, appKey);
}

// ---------------------------------------------------------------- scripts and events

void SimPeerEngine::scriptResult(const QString &operation, qint32 result, const QVariant &value)
{
    // The call's arguments are ignored, so the same captured answer is given each time. The four
    // shortcuts differ in the type they script, which has to fit what the operation returns.
    script<KVPPCResult>(operation, [result, value](const QVariantList &) { return KVPPCResult{result, value}; });
}

void SimPeerEngine::scriptCode(const QString &operation, qint32 code)
{
    script<qint32>(operation, [code](const QVariantList &) { return code; });
}

void SimPeerEngine::scriptBool(const QString &operation, bool answer)
{
    script<bool>(operation, [answer](const QVariantList &) { return answer; });
}

void SimPeerEngine::scriptText(const QString &operation, const QString &answer)
{
    script<QString>(operation, [answer](const QVariantList &) { return answer; });
}

bool SimPeerEngine::sendEvent(const QString &operation, const QVariantMap &event)
{
    KVPPCEventBlock block;
    {
        // The lock covers only the copy. The event's handler may call back into the engine, and
        // m_mutex is not recursive, so holding it during the call would deadlock.
        QMutexLocker locker(&m_mutex);
        block = m_lastEventBlock.value(operation);
    }
    if (!block)
        return false;
    // Capturing by reference relies on onEventThread() returning only after the block has run.
    onEventThread([&] { block(event); });
    return true;
}

// A call without a block leaves the earlier one in place; a later block replaces it.
void SimPeerEngine::rememberEventBlock(const QString &operation, const KVPPCEventBlock &block)
{
    if (!block)
        return;
    QMutexLocker locker(&m_mutex);
    m_lastEventBlock.insert(operation, block);
}

// Each event is planned on its own, so a cancel can still drop those not yet sent. Without a block
// or events nothing is planned, and beforeLast does not run either.
void SimPeerEngine::plan(const KVPPCEventBlock &block, qint32 taskFlag, QList<QVariantMap> events,
                         std::function<void()> beforeLast)
{
    if (!block || events.isEmpty())
        return;
    {
        QMutexLocker locker(&m_mutex);
        // Stored before the first event is planned, so a cancel that finds events to drop also
        // finds the block to answer on. A flag used again gets the new block.
        m_taskEventBlock.insert(taskFlag, block);
    }
    for (qsizetype i = 0; i < events.size(); ++i) {
        // With three events, those at 0 and 1 go out plain and the one at 2 runs beforeLast first.
        // If that last event is dropped, the change it would have reported is not made.
        std::function<void()> before = i == events.size() - 1 ? beforeLast : std::function<void()>();
        planEvent(taskFlag, [block, event = withFlag(events[i], taskFlag), before = std::move(before)] {
            if (before)
                before();
            block(event);
        });
    }
}

// Hides the base's function of the same name, which tells how many events it dropped. Zero becomes
// an empty block, which cancelTask() reads as nothing left to cancel.
KVPPCEventBlock SimPeerEngine::dropPlannedEvents(qint32 taskFlag)
{
    if (SimTestControl::dropPlannedEvents(taskFlag) == 0)
        return {};
    QMutexLocker locker(&m_mutex);
    return m_taskEventBlock.value(taskFlag);
}

// ---------------------------------------------------------------- session

bool SimPeerEngine::serviceStarted() const
{
    // The session accessors take the lock and hand out copies, so a value read is whole but may be
    // outdated by the time it is used.
    QMutexLocker locker(&m_mutex);
    return m_serviceStarted;
}

QString SimPeerEngine::gatewayIp() const
{
    QMutexLocker locker(&m_mutex);
    return m_gatewayIp;
}

QString SimPeerEngine::deviceIp() const
{
    QMutexLocker locker(&m_mutex);
    return m_deviceIp;
}

quint16 SimPeerEngine::tcpMappingPort() const
{
    QMutexLocker locker(&m_mutex);
    return m_tcpMappingPort;
}

bool SimPeerEngine::supportLongConnect() const
{
    QMutexLocker locker(&m_mutex);
    return m_supportLongConnect;
}

std::optional<qint64> SimPeerEngine::loggedInUserId() const
{
    QMutexLocker locker(&m_mutex);
    return m_loggedInUserId;
}

QString SimPeerEngine::qrModuleUniqueString() const
{
    QMutexLocker locker(&m_mutex);
    return m_qrUniqueString;
}

// A fixed false is not the same as no override: it forces the answer to "down", while
// clearTunnelAnswers() empties the optional and lets the probe decide again.
void SimPeerEngine::setTunnelAnswers(bool answers)
{
    QMutexLocker locker(&m_mutex);
    m_tunnelAnswers = answers;
}

void SimPeerEngine::clearTunnelAnswers()
{
    QMutexLocker locker(&m_mutex);
    m_tunnelAnswers.reset();
}

void SimPeerEngine::setTunnelProbeTimeLimit(int milliseconds)
{
    QMutexLocker locker(&m_mutex);
    // Zero and negative limits become 1 ms.
    m_probeTimeLimitMs = std::max(1, milliseconds);
}

int SimPeerEngine::tunnelProbeTimeLimit() const
{
    QMutexLocker locker(&m_mutex);
    return m_probeTimeLimitMs;
}

qint64 SimPeerEngine::srcToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_srcToken;
}

void SimPeerEngine::setSrcToken(qint64 token)
{
    QMutexLocker locker(&m_mutex);
    m_srcToken = token;
}


// The first space stands for the box; without any space the answer is 0.
qint32 SimPeerEngine::bucketOfBox() const
{
    const QList<SimBoxState::Space> spaces = m_box->spaces();
    return spaces.isEmpty() ? 0 : spaces.first().bucketId;
}

// Gives 0 when nobody is signed in; loggedInUserId() keeps that case apart as an empty optional.
qint32 SimPeerEngine::currentUserId() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<qint32>(m_loggedInUserId.value_or(0));
}

// If a task with flag 7 has two events still waiting, both are dropped and one event with the
// status 3 and taskFlag 7 is planned instead. A task with nothing waiting is refused.
qint32 SimPeerEngine::cancelTask(qint32 taskFlag, const QString &statusKey)
{
    // Only a task whose events have not all gone out yet can still be cancelled.
    const KVPPCEventBlock block = dropPlannedEvents(taskFlag);
    if (!block)
        return kBadArgument;
    // No beforeLast is passed, so the change tied to the dropped final event does not happen.
    plan(block, taskFlag, {{{statusKey, 3}}});
    return 0;
}


// ---------------------------------------------------------------- page cache

void SimPeerEngine::openCacheModule(const QString &path)
{
    QDir().mkpath(path);
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder = path;
    // Pages of an earlier run count as used in the order they were written.
    m_cacheOrder.clear();
    // Sorting by time puts the newest first; reversed, the oldest leads, which is the order
    // m_cacheOrder keeps.
    const QFileInfoList pages = QDir(path).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &page : pages)
        m_cacheOrder.append(page.absoluteFilePath());
    // A folder may hold more pages than the limit: of 515 with a limit of 512, the three oldest
    // are deleted on opening.
    trimCacheLocked();
}

// The files stay on disk for the next opening; until then storing does nothing and loading finds
// nothing.
void SimPeerEngine::closeCacheModule()
{
    QMutexLocker locker(&m_cacheMutex);
    m_cacheFolder.clear();
    m_cacheOrder.clear();
}

void SimPeerEngine::setCachePageLimit(int limit)
{
    QMutexLocker locker(&m_cacheMutex);
    // At least one page is always allowed, and a lowered limit deletes the surplus files at once.
    m_cachePageLimit = std::max(1, limit);
    trimCacheLocked();
}

int SimPeerEngine::cachedPageCount() const
{
    QMutexLocker locker(&m_cacheMutex);
    return static_cast<int>(m_cacheOrder.size());
}

// Moves the page to the most recently used end; a page not yet in the list is simply added. The
// caller holds m_cacheMutex.
void SimPeerEngine::touchCacheLocked(const QString &file)
{
    m_cacheOrder.removeOne(file);
    m_cacheOrder.append(file);
}

// The front of the list is the page unused for longest. The caller must already hold m_cacheMutex,
// which cannot be locked twice by one thread.
void SimPeerEngine::trimCacheLocked()
{
    while (m_cacheOrder.size() > m_cachePageLimit)
        QFile::remove(m_cacheOrder.takeFirst());
}

// Needs an open cache: with an empty folder the path would begin at the root, so callers test
// m_cacheFolder first, under the same lock.
QString SimPeerEngine::pageFile(const QString &key) const
{
    // Keys are arbitrary texts: the file is named by their hash so no key can reach
    // outside the cache folder.
    return m_cacheFolder + u'/'
        + QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex())
        + QStringLiteral(".json");
}

void SimPeerEngine::storeCachePage(const QString &key, const QString &value)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return;
    const QString name = pageFile(key);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write
    // leaves the key's earlier page intact.
    QSaveFile file(name);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(value.toUtf8());
        if (file.commit()) {
            // Only a committed page enters the order, and it is added before trimming so that the
            // new page is the last to be removed.
            touchCacheLocked(name);
            trimCacheLocked();
        }
    }
}

// A page found counts as used, which puts off its removal. A stored empty text comes back as an
// empty string, while a closed cache or an unreadable page gives nullopt.
std::optional<QString> SimPeerEngine::loadCachePage(const QString &key)
{
    QMutexLocker locker(&m_cacheMutex);
    if (m_cacheFolder.isEmpty())
        return std::nullopt;
    const QString name = pageFile(key);
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    touchCacheLocked(name);
    return QString::fromUtf8(file.readAll());
}

} // namespace kv::sim
