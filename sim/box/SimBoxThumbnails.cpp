#include "sim/box/SimBoxThumbnails.h"

#include "sim/box/SimThumbnailMaker.h"

#include "platform/core/PictureCodec.h"

#include <QFile>

#include <sys/stat.h>

#include <algorithm>

namespace kv::sim {

namespace {

// What the cache tells files apart by: an edit changes the size or the modification time, a
// replacement (a new file renamed over the old one) the inode, and a change within one tick
// of the file system's clock still the change time at the next.
std::optional<QString> identityOf(const QString &localPath)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(localPath).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return QStringLiteral("%1:%2:%3:%4.%5:%6.%7")
        .arg(info.st_dev)
        .arg(info.st_ino)
        .arg(info.st_size)
        .arg(info.st_mtim.tv_sec)
        .arg(info.st_mtim.tv_nsec)
        .arg(info.st_ctim.tv_sec)
        .arg(info.st_ctim.tv_nsec);
}

QString keyOf(const QString &localPath, int maxEdge, const QString &identity)
{
    return QString::number(maxEdge) + u'|' + identity + u'|' + localPath;
}

// What a kept thumbnail costs the cache: its bytes and its key, with a little for the entry.
qsizetype cacheCost(const QString &key, const QByteArray &jpeg)
{
    return jpeg.size() + key.size() * 2 + 64;
}

constexpr qint64 kKiB = 1024;

} // namespace

SimBoxThumbnails::SimBoxThumbnails()
    : m_working(static_cast<int>(kWorkingBytes / kKiB))
{
    m_cache.setMaxCost(kCacheBytes);
    m_pool.setMaxThreadCount(kWorkers);
    m_pool.setObjectName(QStringLiteral("SimBoxThumbnails"));
}

SimBoxThumbnails::~SimBoxThumbnails()
{
    m_pool.clear();
    m_pool.waitForDone();
}

std::optional<SimBoxThumbnails::Job> SimBoxThumbnails::job(const QString &localPath, int maxEdge)
{
    const std::optional<QString> identity = identityOf(localPath);
    if (!identity)
        return std::nullopt;
    return Job{localPath, maxEdge, keyOf(localPath, maxEdge, *identity)};
}

std::optional<QByteArray> SimBoxThumbnails::kept(const Job &job)
{
    QMutexLocker locker(&m_mutex);
    if (const QByteArray *jpeg = m_cache.object(job.key))
        return *jpeg;
    return std::nullopt;
}

void SimBoxThumbnails::make(const Job &job, Done done)
{
    // The kept ones are looked up under the same lock as the ones under way: a caller that
    // found nothing kept may come here only after that making ended, and must then find what
    // it kept rather than nothing under way.
    std::optional<QByteArray> kept;
    {
        QMutexLocker locker(&m_mutex);
        if (const QByteArray *jpeg = m_cache.object(job.key)) {
            kept = *jpeg;
        } else if (auto underWay = m_underWay.find(job.key); underWay != m_underWay.end()) {
            underWay->append(std::move(done));
            return;
        } else {
            m_underWay.insert(job.key, {std::move(done)});
        }
    }
    if (kept)
        done(*kept);
    else
        m_pool.start([this, job] { run(job); });
}

void SimBoxThumbnails::run(const Job &job)
{
    QByteArray jpeg;
    // Without a codec nothing is pictured now, though it may be once one is installed.
    bool keep = PictureCodec::installed() != nullptr;
    QFile file(job.localPath);
    if (keep && file.open(QIODevice::ReadOnly)) {
        // The header first: a picture too large, or no picture, is refused before the rest of
        // the file is read or anything is decoded.
        QByteArray bytes = file.read(SimThumbnailMaker::kHeaderBytes);
        const qint64 size = file.size();
        const qint64 working = SimThumbnailMaker::workingBytes(bytes, size, job.maxEdge);
        if (working > 0) {
            const int units = static_cast<int>(std::min(working, kWorkingBytes) / kKiB) + 1;
            const int held = std::min(units, static_cast<int>(kWorkingBytes / kKiB));
            m_working.acquire(held);
            bytes += file.readAll();
            jpeg = SimThumbnailMaker::thumbnail(bytes, job.maxEdge);
            bytes.clear();
            m_working.release(held);
        }
        // A file that changed while it was read is answered with what was read, but not
        // kept: the next request sees the file as it is then.
        const std::optional<QString> identity = identityOf(job.localPath);
        keep = identity && keyOf(job.localPath, job.maxEdge, *identity) == job.key;
    } else {
        keep = false;
    }

    QList<Done> waiting;
    {
        QMutexLocker locker(&m_mutex);
        if (keep)
            m_cache.insert(job.key, new QByteArray(jpeg), cacheCost(job.key, jpeg));
        waiting = m_underWay.take(job.key);
    }
    for (const Done &done : waiting)
        done(jpeg);
}

} // namespace kv::sim
