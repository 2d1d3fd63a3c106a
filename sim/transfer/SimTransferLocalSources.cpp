#include "sim/transfer/SimTransferLocalSources.h"

#include "sim/common/SimFileStamp.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr qint64 kLocalSourceChunkBytes = 1024 * 1024;

// The last component of a path, as a path operation gives it ("a/b/" gives "b").
QString localSourceName(const QString &path)
{
    return path.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

} // namespace

SimTransferLocalSources::Streams SimTransferLocalSources::streams(bool transferService)
{
    const KVPPCEngine::RegisteredCallbacks callbacks = KVPPCEngine::registeredCallbacks();
    Streams streams;
    if (transferService) {
        streams.open = callbacks.transferOpenStream;
        streams.read = callbacks.transferReadStream;
        streams.close = callbacks.transferCloseStream;
        streams.childInfo = callbacks.transferChildInfo;
        streams.notify = callbacks.transferNotify;
        streams.openPermission = callbacks.openFilePermission;
        streams.pausePermission = callbacks.pauseFilePermission;
        streams.closePermission = callbacks.closeFilePermission;
        streams.pro = true;
    } else {
        streams.open = callbacks.taskOpenStream;
        streams.read = callbacks.taskReadStream;
        streams.close = callbacks.taskCloseStream;
        streams.childInfo = callbacks.taskChildInfo;
        streams.notify = callbacks.taskNotify;
    }
    return streams;
}

SimTransferLocalSources::SimTransferLocalSources(QMutex &taskMutex)
    : m_taskMutex(taskMutex)
{
}

bool SimTransferLocalSources::openItem(SimTransferTask &task, const Streams &streams, const QByteArray &path)
{
    // The engine without a permission hook reads as it always did.
    if (!streams.openPermission)
        return true;
    if (!streams.openPermission(path.constData()))
        return false;
    const QString item = QString::fromUtf8(path);
    QMutexLocker locker(&m_taskMutex);
    if (!task.owedClose.contains(item))
        task.owedClose.append(item);
    return true;
}

void SimTransferLocalSources::releaseItem(SimTransferTask &task, const Streams &streams, const QByteArray &path,
                                          bool finished)
{
    if (!streams.openPermission)
        return;
    if (finished) {
        {
            QMutexLocker locker(&m_taskMutex);
            task.owedClose.removeAll(QString::fromUtf8(path));
        }
        if (streams.closePermission)
            streams.closePermission(path.constData());
    } else if (streams.pausePermission) {
        // Still owed a close: the task may read it again, or be deleted.
        streams.pausePermission(path.constData());
    }
}

void SimTransferLocalSources::closeItems(const QStringList &paths)
{
    const Streams service = streams(true);
    if (!service.closePermission)
        return;
    for (const QString &path : paths)
        service.closePermission(path.toUtf8().constData());
}

std::optional<KVPPCEngine::ChildInfo> SimTransferLocalSources::describeFile(const Streams &streams,
                                                                            const QString &localPath)
{
    const QByteArray localBytes = localPath.toUtf8();
    auto info = KVPPCEngine::takeChildInfo(streams.childInfo(localBytes.constData()));
    if (!info || info->pro != streams.pro || info->name != localSourceName(localPath) || info->name.isEmpty())
        return std::nullopt;
    return info;
}

std::optional<qint32> SimTransferLocalSources::describeFolder(const Streams &streams, const QString &localFolder)
{
    const QByteArray localBytes = localFolder.toUtf8();
    const uint64_t value = streams.childInfo(localBytes.constData());
    // Not described: the client keeps it to itself, unless it went away under the walk,
    // which the walk reports when it comes to it.
    if (value == 0)
        return QFileInfo(localFolder).isDir() ? std::nullopt : std::optional<qint32>(0);
    const auto info = KVPPCEngine::takeChildInfo(value);
    if (!info || info->pro != streams.pro || info->name != localSourceName(localFolder) || info->name.isEmpty())
        return kChildInfoFailed;
    return 0;
}

SimFileVersion SimTransferLocalSources::sourceVersion(const QString &path, const std::atomic<bool> &cancel)
{
    // A version taken within a clock step of its change time could name the next one too, and
    // one a writer holds open may be half of one: the file is looked at again once it had time
    // to settle (a step is two kernel ticks on most file systems, 2 s on those of whole
    // seconds), a few times at most.
    static constexpr int kPausesMs[] = {50, 250, 1000, 2100, 2100};
    SimFileVersion version = SimFileVersion::ofSource(path);
    for (const int pauseMs : kPausesMs) {
        if (!version.valid() || version.settled || cancel)
            break;
        const qint64 stepMs = SimFileStamp::timeStepNanoseconds(version.changed) / 1000000 + 1;
        const QDeadlineTimer pause(std::max<qint64>(pauseMs, std::min<qint64>(stepMs, 2100)));
        while (!pause.hasExpired() && !cancel)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        version = SimFileVersion::ofSource(path);
    }
    return version;
}

qint32 SimTransferLocalSources::copyFile(SimTransferTask &task, const Streams &streams, const QByteArray &key,
                                         quint64 size, const QString &localPath, const SimFileVersion &version,
                                         const SimBoxFiles &box, const QString &boxTarget, bool afresh)
{
    const QString boxFolder = QStringLiteral("/") + boxTarget.section(u'/', 0, -2, QString::SectionSkipEmpty);
    const QByteArray name = QFile::encodeName(localSourceName(boxTarget));
    if (name.isEmpty())
        return kWriteFailed;
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int folder = box.openFolder(boxFolder, true, &way);
    if (folder < 0)
        return way == SimBoxFiles::Way::Link ? kLinkInTheWay : kWriteFailed;
    // A name of its own beside the target's, never one that was there.
    QByteArray written;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        written = ".kv-upload-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::openat(folder, written.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    QFile out;
    if (fd < 0 || !out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(folder, written.constData(), 0);
        }
        ::close(folder);
        return kWriteFailed;
    }
    {
        // Copied within the computer, a file goes from its first byte: nothing of it is held.
        QMutexLocker locker(&m_taskMutex);
        task.heldLearnt(0);
    }
    qint32 code = 0;
    quint64 done = 0;
    QByteArray buffer(kLocalSourceChunkBytes, Qt::Uninitialized);
    for (;;) {
        if (task.cancel) {
            code = kCancelled;
            break;
        }
        const int64_t got = streams.read(key.constData(), buffer.data(), static_cast<uint64_t>(buffer.size()));
        if (got < 0 || got > buffer.size()) {
            code = kStreamReadFailed; // never a finished file from a failed read
            break;
        }
        if (got == 0)
            break;
        if (done + static_cast<quint64>(got) > size) {
            code = kSizeMismatch; // left uncounted
            break;
        }
        done += static_cast<quint64>(got);
        if (out.write(buffer.constData(), got) != got) {
            code = kWriteFailed;
            break;
        }
        QMutexLocker locker(&m_taskMutex);
        task.completedBytes += static_cast<quint64>(got);
        task.carriedBytes += static_cast<quint64>(got);
    }
    if (code == 0 && done != size)
        code = kSizeMismatch; // the file is not what the child information said
    // Unless it changed as it was read: then its other size is another version's.
    if ((code == 0 || code == kSizeMismatch) && version.valid()
        && !SimFileVersion::ofPath(localPath).sameAs(version)) {
        qWarning("transfer service: %s changed while it was read: %s", qUtf8Printable(localPath),
                 afresh ? "the upload fails" : "it is read once more from its first byte");
        QMutexLocker locker(&m_taskMutex);
        task.takeBack(done);
        code = kLocalFileChanged;
    }
    if (code == 0 && (!out.flush() || ::fsync(out.handle()) != 0))
        code = kWriteFailed;
    if (code == 0) {
        // The way was checked before; a link put at a folder on it, or at the name, since is
        // not written through (the file would be saved where the link leads), as the box's port
        // refuses it. The folder is opened again, as it stands now, and the file put in it.
        const int placeIn = box.openFolder(boxFolder, false, &way);
        struct stat standing {};
        if (placeIn < 0)
            code = way == SimBoxFiles::Way::Link ? kLinkInTheWay : kWriteFailed;
        else if (::fstatat(placeIn, name.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(standing.st_mode))
            code = kLinkInTheWay;
        else if (::renameat(folder, written.constData(), placeIn, name.constData()) != 0)
            code = kWriteFailed;
        if (placeIn >= 0)
            ::close(placeIn);
        if (code == kLinkInTheWay) {
            QMutexLocker locker(&m_taskMutex);
            task.takeBack(done);
        }
    }
    out.close();
    if (code != 0)
        ::unlinkat(folder, written.constData(), 0);
    ::close(folder);
    return code;
}

} // namespace kv::sim
