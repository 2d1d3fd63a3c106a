// How the simulated engine moves bytes: uploads read through the client's C callbacks (a
// folder walked file by file with the child-information callback), downloads written only
// under the task's local folder (the service's only once the application granted it),
// copies and moves inside the box, and the backup, whose items come from the engine's
// callback properties and are read like uploads.

#include "sim/transfer/SimTransferModule.h"

#include "sim/transfer/SimLocalTarget.h"
#include "sim/transfer/SimTransferFailures.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

constexpr qint64 kChunkBytes = 1024 * 1024;

// The last component of a path, as a path operation gives it ("a/b/" gives "b").
QString lastComponent(const QString &path)
{
    return path.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

QString joinBox(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? QString(folder + name) : QString(folder + u'/' + name);
}

// The names in `folder` no text of this system names (bytes that are not UTF-8): the folder
// walks pass them over unseen, so a folder's transfer would end done without them and without
// a word. Each is failed as an item instead, shown by the nearest text of its name.
QStringList namesNotText(const QString &folder)
{
    QStringList names;
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        return names;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != ".." && QFile::encodeName(QFile::decodeName(name)) != name)
            names.append(QFile::decodeName(name));
    }
    ::closedir(listing);
    names.sort();
    return names;
}

// Why a link met inside a folder that is uploaded is left where it is, found by looking where
// it leads, never by reading anything there: "nowhere" (nothing is at its end), "loop" (it
// leads to itself, round other links, or to a folder that holds it: followed, the walk would
// never end), "outside" (out of the folder uploaded, `root` as its canonical path: nothing the
// user chose to send) or "inside" (to an item of the folder, which goes under its own name).
QString whyLinkLeft(const QString &link, const QString &root)
{
    struct stat status {};
    if (::stat(QFile::encodeName(link).constData(), &status) != 0)
        return errno == ELOOP ? QStringLiteral("loop") : QStringLiteral("nowhere");
    const QString target = QFileInfo(link).canonicalFilePath();
    if (target.isEmpty())
        return QStringLiteral("nowhere");
    const QString holder = QFileInfo(QFileInfo(link).path()).canonicalFilePath();
    if (S_ISDIR(status.st_mode) && (holder == target || holder.startsWith(target + u'/')))
        return QStringLiteral("loop");
    const bool inside = !root.isEmpty() && (target == root || target.startsWith(root.endsWith(u'/') ? root : root + u'/'));
    return inside ? QStringLiteral("inside") : QStringLiteral("outside");
}

// How many links a folder upload left are named in its log line; the row names them all.
constexpr qsizetype kMostLinksLogged = 5;

} // namespace

qint32 SimTransferModule::itemsOutcome(const TaskPtr &task) const
{
    QMutexLocker locker(&m_mutex);
    return task->errList.isEmpty() ? 0 : task->errList.constFirst().toMap().value(QStringLiteral("errCode")).toInt();
}

void SimTransferModule::failItem(const TaskPtr &task, qint32 code, bool isDir, const QString &path)
{
    QMutexLocker locker(&m_mutex);
    // An item that failed is an item the walk is done with, as one that landed is: a folder
    // whose every file fails at once (into a full box) moves on through its items, and is no
    // run that stalled.
    task->movedBytes += Task::kItemMovedBytes;
    task->errList.append(QVariantMap{{QStringLiteral("errCode"), code},
                                     {QStringLiteral("isDir"), isDir ? 1 : 0},
                                     {QStringLiteral("path"), path}});
}

// ---------------------------------------------------------------- uploads

qint32 SimTransferModule::upload(const TaskPtr &task)
{
    const LocalStreams streams = SimTransferLocalSources::streams(task->viaServer);
    if (!streams.open || !streams.read || !streams.close || !streams.childInfo)
        return kStreamOpenFailed;
    const QString localPath = task->info.value(QStringLiteral("srcPath")).toString();
    const QString boxFolder = task->info.value(QStringLiteral("desPath")).toString();
    const bool isDir = task->info.value(QStringLiteral("sourceFileIsDir")).toBool();
    if (localPath.isEmpty() || boxFolder.isEmpty() || (boxFolder != u'/' && !isBoxPath(boxFolder)))
        return kBadArgument;
    {
        // The walk counts everything again; what the box holds is counted as it is passed over.
        QMutexLocker locker(&m_mutex);
        task->heldFloor = task->resume ? task->shownCompleted() : 0;
        task->heldTotal = task->resume ? task->shownTotal() : 0;
        task->completedFiles = 0;
        task->completedBytes = 0;
        task->totalFiles = 0;
        task->totalBytes = 0;
    }

    const QByteArray localBytes = localPath.toUtf8();
    if (!m_localSources.openItem(*task, streams, localBytes))
        return kPermissionRefused;
    const qint32 walked = isDir ? uploadFolder(task, streams, localPath, boxFolder)
                                : uploadFile(task, streams, localPath, boxFolder);
    const qint32 code = isDir && walked == 0 ? itemsOutcome(task) : walked;
    {
        // Cut short before the run learnt what the box holds, the row stays where it was.
        QMutexLocker locker(&m_mutex);
        if (code != 0) {
            task->completedBytes = task->shownCompleted();
            task->totalBytes = task->shownTotal();
        }
        task->heldFloor = task->heldTotal = 0;
    }
    m_localSources.releaseItem(*task, streams, localBytes, code == 0);
    return code;
}

qint32 SimTransferModule::uploadFile(const TaskPtr &task, const LocalStreams &streams, const QString &localPath,
                                     const QString &boxFolder)
{
    const QByteArray localBytes = localPath.toUtf8();
    // What the file is before a byte of it is read: bytes the box keeps of it are taken up
    // later only while it still is, and the file is called sent only when it still is once its
    // last byte was read. A file that changed meanwhile is read and sent once more from its
    // first byte; one that changes again fails with kLocalFileChanged, never lands as a mix of
    // its versions.
    // A file written all the while has no version to send: none of it is read. The client
    // describes the file once it settled: its size then is the size of the version sent, where
    // a file its writer held half way through would be described at its half.
    const auto settledVersion = [&](SimFileVersion &version) {
        version = SimTransferLocalSources::sourceVersion(localPath, task->cancel);
        if (task->cancel || !version.valid() || version.settled)
            return true;
        qWarning("transfer service: %s was still being written after several looks: its upload fails",
                 qUtf8Printable(localPath));
        return false;
    };
    SimFileVersion version;
    if (!settledVersion(version))
        return kLocalFileChanged;
    // What the engine knows of the file comes from the client: its name and size.
    auto info = SimTransferLocalSources::describeFile(streams, localPath);
    if (!info)
        return kChildInfoFailed;
    // The service learns from the box itself, over the road, what the box refuses; the
    // in-process road refuses the same, in the same words.
    const QString boxTarget = joinBox(boxFolder, info->name);
    const qint32 inTheWay = task->viaServer ? 0 : boxInTheWay(boxTarget, false);
    const QString target = task->viaServer || inTheWay != 0 ? QString() : boxFilePath(boxTarget);
    if (!task->viaServer && inTheWay == 0 && target.isNull())
        return kBadArgument;
    {
        QMutexLocker locker(&m_mutex);
        task->totalBytes += info->size;
        task->totalFiles += 1;
        // A file's own upload knows its whole size now; a folder's grows with its walk.
        if (!task->info.value(QStringLiteral("sourceFileIsDir")).toBool())
            task->heldTotal = 0;
    }

    if (task->cancel)
        return kCancelled;
    if (inTheWay != 0) {
        qWarning("transfer service: a %s stands on the box at %s, where the upload of %s must put a file: the "
                 "file is not sent",
                 inTheWay == kFolderInTheWay ? "folder" : "link", qUtf8Printable(boxTarget), qUtf8Printable(localPath));
        return inTheWay;
    }
    // Its folders are made, none through a link that came since.
    if (!task->viaServer) {
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        const int made = m_box->files().openFolder(QFileInfo(boxTarget).path(), true, &way);
        if (made >= 0)
            ::close(made);
        else if (way == SimBoxFiles::Way::Link)
            return kLinkInTheWay;
    }
    if (task->viaServer)
        giveUpAnotherFilesBytes(task, boxTarget);
    const char *openedKey = streams.open(localBytes.constData());
    if (!openedKey)
        return kStreamOpenFailed;
    // The key's text belongs to the client; keep a copy of our own.
    QByteArray key(openedKey);

    qint32 code = 0;
    // A try cut off as it sent its bytes (its file changed as it was read) may leave the box
    // writing them a moment longer: the next try goes again after a pause while it does.
    static constexpr int kHeldPausesMs[] = {50, 100, 250, 500, 1000, 2000};
    std::size_t heldPauses = 0;
    for (int attempt = 0;;) {
        const bool last = attempt > 0;
        code = task->viaServer
                   ? m_uploadRoad.roadUploadFile(task, streams, key, info->size, localPath, version, boxTarget, last)
                   : m_localSources.copyFile(*task, streams, key, info->size, localPath, version, m_box->files(),
                                                     boxTarget, last);
        const bool held = code == kPartialHeld && heldPauses < std::size(kHeldPausesMs);
        if (!held && ((code != kLocalFileChanged && code != kTokenLanded) || last))
            break;
        // Stopped as it was to go again: the stop decides what the run was, not the try it cut
        // short, or a quit would be kept as the box refusing, or the file changing, or held.
        if (task->cancel) {
            code = kCancelled;
            break;
        }
        if (code == kLocalFileChanged) {
            {
                QMutexLocker locker(&m_mutex);
                task->beganAgain = kLocalFileChanged;
            }
            if (task->viaServer)
                serviceChanged(task);
        }
        streams.close(key.constData());
        if (held) {
            const QDeadlineTimer pause(kHeldPausesMs[heldPauses++]);
            while (!pause.hasExpired() && !task->cancel)
                QThread::msleep(10);
        } else {
            ++attempt;
            if (!settledVersion(version))
                return kLocalFileChanged;
        }
        if (task->cancel)
            return kCancelled;
        // The version read now may have another size: the client describes it again, or the
        // try would hold the new version to the old one's size.
        const auto again = SimTransferLocalSources::describeFile(streams, localPath);
        if (!again)
            return kChildInfoFailed;
        {
            QMutexLocker locker(&m_mutex);
            task->totalBytes = task->totalBytes - std::min(task->totalBytes, info->size) + again->size;
        }
        info = again;
        const char *reopened = streams.open(localBytes.constData());
        if (!reopened)
            return kStreamOpenFailed;
        key = QByteArray(reopened);
    }
    streams.close(key.constData());
    // A new token refused as landed too, or bytes the box kept writing, is a box that refuses
    // the upload.
    if (code == kTokenLanded || code == kPartialHeld)
        code = kBoxRefused;
    if (code == 0) {
        {
            QMutexLocker locker(&m_mutex);
            task->completedFiles += 1;
            task->movedBytes += Task::kItemMovedBytes;
            // In place: the box holds nothing more of it under the token, and takes the token
            // for nothing more (the next file of a folder goes under a token of its own).
            if (task->sentFile == boxTarget) {
                task->sentFile.clear();
                task->uploadToken.clear();
                journalChanged();
            }
        }
        if (streams.notify)
            streams.notify(true, localBytes.constData());
    }
    return code;
}

qint32 SimTransferModule::uploadFolder(const TaskPtr &task, const LocalStreams &streams, const QString &localFolder,
                                       const QString &boxFolder)
{
    const QString rootName = lastComponent(localFolder);
    if (rootName.isEmpty() || !QDir::isAbsolutePath(localFolder))
        return kBadArgument;
    struct Pending
    {
        QString local;
        QString box;
        // Why nothing of this folder can go (a file or a link stands on the box where it, or a
        // folder it lies in, must be made), 0 while it can.
        qint32 blocked = 0;
    };
    QList<Pending> pending{{QDir::cleanPath(localFolder), joinBox(boxFolder, rootName)}};
    int seen = 0;
    // Links inside the folder are never followed: one could lead out of it, to what the user did
    // not choose to send, round a loop for ever, or nowhere, and would fail at every Retry. Each
    // is left where it is and the row names it, with why; the rest of the folder goes.
    const QString root = QFileInfo(QDir::cleanPath(localFolder)).canonicalFilePath();
    QVariantList leftLinks;
    const auto sayLinksLeft = qScopeGuard([&] {
        if (leftLinks.isEmpty())
            return;
        QStringList named;
        for (const QVariant &left : std::as_const(leftLinks)) {
            if (named.size() == kMostLinksLogged)
                break;
            named.append(left.toMap().value(QStringLiteral("path")).toString() + QStringLiteral(" (")
                         + left.toMap().value(QStringLiteral("why")).toString() + u')');
        }
        qInfo("transfer service: the upload of %s left %lld links inside it where they are, none followed: %s%s",
              qUtf8Printable(localFolder), static_cast<long long>(leftLinks.size()), qUtf8Printable(named.join(QStringLiteral(", "))),
              leftLinks.size() > named.size() ? ", …" : "");
    });
    // Every file of the folder goes under the task's one token, and the journal names what the
    // box holds under it only for the file sent last: what the box took of a file that failed
    // (a full box, a road cut) is given up before the next file takes the token
    // (giveUpAnotherFilesBytes()), or it would stay on the box, named nowhere.
    while (!pending.isEmpty()) {
        if (task->cancel)
            return kCancelled;
        const Pending folder = pending.takeLast();
        // A folder that went away or became something else while the tree was walked.
        const QFileInfo folderInfo(folder.local);
        if (!folderInfo.isDir() || folderInfo.isSymLink()) {
            failItem(task, kNoSuchFile, true, folder.local);
            continue;
        }
        qint32 blocked = folder.blocked;
        if (blocked == 0) {
            // What stands on the box in the folder's way is the user's and stays: the folder's
            // own items fail for it, each in its words, and the rest of the upload goes on, as
            // it does past any item that cannot go. Both roads refuse the same.
            const qint32 code = task->viaServer ? m_uploadRoad.roadMakeFolder(task, folder.box) : makeBoxFolder(folder.box);
            if (code == kBoxFileInTheWay || code == kLinkInTheWay) {
                blocked = code;
            } else if (code != 0) {
                return code;
            } else if (task->viaServer) {
                QMutexLocker locker(&m_mutex);
                task->movedBytes += Task::kItemMovedBytes;
            }
        }
        const QFileInfoList entries = QDir(folder.local).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        // A folder that cannot be made, holding nothing, fails itself: its failure is then said
        // by no item under it.
        if (blocked != 0 && entries.isEmpty() && namesNotText(folder.local).isEmpty()) {
            failItem(task, blocked, true, folder.local);
            continue;
        }
        for (const QString &name : namesNotText(folder.local)) {
            if (++seen > kMaxWalkEntries)
                return kTreeTooLarge;
            failItem(task, kChildInfoFailed, false, folder.local + u'/' + name);
        }
        for (const QFileInfo &entry : entries) {
            if (++seen > kMaxWalkEntries)
                return kTreeTooLarge;
            if (entry.isSymLink()) {
                const QVariantMap left{{QStringLiteral("path"), entry.filePath()},
                                       {QStringLiteral("why"), whyLinkLeft(entry.filePath(), root)}};
                leftLinks.append(left);
                QMutexLocker locker(&m_mutex);
                task->leftLinks.append(left);
                task->movedBytes += Task::kItemMovedBytes; // an item the walk is done with
                continue;
            }
            if (entry.isDir()) {
                // A folder is walked only as far as the client describes it: one it keeps to
                // itself (its own records lie in the folder the user picked) is left out of
                // the upload, not failed.
                const auto described = SimTransferLocalSources::describeFolder(streams, entry.filePath());
                if (!described)
                    continue;
                if (*described != 0) {
                    failItem(task, *described, true, entry.filePath());
                    continue;
                }
                pending.append({entry.filePath(), joinBox(folder.box, entry.fileName()), blocked});
                continue;
            }
            if (blocked != 0) {
                failItem(task, blocked, false, entry.filePath());
                continue;
            }
            // Everything else is asked about as a file; the client answers what it serves.
            const qint32 code = uploadFile(task, streams, entry.filePath(), folder.box);
            if (code == kCancelled)
                return kCancelled;
            if (code != 0)
                failItem(task, code, false, entry.filePath());
        }
    }
    return 0;
}

qint32 SimTransferModule::boxInTheWay(const QString &boxPath, bool folder) const
{
    const SimBoxFiles::Place place = m_box->files().place(boxPath);
    if (place.linkOnTheWay)
        return kLinkInTheWay;
    if (!place.local) {
        // A name that is a link leading out of the box, or nowhere, in a folder that lies inside.
        const auto within = m_box->files().localPath(QFileInfo(boxPath).path());
        return within && QFileInfo(*within + u'/' + lastComponent(boxPath)).isSymLink() ? kLinkInTheWay : 0;
    }
    const QFileInfo standing(*place.local);
    if (standing.isSymLink())
        return kLinkInTheWay;
    if (folder)
        return standing.exists() && !standing.isDir() ? kBoxFileInTheWay : 0;
    return standing.isDir() ? kFolderInTheWay : 0;
}

qint32 SimTransferModule::makeBoxFolder(const QString &boxPath) const
{
    if (const qint32 code = boxInTheWay(boxPath, true); code != 0) {
        qWarning("transfer service: a %s stands on the box at %s, where the folder upload must make a folder: "
                 "what the folder holds is not sent",
                 code == kBoxFileInTheWay ? "file" : "link", qUtf8Printable(boxPath));
        return code;
    }
    if (boxPath.split(u'/', Qt::SkipEmptyParts).isEmpty())
        return 0; // the box's root
    if (boxFilePath(boxPath).isNull())
        return kBadArgument;
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int made = m_box->files().openFolder(boxPath, true, &way);
    if (made >= 0) {
        ::close(made);
        return 0;
    }
    // Whatever else kept it from being made fails the files put in it, each in its own words.
    return way == SimBoxFiles::Way::Link ? kLinkInTheWay : way == SimBoxFiles::Way::File ? kBoxFileInTheWay : 0;
}

void SimTransferModule::giveUpAnotherFilesBytes(const TaskPtr &task, const QString &boxTarget)
{
    // The task keeps one token, and the journal names what the box holds under it for one
    // file: the one sent last. A file of a folder that failed part-way, or the file a stopped,
    // failed or killed run was sending when a new run walks the folder from its first file, is
    // given up before another file takes the token (written down as owed first), or a renewed
    // token would leave it on the box, named nowhere.
    std::optional<SimBoxPartials::Partial> partial;
    {
        QMutexLocker locker(&m_mutex);
        if (task->sentFile.isEmpty() || task->sentFile == boxTarget)
            return;
        partial = SimBoxPartials::take(*task, m_route);
        if (partial)
            journalChanged();
    }
    if (partial)
        m_boxPartials.drop({*partial}, true);
}

// ---------------------------------------------------------------- downloads

// The service asks the application for access to every local item it writes, as it does for
// every item it reads: a download goes only into a folder the application grants, so a
// process that reaches the service cannot have it write into the user's other folders. The
// folder is given back as a source is: paused while the task may still write into it again,
// closed once it has finished or is deleted.
qint32 SimTransferModule::serviceDownload(const TaskPtr &task)
{
    const QString localFolder = task->info.value(QStringLiteral("desPath")).toString();
    const LocalStreams streams = SimTransferLocalSources::streams(true);
    if (localFolder.isEmpty() || !streams.openPermission)
        return kRefusedTarget;
    const QByteArray folderBytes = localFolder.toUtf8();
    if (!m_localSources.openItem(*task, streams, folderBytes))
        return kRefusedTarget;
    const qint32 code = m_downloadRoad.roadDownload(task);
    m_localSources.releaseItem(*task, streams, folderBytes, code == 0);
    return code;
}

qint32 SimTransferModule::download(const TaskPtr &task, const KVPPCEventBlock &eventBlock)
{
    const QString boxPath = task->info.value(QStringLiteral("srcPath")).toString();
    const QString source = boxFilePath(boxPath);
    const QString localFolder = task->info.value(QStringLiteral("desPath")).toString();
    QString name = task->info.value(QStringLiteral("targetName")).toString();
    if (name.isEmpty())
        name = lastComponent(boxPath);
    // The item is opened as it stands, component by component and through no link, as the box's
    // port opens what it serves. A link at its name or on its way fails the task as the service
    // fails it: one leading out of the box, or nowhere, is a path the service takes no task of
    // (kBadArgument); one leading inside is read by no road, the box's port answering it as
    // nothing there, which fails a file's download as a file gone and a folder's, whose listing
    // the port refuses, as the box refusing.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int opened = m_box->files().openItem(boxPath, &way);
    if (opened < 0 && way == SimBoxFiles::Way::Link) {
        qWarning("transfer service: a link stands on the box at %s or on its way: the download fails",
                 qUtf8Printable(boxPath));
        if (!m_box->files().place(boxPath).local)
            return kBadArgument;
        return task->info.value(QStringLiteral("sourceFileIsDir")).toBool() ? kBoxRefused : kSourceGone;
    }
    struct stat opening {};
    const bool opens = opened >= 0 && ::fstat(opened, &opening) == 0;
    const bool openedFile = opens && S_ISREG(opening.st_mode);
    const bool openedFolder = opens && S_ISDIR(opening.st_mode);
    if (opened >= 0 && !openedFile && !openedFolder)
        ::close(opened);
    if (source.isNull() || name.isEmpty()) {
        if (openedFile || openedFolder)
            ::close(opened);
        return kBadArgument;
    }
    if (openedFile) {
        const auto target = SimLocalTarget::resolve(localFolder, name);
        if (!target) {
            ::close(opened);
            return SimTransferFailures::targetCode(target);
        }
        {
            QMutexLocker locker(&m_mutex);
            task->totalBytes = static_cast<quint64>(opening.st_size);
            task->totalFiles = 1;
        }
        return downloadFile(task, source, *target, eventBlock, opened);
    }
    if (!openedFolder)
        return kNoSuchFile;
    const qint32 code = downloadFolder(task, opened, boxPath, localFolder, name, eventBlock);
    ::close(opened);
    return code;
}

qint32 SimTransferModule::downloadFolder(const TaskPtr &task, int top, const QString &boxPath,
                                         const QString &localFolder, const QString &name,
                                         const KVPPCEventBlock &eventBlock)
{
    // Every file below the folder the task opened, each under the task's local folder. Each
    // folder and file below is opened from that one as it stands, through no link, as the box's
    // port serves a folder: a folder swapped for a link while the walk goes is not listed, and a
    // file that became a link (or stands below one) by the time its turn comes fails as a file
    // gone, nothing read where the link leads.
    struct Found
    {
        QString relative;
        quint64 size = 0;
    };
    QList<Found> found;
    QStringList pending{QString()};
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    while (!pending.isEmpty()) {
        const QString relative = pending.takeLast();
        const int folder = SimBoxFiles::openBelow(top, relative, &way);
        if (folder < 0)
            continue;
        const auto children = SimBoxFiles::children(folder);
        ::close(folder);
        const QList<SimBoxFiles::Child> listed = children.value_or(QList<SimBoxFiles::Child>());
        const auto childOf = [&](const QString &childName) {
            return relative.isEmpty() ? childName : relative + u'/' + childName;
        };
        // Names that are no text cannot be named to the disk again: each fails as an item.
        QStringList notText;
        for (const SimBoxFiles::Child &child : listed) {
            if (QFile::encodeName(QFile::decodeName(child.name)) != child.name)
                notText.append(QFile::decodeName(child.name));
        }
        notText.sort();
        for (const QString &childName : std::as_const(notText))
            failItem(task, kChildInfoFailed, false, boxPath + u'/' + childOf(childName));
        for (const SimBoxFiles::Child &child : listed) {
            if (found.size() + pending.size() >= kMaxWalkEntries)
                return kTreeTooLarge;
            const QString childName = QFile::decodeName(child.name);
            if (QFile::encodeName(childName) != child.name)
                continue;
            if (child.kind == SimBoxFiles::Child::Folder)
                pending.append(childOf(childName));
            else if (child.kind == SimBoxFiles::Child::File)
                found.append({childOf(childName), child.size});
            // the box serves no links, nor anything but files and folders
        }
    }
    if (const auto made = SimLocalTarget::makeFolder(localFolder, name); !made)
        return SimTransferFailures::targetCode(made);
    {
        QMutexLocker locker(&m_mutex);
        task->totalFiles = static_cast<qint32>(found.size());
        for (const Found &file : std::as_const(found))
            task->totalBytes += file.size;
    }
    for (const Found &file : std::as_const(found)) {
        const auto target = SimLocalTarget::resolve(localFolder, name + u'/' + file.relative);
        qint32 code = 0;
        if (!target) {
            code = SimTransferFailures::targetCode(target);
        } else {
            const int opened = SimBoxFiles::openBelow(top, file.relative, &way);
            struct stat status {};
            if (opened >= 0 && (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode))) {
                ::close(opened);
                code = kNoSuchFile;
            } else if (opened < 0) {
                code = way == SimBoxFiles::Way::Link ? kSourceGone : kNoSuchFile;
            } else {
                code = downloadFile(task, boxPath + u'/' + file.relative, *target, eventBlock, opened);
            }
        }
        if (code == kCancelled)
            return code;
        if (code != 0)
            failItem(task, code, false, boxPath + u'/' + file.relative);
    }
    return itemsOutcome(task);
}

qint32 SimTransferModule::downloadFile(const TaskPtr &task, const QString &source, const QString &target,
                                       const KVPPCEventBlock &eventBlock, int opened)
{
    const LocalStreams streams = SimTransferLocalSources::streams(task->viaServer);
    QFile in(source);
    if (opened >= 0 ? !in.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) : !in.open(QIODevice::ReadOnly)) {
        if (opened >= 0)
            ::close(opened);
        return kNoSuchFile;
    }
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return kWriteFailed;
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    for (;;) {
        if (task->cancel) {
            out.cancelWriting();
            return kCancelled;
        }
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0 || (got > 0 && out.write(buffer.constData(), got) != got)) {
            out.cancelWriting();
            return got < 0 ? kNoSuchFile : kWriteFailed;
        }
        if (got == 0)
            break;
        quint64 done = 0;
        quint64 total = 0;
        {
            QMutexLocker locker(&m_mutex);
            task->completedBytes += static_cast<quint64>(got);
            task->carriedBytes += static_cast<quint64>(got);
            done = task->completedBytes;
            total = task->totalBytes;
        }
        if (eventBlock && task->info.contains(QStringLiteral("taskFlag"))) {
            eventBlock({{QStringLiteral("taskFlag"), task->info.value(QStringLiteral("taskFlag"))},
                        {QStringLiteral("status"), 1},
                        {QStringLiteral("total_progress"), total},
                        {QStringLiteral("cur_progress"), done}});
        }
    }
    // The target was checked before; a link put in its place since is not written through.
    if (QFileInfo(target).isSymLink()) {
        out.cancelWriting();
        return kRefusedTarget;
    }
    if (!out.commit())
        return kWriteFailed;
    {
        QMutexLocker locker(&m_mutex);
        task->completedFiles += 1;
    }
    if (streams.notify)
        streams.notify(false, target.toUtf8().constData());
    return 0;
}

// ---------------------------------------------------------------- copies and moves on the box

qint32 SimTransferModule::copyOrMove(const TaskPtr &task)
{
    const qint32 serviceType = task->info.value(QStringLiteral("serviceType"), 3).toInt();
    if (!task->viaServer)
        return 0; // the engine's copy-move module keeps its own books; the box does the work
    const QString boxPath = task->info.value(QStringLiteral("srcPath")).toString();
    const QString desPath = task->info.value(QStringLiteral("desPath")).toString();
    const QString source = boxFilePath(boxPath);
    const QString name = lastComponent(boxPath);
    const QString target = boxFilePath(joinBox(desPath, name));
    // The file is opened as it stands, component by component and through no link, and what is
    // copied, moved and counted is what was opened. A link at its name or on its way is no file
    // of the box, nothing read or moved where it leads: one leading out of the box, or nowhere,
    // is a path the service takes no task of, as a download's is.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int opened = m_box->files().openItem(boxPath, &way);
    const auto closeOpened = qScopeGuard([opened] {
        if (opened >= 0)
            ::close(opened);
    });
    if (opened < 0 && way == SimBoxFiles::Way::Link)
        return m_box->files().place(boxPath).local ? kNoSuchFile : kBadArgument;
    if (source.isNull() || target.isNull() || name.isEmpty())
        return kBadArgument;
    struct stat status {};
    if (opened < 0 || ::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode))
        return kNoSuchFile;
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return kWriteFailed;
    const int made = m_box->files().openFolder(QFileInfo(joinBox(desPath, name)).path(), true, &way);
    if (made < 0)
        return kWriteFailed; // no folder to put it in, or one reached only through a link
    const auto closeMade = qScopeGuard([made] { ::close(made); });
    const QByteArray fileName = QFile::encodeName(name);
    int from = -1;
    const auto closeFrom = qScopeGuard([&from] {
        if (from >= 0)
            ::close(from);
    });
    if (serviceType == 4) {
        // Moved from the folder it was found in, opened through no link, and only while the file
        // opened still stands at its name; never over what stands at the target's.
        from = m_box->files().openFolder(QFileInfo(boxPath).path(), false, &way);
        struct stat standing {};
        if (from < 0 || ::fstatat(from, fileName.constData(), &standing, AT_SYMLINK_NOFOLLOW) != 0
            || standing.st_dev != status.st_dev || standing.st_ino != status.st_ino)
            return kNoSuchFile;
        if (::renameat2(from, fileName.constData(), made, fileName.constData(), RENAME_NOREPLACE) == 0) {
            QMutexLocker locker(&m_mutex);
            task->totalFiles = task->completedFiles = 1;
            task->totalBytes = task->completedBytes = static_cast<quint64>(status.st_size);
            return 0;
        }
        if (errno != EXDEV)
            return kWriteFailed;
        // On another disk: copied, then removed below.
    }
    const int written = ::openat(made, fileName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 status.st_mode & 0777);
    if (written < 0)
        return kWriteFailed;
    QFile in;
    QFile out;
    bool copied = in.open(opened, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)
        && out.open(written, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    if (!out.isOpen())
        ::close(written);
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    while (copied) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = out.write(buffer.constData(), got) == got;
    }
    copied = copied && out.flush();
    out.close();
    if (!copied) {
        ::unlinkat(made, fileName.constData(), 0);
        return kWriteFailed;
    }
    if (from >= 0 && ::unlinkat(from, fileName.constData(), 0) != 0)
        return kWriteFailed;
    QMutexLocker locker(&m_mutex);
    task->totalFiles = task->completedFiles = 1;
    task->totalBytes = task->completedBytes = static_cast<quint64>(status.st_size);
    return 0;
}

// ---------------------------------------------------------------- backup

qint32 SimTransferModule::backup(const TaskPtr &task)
{
    const LocalStreams streams = SimTransferLocalSources::streams(false);
    BackupSources sources;
    {
        QMutexLocker locker(&m_mutex);
        sources = m_backupSources;
    }
    const QVariantList items = sources.items ? sources.items() : QVariantList();
    if (items.isEmpty()) {
        if (sources.noItems)
            sources.noItems();
        return kNoSuchAssets;
    }
    if (!streams.open || !streams.read || !streams.close || !streams.childInfo)
        return kStreamOpenFailed;
    const QString boxFolder = task->info.value(QStringLiteral("desPath")).toString();
    for (const QVariant &item : items) {
        if (task->cancel)
            return kCancelled;
        QString path;
        if (item.typeId() == QMetaType::QVariantMap) {
            const QVariantMap asset = item.toMap();
            if (sources.identify)
                path = sources.identify(asset.value(QStringLiteral("identifier")).toString(),
                                        asset.value(QStringLiteral("name")).toString());
        } else if (item.typeId() == QMetaType::QString) {
            path = item.toString();
        }
        const qint32 code = path.isEmpty() ? kBadArgument : uploadFile(task, streams, path, boxFolder);
        if (code == kCancelled)
            return code;
        if (code != 0)
            failItem(task, code, false, path);
    }
    return itemsOutcome(task);
}

} // namespace kv::sim
