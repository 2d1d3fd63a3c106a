// A download of the transfer service comes from the box only over the road its last "init"
// named, the box's private-protocol port (or a tunnel's tcp port that leads there), as range
// requests written to a part file of the service's own beside the target (a hidden
// ".<name>.<random>.kvpart"). It is taken up again from the byte reached when a run was cut
// short by "deinit", "stop" or a kill, and only while its source is still what those bytes came
// from: a range is asked only of the version of the box's file its part was begun from (the
// strong validator the box gave, sent back as "If-Range"; a box whose file changed answers the
// whole file), and its answer is taken only when it names that very version and the range
// asked, since a road may drop the "If-Range". Otherwise the download begins afresh from byte 0
// and the log says so.
//
// Whatever the checks above let through, the bytes themselves decide: a download is hashed as it
// is written (a part taken up has its head hashed once) and put in place only when its digest is
// the one of the whole file the box's answer carries. A mismatch is logged with both digests and
// the download begins afresh from byte 0 once; a second one fails it (kBoxFileChanged).
//
// A file is put in place only once the journal on disk holds its part (the part's identity and
// proof, and the file it becomes): after a kill the next run then finds the file by its part's
// identity wherever it landed, and lands no second copy beside it, while a file the user put at
// that name is no such file and stays as it is. No file waits for a write of its own: the files
// of a folder land as the journal's batched writes come, while the next ones download, and the
// run waits once, for its last ones; a single file waits for the batch its part joined, its
// place given to the next download meanwhile.

#include "sim/transfer/SimTransferDownloadRoad.h"

#include "sim/common/SimFileDigest.h"
#include "sim/transfer/SimLocalTarget.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kv::sim {

namespace {

// How many answers that stopped short a download's run takes up again before it fails.
constexpr int kMaxDownloadCutShort = 3;
// How long a download waits, before each look again, for a box file written within the box's
// clock step to settle (two kernel ticks on most file systems, 2 s on those of whole seconds):
// past the last, a file written all the while fails the download.
constexpr int kUnsettledPausesMs[] = {50, 250, 1000, 2100, 2100};

// The name a download of `path` takes: its last component.
QString downloadNameOf(const QString &path)
{
    return path.section(u'/', -1, -1, QString::SectionSkipEmpty);
}

// setRecordedPartOpenProbe()'s probe.
QMutex g_openProbeMutex;
std::function<void(const QString &)> g_openProbe;

// Why a part is no longer at its path as it is put in place. One removed with its folder went
// with the folder, whatever stands at its name by now (a folder made again there is another
// folder): the folder's failure, in its words. One that moved away with its folder stays the
// task's, and the folder's state says why.
qint32 partGoneCode(const QString &folder, bool removed)
{
    const qint32 code = SimTransferFailures::folderWriteCode(folder);
    if (code != 0)
        return code;
    return removed ? SimTransferCodes::kFolderNotWritable : SimTransferCodes::kWriteFailed;
}

} // namespace

SimTransferDownloadRoad::SimTransferDownloadRoad(Ties ties)
    : m_ties(std::move(ties))
{
}

qint32 SimTransferDownloadRoad::roadDownload(const SimTransferTaskPtr &task)
{
    const QString boxPath = task->info.value(QStringLiteral("srcPath")).toString();
    const QString localFolder = task->info.value(QStringLiteral("desPath")).toString();
    const QString name = downloadNameOf(boxPath);
    if (name.isEmpty())
        return kBadArgument;
    if (const qint32 code = folderWriteCode(localFolder); code != 0)
        return code;
    // A file that could not be written, or whose place could not be made, under a download
    // folder that is gone or takes no file now failed for the folder: its words say so, and
    // name it, where "could not write" or "outside the chosen folder" would send the user
    // looking elsewhere.
    const auto folderFirst = [&](qint32 code) {
        if (code != kWriteFailed && code != kRefusedTarget)
            return code;
        const qint32 folderCode = folderWriteCode(localFolder);
        return folderCode != 0 ? folderCode : code;
    };
    if (!task->info.value(QStringLiteral("sourceFileIsDir")).toBool()) {
        // The row keeps showing what the last run left until the part proves what it holds: a
        // row pushed meanwhile never goes back behind the pause.
        quint64 shown = 0;
        {
            QMutexLocker locker(m_ties.mutex);
            task->totalFiles = 1;
            task->completedFiles = 0;
            shown = task->completedBytes;
        }
        return folderFirst(roadDownloadFile(task, boxPath, localFolder, name, nullptr, -1, shown));
    }

    // A folder: the box lists its files, each fetched under the task's local folder.
    SimBoxRoad road = m_ties.roadOf(task);
    QByteArray listing;
    const qint32 listed = codeOf(road.exchange("GET", QStringLiteral("/transfer/list"), boxPath, {}, &listing));
    if (listed != 0)
        return listed;
    const QJsonObject listedFiles = QJsonDocument::fromJson(listing).object();
    const QJsonArray files = listedFiles.value(QStringLiteral("files")).toArray();
    const QJsonArray unnamed = listedFiles.value(QStringLiteral("unnamed")).toArray();
    if (files.size() + unnamed.size() > m_ties.maxListedFiles)
        return kTreeTooLarge;
    // The folder its files land in: its own, chosen by its first run.
    QString folderName;
    if (const qint32 code = folderOf(task, localFolder, name, folderName); code != 0)
        return folderFirst(code);
    if (const auto made = SimLocalTarget::makeFolder(localFolder, folderName); !made)
        return folderFirst(targetCode(made));
    // What earlier runs put in place, looked up once per file (this run adds only files it has
    // passed), and the parts they left of files still to come.
    QSet<QString> placedBefore;
    QHash<QString, QString> partsBefore; // file (under the task's folder) → its part, on a run taken up again
    {
        QMutexLocker locker(m_ties.mutex);
        placedBefore = QSet<QString>(task->placed.cbegin(), task->placed.cend());
        for (const QString &part : std::as_const(task->parts))
            if (const auto becomes = task->partFor.constFind(part); task->resume && becomes != task->partFor.cend())
                partsBefore.insert(*becomes, part);
    }
    // The task's amount is counted again in one step: the files in place, and each part at what
    // it holds until its file is reached and the part proves it. A row pushed as the run begins
    // shows where the last one stopped, not 0 climbing back.
    QHash<QString, quint64> begun; // file → the bytes of its part counted so far
    for (const QJsonValue &file : files) {
        const QString relative = folderName + u'/' + file.toObject().value(QStringLiteral("path")).toString();
        if (const auto part = partsBefore.constFind(relative); part != partsBefore.cend() && !placedBefore.contains(relative))
            begun.insert(relative, static_cast<quint64>(std::max<qint64>(0, SimTransferParts::fileSize(*part))));
    }
    {
        QMutexLocker locker(m_ties.mutex);
        task->totalFiles = static_cast<qint32>(files.size());
        task->completedFiles = 0;
        task->completedBytes = 0;
        task->totalBytes = 0;
        for (const QJsonValue &file : files) {
            const quint64 size = static_cast<quint64>(std::max<qint64>(0, file.toObject().value(QStringLiteral("size")).toInteger()));
            task->totalBytes += size;
            if (placedBefore.contains(folderName + u'/' + file.toObject().value(QStringLiteral("path")).toString())) {
                task->completedBytes += size;
                task->completedFiles += 1;
            }
        }
        for (const quint64 held : std::as_const(begun))
            task->completedBytes += held;
    }
    // Files whole in their parts, waiting for the journal to hold them before they land.
    std::vector<WholePart> waiting;
    for (const QJsonValue &file : files) {
        const QString relative = file.toObject().value(QStringLiteral("path")).toString();
        const qint64 listedSize = std::max<qint64>(0, file.toObject().value(QStringLiteral("size")).toInteger());
        if (placedBefore.contains(folderName + u'/' + relative))
            continue; // put in place by an earlier run of the task, and counted above
        // The box's own names are checked like any other peer's.
        const qint32 code = relative.isEmpty() ? kBadArgument
                                               : folderFirst(roadDownloadFile(task, boxPath + u'/' + relative,
                                                                              localFolder, folderName + u'/' + relative, &waiting,
                                                                              listedSize, begun.take(folderName + u'/' + relative)));
        if (code == kCancelled)
            return code;
        if (code != 0)
            m_ties.failItem(task, code, false, boxPath + u'/' + relative);
        if (landWaiting(task, waiting, waiting.size() >= kMostWaitingParts, folderFirst) == kCancelled)
            return kCancelled;
    }
    if (landWaiting(task, waiting, true, folderFirst) == kCancelled)
        return kCancelled;
    // A file an earlier run left a part of that the box no longer lists (it became a link, which
    // the box does not serve, or a folder) is passed over: its part would be named by nothing once
    // the task is done, a leftover in the user's folder for ever.
    QSet<QString> listedRelatives;
    for (const QJsonValue &file : files)
        listedRelatives.insert(folderName + u'/' + file.toObject().value(QStringLiteral("path")).toString());
    if (const QStringList passedOver = m_ties.parts->partsNotFor(task, listedRelatives, QFileInfo(localFolder).canonicalFilePath());
        !passedOver.isEmpty() && m_ties.dropPassedOver)
        m_ties.dropPassedOver(task, passedOver);
    // Files of the folder the box could list by no text of their names (not UTF-8): none of
    // them can be asked for, and each is said so rather than passed over.
    for (const QJsonValue &file : unnamed)
        m_ties.failItem(task, kChildInfoFailed, false, boxPath + u'/' + file.toObject().value(QStringLiteral("path")).toString());
    return m_ties.itemsOutcome(task);
}

qint32 SimTransferDownloadRoad::roadDownloadFile(const SimTransferTaskPtr &task, const QString &boxPath,
                                                 const QString &localFolder, const QString &relative,
                                                 std::vector<WholePart> *waiting, qint64 listedSize,
                                                 quint64 shownBefore)
{
    // A folder of the file's name (a box folder an earlier download landed that is a file on
    // the box now) is left as it is: the file lands beside it under the first free
    // "name(n).ext", as beside a file of the user's.
    const auto target = SimLocalTarget::resolve(localFolder, relative, true);
    if (!target)
        return targetCode(target);
    const bool single = !task->info.value(QStringLiteral("sourceFileIsDir")).toBool();
    // The task's total follows the size of the version the box answered with: a file written
    // again after its folder was listed is counted at the size that lands, so a done row's bar
    // is full. Called with the service's lock held.
    qint64 counted = listedSize;
    const auto countTotal = [&](qint64 total) {
        if (single || counted < 0) {
            task->totalBytes = static_cast<quint64>(total);
            return;
        }
        task->totalBytes = static_cast<quint64>(std::max<qint64>(0, static_cast<qint64>(task->totalBytes) - counted + total));
        counted = total;
    };
    // What the task's amount counts for this file now. Changed only with the service's lock
    // held; set, never taken away and added again, so that no row shows a dip in between.
    quint64 shown = shownBefore;
    const auto show = [&](quint64 amount) {
        task->completedBytes = task->completedBytes - std::min(task->completedBytes, shown) + amount;
        shown = amount;
    };
    bool resume = false;
    quint64 runId = 0;
    {
        QMutexLocker locker(m_ties.mutex);
        resume = task->resume;
        runId = task->runId;
    }
    // Whether this run is still the task's own: one stopped, or let go ("stop", "del", a
    // stall), puts nothing in the user's folder.
    const auto stillCurrent = [&] {
        QMutexLocker locker(m_ties.mutex);
        return !task->cancel && task->runId == runId;
    };
    if (const qint32 code = folderWriteCode(QFileInfo(*target).path()); code != 0)
        return code;

    // The service writes only into a part file it made itself: the one this task recorded,
    // while it is still that very file (identity and proof), else a new one no one else has.
    QFile out;
    QString part;
    QString made;      // the part's record: its identity and proof
    QString validator; // the version of the box's file the part's bytes come from
    qint64 offset = 0;
    if (const auto recorded = m_ties.parts->recordedPart(task, relative, *target)) {
        const auto &[path, record] = *recorded;
        std::function<void(const QString &)> probe;
        {
            QMutexLocker locker(&g_openProbeMutex);
            probe = g_openProbe;
        }
        if (probe)
            probe(path);
        const int fd = SimTransferParts::openPart(path);
        const int error = errno;
        if (fd >= 0 && !record.isEmpty() && SimTransferParts::isRecordedPart(fd, record)
            && out.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            part = path;
            made = record;
            offset = resume ? out.size() : 0;
            QMutexLocker locker(m_ties.mutex);
            validator = task->partSources.value(path);
        } else {
            if (fd >= 0 && !out.isOpen())
                ::close(fd);
            else if (fd < 0 && !record.isEmpty() && !SimTransferParts::partIdentityNow(path, record).isEmpty())
                return writeFailureCode(QFile(), error); // still ours, yet it cannot be opened
            // Its folder gone since it was looked at (renamed away, on a disk not mounted now):
            // the part may come back with it, and stays the task's, as one not at its path
            // while it is written does.
            if (fd < 0 && error == ENOENT && !QFileInfo(QFileInfo(path).path()).isDir())
                return partGoneCode(QFileInfo(path).path(), true);
            // Replaced since, or gone: whatever is there now is left as it is.
            m_ties.parts->forgetPart(task, path);
        }
    }
    if (part.isEmpty()) {
        const int fd = m_ties.parts->makePart(*target, localFolder, part, made);
        if (fd < 0 || !out.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            const int error = errno;
            if (fd >= 0) {
                // Removed in its folder while it is still the file just made: a folder swapped
                // for another meanwhile keeps the file of that name it holds.
                SimTransferParts::removeHeldPart(part, fd);
                ::close(fd);
            }
            return writeFailureCode(QFile(), error);
        }
    }
    m_ties.parts->notePart(task, part, made, relative);
    if (offset > 0 && !SimBoxRoad::isRangeValidator(validator.toUtf8())) {
        // A part of an older run, which kept no validator, or one whose validator cannot be
        // sent back as it was given (a weak one, or one a damaged journal or box broke across
        // lines): nothing shows its bytes are of the file on the box now, and a range asked
        // without it could be of any version.
        qInfo("transfer service: what %s was on the box when the part %s was begun %s: the download begins "
              "afresh from byte 0",
              qUtf8Printable(boxPath), qUtf8Printable(part),
              validator.isEmpty() ? "is not known" : "cannot be asked of the box again");
        offset = 0;
    }
    // Where the part is proved by its first bytes, their digest follows them to the journal.
    const auto keepProof = [&] {
        if (!out.isOpen())
            return;
        if (const QString now = SimTransferParts::partRecordNow(out.handle(), made); now != made) {
            made = now;
            m_ties.parts->notePart(task, part, made, relative);
        }
    };
    // Takes away the part this run made, while it still holds it open: no other file can have
    // its inode meanwhile. A part still linked somewhere after that (it went along with its
    // folder, renamed away before it was looked at, or its folder refused the removal) stays
    // the task's: a later run finds it where it was once the folder is back, and a deletion
    // removes it then or owes it to the next "init".
    const auto dropPart = [&] {
        if (out.isOpen()) {
            SimTransferParts::removeHeldPart(part, out.handle());
            if (!SimTransferParts::isRemoved(out.handle())) {
                keepProof();
                out.close();
                return;
            }
        }
        out.close();
        m_ties.parts->forgetPart(task, part);
    };
    // A part left behind is one a later run can prove; an empty one that nothing would prove
    // (no birth time, no mark) goes now, while it is surely the service's.
    auto leaveProvable = qScopeGuard([&] {
        if (!out.isOpen())
            return;
        keepProof();
        if (out.size() == 0 && !SimTransferParts::isRecordedPart(out.handle(), made))
            dropPart();
    });
    // The digest of the bytes the part holds, as they are written: the file is put in place
    // only when it is the box's digest of its file.
    SimFileDigest digest;
    // The box sent its file whole, from byte 0: it is no longer the version the part was begun
    // from, and the part's bytes are worth nothing.
    const auto beginAfresh = [&] {
        qInfo("transfer service: %s changed on the box since the part %s was begun: the download begins afresh "
              "from byte 0 (%lld bytes of the part dropped)",
              qUtf8Printable(boxPath), qUtf8Printable(part), static_cast<long long>(offset));
        digest.reset();
        if (!out.resize(0) || !out.seek(0))
            return false;
        QMutexLocker locker(m_ties.mutex);
        show(0);
        if (offset > 0)
            task->beganAgain = kBoxFileChanged;
        offset = 0;
        return true;
    };
    SimBoxRoad road = m_ties.roadOf(task);
    qint64 boxSize = -1; // the size of the box's file, as its answer gave it
    bool provedAgain = false; // begun afresh once already: the digests differed, or the file changed
    // The box's answers that stopped short in this run: taken up again from the byte reached,
    // a few times, since a box whose file shrank under its answer (truncated to be written
    // again) can say so no other way.
    int cutShort = 0;
    bool changedAgain = false; // the file changed under an answer a second time
    // Answers of a version of the box's file that was not settled, looked at again.
    size_t unsettledLooks = 0;
    for (int attempt = 0;; ++attempt) {
        if (!out.resize(offset) || !out.seek(offset))
            return writeFailureCode(out, errno);
        // A part taken up has its head hashed once; the rest is hashed as it comes.
        if (digest.length() != offset) {
            digest.reset();
            if (!digest.updateFrom(out.handle(), 0, offset)) {
                qInfo("transfer service: the part %s of %s cannot be read back: the download begins afresh from "
                      "byte 0",
                      qUtf8Printable(part), qUtf8Printable(boxPath));
                digest.reset();
                offset = 0;
                continue;
            }
        }
        {
            QMutexLocker locker(m_ties.mutex);
            show(static_cast<quint64>(offset));
        }
        qint64 total = 0;
        qint64 inPart = offset;
        bool written = true;
        qint32 writeCode = 0;
        bool roomChecked = false;
        bool unsettled = false;
        SimBoxRoad::Answered answered;
        const SimBoxRoad::Outcome outcome =
            road.download(boxPath, offset, validator.toUtf8(), &answered, [&](const QByteArray &piece) {
                if (!roomChecked) {
                    roomChecked = true;
                    // A version the box did not hold settled is none of it written (below).
                    if (!SimBoxRoad::isRangeValidator(answered.validator)) {
                        unsettled = true;
                        written = false;
                        return false;
                    }
                    total = answered.total;
                    if (answered.from != offset && cutShort > 0) {
                        // The answer that stopped short was of a version the box no longer has.
                        if (provedAgain) {
                            changedAgain = true;
                            written = false;
                            return false;
                        }
                        provedAgain = true;
                    }
                    if (answered.from != offset) {
                        if (!beginAfresh()) {
                            writeCode = writeFailureCode(out, errno);
                            written = false;
                            return false;
                        }
                        inPart = 0;
                    }
                    // The part grows to the size of this version: the task's total follows it
                    // before the journal is told of the version below, so the write that takes up
                    // the one takes up the other.
                    bool outgrowsJournal = false;
                    {
                        QMutexLocker locker(m_ties.mutex);
                        outgrowsJournal = static_cast<quint64>(total) > task->partsJournalTotal();
                        countTotal(total);
                    }
                    // What follows is of this version of the file, which a later run asks for.
                    validator = QString::fromLatin1(answered.validator);
                    m_ties.parts->notePartSource(task, part, validator);
                    // The box has the file: the name it lands as is chosen now, so the row
                    // names it while it comes.
                    if (single)
                        m_ties.parts->chooseLanding(task, *target);
                    // A part larger than the total its journal entry gives is not shown to be
                    // the service's after a kill, and stays in the user's folder for good: an
                    // answer of more than that total (a single file whose size was not known as
                    // it was added, its part written down under a total of 0, or one written
                    // again larger on the box since) waits for the journal's file to hold the
                    // new total before its first byte is written.
                    if (outgrowsJournal && m_ties.journalMarked && m_ties.journalWaitFor)
                        m_ties.journalWaitFor(m_ties.journalMarked(), true);
                    // What is still to come must fit on the disk before a byte of it is written.
                    if ((writeCode = roomFor(m_ties.freeSpaceProbe(), QFileInfo(part).path(), total - offset)) != 0) {
                        written = false;
                        return false;
                    }
                }
                if (out.write(piece) != piece.size()) {
                    writeCode = writeFailureCode(out, errno);
                    written = false;
                    return false;
                }
                digest.update(piece);
                if (inPart < SimTransferParts::kPartProofBytes && inPart + piece.size() >= SimTransferParts::kPartProofBytes)
                    keepProof();
                inPart += piece.size();
                {
                    QMutexLocker locker(m_ties.mutex);
                    task->completedBytes += static_cast<quint64>(piece.size());
                    shown += static_cast<quint64>(piece.size());
                    task->carriedBytes += static_cast<quint64>(piece.size());
                    task->movedBytes += static_cast<quint64>(piece.size());
                    countTotal(total);
                }
                m_ties.serviceChanged(task);
                return true;
            });
        // Sent whole and empty, no piece came to look at its version.
        if (outcome == SimBoxRoad::Outcome::Done && !roomChecked && !SimBoxRoad::isRangeValidator(answered.validator))
            unsettled = true;
        // An answer that broke off before its first byte, its head read: a box whose file shrank
        // as it began to send (truncated to be written again) says so no other way. Of a version
        // not settled it is looked at again once the file had time to settle; of a settled one,
        // asked again like an answer cut short later.
        const bool cutBeforeFirstByte =
            outcome == SimBoxRoad::Outcome::Broken && !roomChecked && written && answered.total > 0;
        if (cutBeforeFirstByte && !SimBoxRoad::isRangeValidator(answered.validator))
            unsettled = true;
        if (unsettled) {
            // The box's file was written within its clock step: the bytes of such a version may
            // be a file caught between its truncation and its writing (empty, or its head
            // alone), and its digest is of those very bytes, so nothing would tell them from the
            // whole file. It is asked again once it had time to settle, a few times, and a file
            // written all the while fails the download. The part's bytes stay counted meanwhile.
            if (unsettledLooks >= std::size(kUnsettledPausesMs)) {
                qWarning("transfer service: %s was still being written on the box after %zu looks: the download fails",
                         qUtf8Printable(boxPath), unsettledLooks + 1);
                dropPart();
                return kBoxFileChanged;
            }
            if (unsettledLooks == 0)
                qInfo("transfer service: %s was written on the box a moment ago: its download waits for it to settle",
                      qUtf8Printable(boxPath));
            const QDeadlineTimer pause(kUnsettledPausesMs[unsettledLooks++]);
            while (!pause.hasExpired() && !task->cancel)
                QThread::msleep(10);
            if (task->cancel)
                return kCancelled;
            continue;
        }
        if (outcome == SimBoxRoad::Outcome::Mismatched && offset > 0) {
            // The box answered a range of another version of its file than the part's (a road
            // that dropped "If-Range"), or another range than asked: none of it was written.
            qInfo("transfer service: the box's answer for %s is not the range asked of the version the part %s "
                  "was begun from: the part is dropped and the download begins afresh from byte 0 (%lld bytes "
                  "dropped)",
                  qUtf8Printable(boxPath), qUtf8Printable(part), static_cast<long long>(offset));
            {
                QMutexLocker locker(m_ties.mutex);
                show(0);
                task->beganAgain = kBoxFileChanged;
            }
            offset = 0;
            validator.clear();
            m_ties.parts->notePartSource(task, part, validator);
            continue;
        }
        const bool stale = outcome == SimBoxRoad::Outcome::Refused && road.status() == 416;
        if (stale && offset > 0 && attempt == 0) {
            // The file on the box is shorter than the part: start it afresh.
            QMutexLocker locker(m_ties.mutex);
            show(0);
            offset = 0;
            continue;
        }
        if (changedAgain) {
            qWarning("transfer service: %s changed on the box again while it was sent: the download fails",
                     qUtf8Printable(boxPath));
            dropPart();
            return kBoxFileChanged;
        }
        if (outcome == SimBoxRoad::Outcome::Broken && (roomChecked || cutBeforeFirstByte) && written
            && cutShort < kMaxDownloadCutShort && !task->cancel) {
            // The answer stopped short: the road broke, or the box's file shrank under it. Asked
            // again from the byte reached, of the version the part's bytes are of, the box says
            // which: the rest of that version, or the file as it is now, whole.
            ++cutShort;
            qInfo("transfer service: the box's answer for %s stopped short at byte %lld of %lld: it is asked again "
                  "from there",
                  qUtf8Printable(boxPath), static_cast<long long>(out.size()), static_cast<long long>(total));
            offset = out.size(); // counted already: the next attempt goes on from it
            continue;
        }
        if (!written) {
            if (offset == 0 && out.size() == 0)
                dropPart(); // nothing worth keeping was written
            return writeCode != 0 ? writeCode : kWriteFailed;
        }
        if (outcome == SimBoxRoad::Outcome::Refused) {
            dropPart(); // nothing to take up again
            // The file is no longer there, or no longer what the task began with.
            if (road.status() == 404 || road.status() == 416)
                return kSourceGone;
        }
        if (outcome != SimBoxRoad::Outcome::Done)
            return codeOf(outcome);
        // Sent whole and empty, no piece came to drop the part's bytes as they would have.
        if (answered.from != offset && !beginAfresh())
            return writeFailureCode(out, errno);
        {
            QMutexLocker locker(m_ties.mutex);
            countTotal(answered.total); // a part already whole got no piece
        }
        boxSize = answered.total;
        if (out.size() != boxSize)
            break; // not the file the answer described: said below
        const QByteArray theirs = SimFileDigest::fromField(answered.digest);
        if (theirs.isEmpty()) {
            // An answer that proves nothing (no digest, or one that cannot be read) is no answer;
            // the part, whole yet unproved, is dropped, so that a retry begins clean.
            qWarning("transfer service: the box's answer for %s carried no digest of its file that can be read: the "
                     "part %s is not put in place, and is dropped",
                     qUtf8Printable(boxPath), qUtf8Printable(part));
            dropPart();
            return kBoxUnproved;
        }
        if (digest.result() == theirs)
            break;
        // The bytes written are not the box's file: it changed while it was sent, or the
        // bytes were damaged on the way. Once more from byte 0, then the task fails.
        qWarning("transfer service: the part %s of %s has the digest %s where the box's file has %s: %s",
                 qUtf8Printable(part), qUtf8Printable(boxPath), digest.result().toHex().constData(),
                 theirs.toHex().constData(),
                 provedAgain ? "the download fails" : "the download begins afresh from byte 0");
        if (provedAgain) {
            dropPart();
            return kBoxFileChanged;
        }
        provedAgain = true;
        {
            QMutexLocker locker(m_ties.mutex);
            show(0);
            task->beganAgain = kBoxFileChanged;
        }
        m_ties.serviceChanged(task);
        digest.reset();
        offset = 0;
        validator.clear();
        m_ties.parts->notePartSource(task, part, validator);
        if (!out.resize(0) || !out.seek(0))
            return writeFailureCode(out, errno);
    }
    if (!stillCurrent())
        return kCancelled; // stopped, or let go, as its last bytes came: it lands when taken up again
    // Only the file the box's answer described is put in place.
    if (out.size() != boxSize) {
        qWarning("transfer service: the part %s of %s holds %lld bytes where the box's file has %lld: it is not "
                 "put in place",
                 qUtf8Printable(part), qUtf8Printable(boxPath), static_cast<long long>(out.size()),
                 static_cast<long long>(boxSize));
        dropPart();
        return kSizeMismatch;
    }
    // Only the file this run wrote is put in place, looked at while the run still holds it.
    const QFileInfo targetInfo(*target);
    if (SimTransferParts::fileIdentity(part) != SimTransferParts::openFileIdentity(out.handle())) {
        // Not at its path: its folder was removed, or renamed away (the name may hold another
        // file by now). A part removed with its folder is gone; one that went along with its
        // folder stays the task's, so the task finds it where it was once the folder is back,
        // and its deletion removes it then.
        return letGoOfAPartNotThere(task, out, part, targetInfo.path());
    }
    // What proves the part after a kill that comes once it is in place (no longer by its mark,
    // which goes as it lands): the digest of its head, whole.
    keepProof();
    WholePart whole;
    whole.file = std::make_unique<QFile>();
    const int held = ::fcntl(out.handle(), F_DUPFD_CLOEXEC, 0);
    if (held < 0 || !whole.file->open(held, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        const int error = errno;
        if (held >= 0)
            ::close(held);
        return writeFailureCode(QFile(), error);
    }
    out.close();
    whole.part = part;
    whole.target = *target;
    whole.relative = relative;
    whole.boxPath = boxPath;
    whole.single = single;
    whole.runId = runId;
    // Marked by the part's last record (keepProof() above) or earlier: the write that holds
    // this count holds the part as it lands.
    whole.noted = m_ties.journalMarked ? m_ties.journalMarked() : 0;
    if (waiting) {
        waiting->push_back(std::move(whole));
        return 0;
    }
    // A single file waits for the journal's write that holds its part, with the batch of
    // changes that write gathers anyway: a queue of many small downloads lands many files to a
    // write, where a write hurried for each would take the whole list's snapshot each time.
    // Its bytes are all here: its place goes to the next download meanwhile.
    if (m_ties.giveBackTurn)
        m_ties.giveBackTurn(task, runId);
    if (m_ties.journalWaitFor)
        m_ties.journalWaitFor(whole.noted, false);
    return putWholeInPlace(task, whole);
}

qint32 SimTransferDownloadRoad::folderOf(const SimTransferTaskPtr &task, const QString &localFolder, const QString &name,
                                         QString &folderName)
{
    bool choose = false;
    {
        QMutexLocker locker(m_ties.mutex);
        // Chosen by an earlier run: its own folder, joined wherever it stands. A task an older
        // journal holds lands in the folder of its name, as it always did.
        folderName = task->landedName.isEmpty() ? name : task->landedName;
        choose = task->choosesFolder && task->landedName.isEmpty();
    }
    // A name no folder may have is refused as the folder is made.
    if (!SimTransferParts::isLandingName(name))
        return 0;
    if (!choose)
        return 0;
    // The first free "name(n)" beside what stands in the folder, no other download's choice:
    // a folder of the user's (or a file) of its name is never joined. The journal holds the
    // name before the folder is made, so that after a kill the task finds its own folder and
    // chooses no other beside it; made exclusively, and a name something else took meanwhile
    // is passed over.
    for (int tries = 0; tries < kMostFolderChoices; ++tries) {
        m_ties.parts->chooseLanding(task, localFolder + u'/' + name, true);
        {
            QMutexLocker locker(m_ties.mutex);
            folderName = task->landedName;
        }
        if (folderName.isEmpty())
            return kRefusedTarget; // no free name left
        if (m_ties.journalMarked && m_ties.journalWaitFor)
            m_ties.journalWaitFor(m_ties.journalMarked(), true);
        if (::mkdir(QFile::encodeName(localFolder + u'/' + folderName).constData(), 0777) == 0 || errno != EEXIST)
            return 0; // made, or the folder takes none: said as the folder is made below
    }
    return kRefusedTarget;
}

qint32 SimTransferDownloadRoad::landWaiting(const SimTransferTaskPtr &task, std::vector<WholePart> &waiting,
                                            bool wait, const std::function<qint32(qint32)> &folderFirst)
{
    if (waiting.empty())
        return 0;
    // A folder of many small files waits for no write of its own: each lands after the batch
    // that held its part, while the next ones come; only the last ones wait, once.
    // Once waited for, every one lands: the journal holds them, or will write nothing more.
    if (wait && m_ties.journalWaitFor)
        m_ties.journalWaitFor(waiting.back().noted, true);
    // Marked in the order they came: those the journal holds are the first ones.
    size_t held = wait ? waiting.size() : 0;
    while (held < waiting.size() && (!m_ties.journalHolds || m_ties.journalHolds(waiting[held].noted)))
        ++held;
    qint32 outcome = 0;
    size_t done = 0;
    for (; done < held; ++done) {
        WholePart &whole = waiting[done];
        const qint32 code = folderFirst(putWholeInPlace(task, whole));
        if (code == kCancelled) {
            outcome = kCancelled; // the rest stay the task's parts, as they are
            break;
        }
        if (code != 0)
            m_ties.failItem(task, code, false, whole.boxPath);
    }
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(done));
    return outcome;
}

void SimTransferDownloadRoad::setRecordedPartOpenProbe(std::function<void(const QString &part)> probe)
{
    QMutexLocker locker(&g_openProbeMutex);
    g_openProbe = std::move(probe);
}

qint32 SimTransferDownloadRoad::letGoOfAPartNotThere(const SimTransferTaskPtr &task, QFile &out, const QString &part,
                                                     const QString &folder)
{
    const bool removed = SimTransferParts::isRemoved(out.handle());
    if (removed)
        m_ties.parts->forgetPart(task, part);
    out.close();
    return partGoneCode(folder, removed);
}

qint32 SimTransferDownloadRoad::putWholeInPlace(const SimTransferTaskPtr &task, WholePart &whole)
{
    // Whether the run is still the task's own: one stopped, or let go, puts nothing in the
    // user's folder.
    const auto stillCurrent = [&] {
        QMutexLocker locker(m_ties.mutex);
        return !task->cancel && task->runId == whole.runId;
    };
    if (!stillCurrent())
        return kCancelled; // whole, it lands when taken up again
    QFile &out = *whole.file;
    const QString &part = whole.part;
    const QFileInfo targetInfo(whole.target);
    // A file already there is never replaced: the download takes the first free
    // "name(n).ext" beside it (for a single file the one its row names, while it is still
    // free), the part moved there in one step that replaces nothing.
    QString chosen;
    if (whole.single) {
        QMutexLocker locker(m_ties.mutex);
        chosen = task->landedName;
    }
    const SimTransferParts::Landing landing =
        SimTransferParts::putInPlace(out.handle(), part, targetInfo.fileName(), chosen, stillCurrent);
    using Outcome = SimTransferParts::Landing::Outcome;
    switch (landing.outcome) {
    case Outcome::Placed:
        break;
    case Outcome::NotThere:
        // Not in the folder at its path any more (that folder removed, renamed away or swapped
        // for another while it waited), as above.
        return letGoOfAPartNotThere(task, out, part, targetInfo.path());
    case Outcome::Failed: {
        // Its folder removed as it was put in place: the part went with it.
        if (SimTransferParts::isRemoved(out.handle()))
            return letGoOfAPartNotThere(task, out, part, targetInfo.path());
        const qint32 code = folderWriteCode(targetInfo.path());
        return code != 0 ? code : kRefusedTarget;
    }
    case Outcome::LetGo:
        return kCancelled; // it goes back to being the part, and lands when taken up again
    }
    const QString placed = landing.path;
    SimTransferParts::unmarkPart(out.handle());
    out.close();
    // The file is noted as placed before its part is forgotten: the journal's next write of
    // the task, which forgetting the part asks for, must carry both, or a kill after it would
    // leave a journal naming neither, and the next run would land the file again beside itself.
    {
        QMutexLocker locker(m_ties.mutex);
        task->completedFiles += 1;
        task->movedBytes += SimTransferTask::kItemMovedBytes; // an empty file is work done too
        task->placed.append(whole.relative);
        if (whole.single) {
            task->landedName = QFileInfo(placed).fileName();
            m_ties.parts->landingNoted(task);
        }
    }
    m_ties.parts->forgetPart(task, part);
    m_ties.landed(placed);
    return 0;
}

} // namespace kv::sim
