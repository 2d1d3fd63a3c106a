// An upload of the transfer service goes to the box only over the road its last "init" named,
// the box's private-protocol port (or a tunnel's tcp port that leads there), as a streamed
// body the box keeps apart until the last byte. It is taken up again from the byte reached
// when a run was cut short by "deinit", "stop" or a kill, and only while its source is still
// what those bytes came from: the local file has the size, modification and change times (to
// the nanosecond) and inode it had when the box's bytes began, and those times were already a
// clock step old then. Otherwise the upload begins afresh from byte 0 and the log says so.
//
// Whatever the checks above let through, the bytes themselves decide: an upload is hashed as it
// is read and its last request carries the digest, which the box compares with its own of what
// it received before it puts the file in place. A mismatch is logged with both digests and the
// upload begins afresh from byte 0 once; a second one fails it (kLocalFileChanged). An upload's
// bytes wait on the box under a token the box gave for it and the service keeps in the journal:
// the box gives what it holds only to that token, so two uploads to one name never add to each
// other's bytes, and takes it for nothing once the upload is in place or dropped.

#include "sim/transfer/SimTransferUploadRoad.h"

#include "sim/box/SimBoxTransferConnection.h"
#include "sim/transfer/SimTransferJournal.h"
#include "sim/common/SimFileDigest.h"

#include <QHash>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace kv::sim {

namespace {

// How much of what the box already holds is read and passed over at a time.
constexpr qint64 kUploadSkipChunkBytes = 256 * 1024;

// With the mutex held, once the journal was marked for it: what the box holds of the task's
// upload, under its token and at its file, is the journal's to name from its next write on.
void notedPartial(const SimTransferTask &task)
{
    if (!task.uploadToken.isEmpty() && !task.sentFile.isEmpty())
        SimTransferJournal::noted(QStringLiteral("partial:") + task.uploadToken + u'\n' + task.sentFile);
}

} // namespace

SimTransferUploadRoad::SimTransferUploadRoad(Ties ties)
    : m_ties(std::move(ties))
{
}

qint32 SimTransferUploadRoad::roadMakeFolder(const SimTransferTaskPtr &task, const QString &boxFolder)
{
    SimBoxRoad road = m_ties.roadOf(task);
    QByteArray refusal;
    const SimBoxRoad::Outcome made = road.exchange("PUT", QStringLiteral("/transfer/folder"), boxFolder, {}, &refusal);
    // The box's file, or link, is the user's to move: never replaced by the folder, nor made
    // through, nor asked again.
    if (made == SimBoxRoad::Outcome::Refused && road.status() == 409) {
        const QByteArray said = refusal.trimmed();
        const bool file = said == SimBoxTransferConnection::kFileAtPath;
        if (file || said == SimBoxTransferConnection::kLinkAtPath) {
            qWarning("transfer service: a %s stands on the box at %s, where the folder upload must make a folder: "
                     "what the folder holds is not sent",
                     file ? "file" : "link", qUtf8Printable(boxFolder));
            return file ? kBoxFileInTheWay : kLinkInTheWay;
        }
    }
    return codeOf(made);
}

qint32 SimTransferUploadRoad::roadUploadFile(const SimTransferTaskPtr &task, const SimTransferLocalStreams &streams,
                                             const QByteArray &key, quint64 size, const QString &localPath,
                                             const SimFileVersion &version, const QString &boxTarget, bool afresh)
{
    SimBoxRoad road = m_ties.roadOf(task);
    const qint64 total = static_cast<qint64>(size);
    // Empty when the version is not settled: nothing could show a later run the same file.
    const QString stamp = version.stamp();
    qint64 offset = 0;
    bool resume = false;
    QString sentFile;
    QString sentSource;
    QString token;
    // The token was had before this try: an earlier one may have spent it.
    bool tokenOfEarlierTry = false;
    SimBoxRoad::Outcome given = SimBoxRoad::Outcome::Done;
    // The box gives no token for a name that is a link leading out of it.
    bool linkAtTarget = false;
    // Takes the upload's token, a new one when `renew`: the box gives it, and the service keeps
    // it as it is. False when the box gave none (why in `given`).
    const auto takeToken = [&](bool renew) {
        // The box keeps what it holds of an upload under the upload's token, and gives it to no
        // other: two uploads to one name never add to each other's bytes.
        {
            QMutexLocker locker(m_ties.mutex);
            // The box takes a token for the one path it was first sent to: a file of a folder
            // after one left unfinished goes under a token of its own, without asking.
            if (renew || (!task->sentFile.isEmpty() && task->sentFile != boxTarget))
                task->uploadToken.clear();
            resume = task->resume && !afresh && !task->uploadToken.isEmpty();
            token = task->uploadToken;
            sentFile = task->sentFile;
            sentSource = task->sentSource;
        }
        tokenOfEarlierTry = !token.isEmpty();
        if (tokenOfEarlierTry)
            return true;
        QByteArray answered;
        given = road.exchange("POST", QStringLiteral("/transfer/token"), boxTarget, {}, &answered);
        linkAtTarget = given == SimBoxRoad::Outcome::Refused && road.status() == 409
                       && answered.trimmed() == SimBoxTransferConnection::kLinkAtPath;
        static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{16,64}$"));
        token = QString::fromLatin1(answered.trimmed());
        if (given == SimBoxRoad::Outcome::Done && !form.match(token).hasMatch())
            given = SimBoxRoad::Outcome::Broken; // no token a request could carry
        if (given != SimBoxRoad::Outcome::Done) {
            token.clear();
            return false;
        }
        QMutexLocker locker(m_ties.mutex);
        task->uploadToken = token;
        m_ties.journalChanged();
        notedPartial(*task);
        return true;
    };
    if (!takeToken(false)) {
        if (linkAtTarget) {
            qWarning("transfer service: a link stands on the box at %s, where the upload of %s must put a file: the "
                     "file is not sent",
                     qUtf8Printable(boxTarget), qUtf8Printable(localPath));
            return kLinkInTheWay;
        }
        return codeOf(given);
    }
    // A token lands once: the box refuses one whose file it already put in place (an earlier
    // run's, whose answer was lost), and one it can no longer tell unspent (given before its
    // start, with nothing of the upload held), and the upload goes on under a new one, from
    // byte 0.
    const auto landedBefore = [&] {
        qInfo("transfer service: the box takes the token of an earlier run's upload of %s to %s no more (its file "
              "put in place, or nothing of it held): it is sent again from byte 0 as a new upload",
              qUtf8Printable(localPath), qUtf8Printable(boxTarget));
        resume = false;
        return takeToken(true);
    };
    QString named = QStringLiteral("token=") + token;
    // A token of an earlier try is asked about before a byte goes, taken up or not: that try's
    // last request may have reached the box with its answer lost or unproved, the file put in
    // place and the token spent. Asked with a body, the box refuses a spent token before reading
    // the body, and a road that closes both ways once the box has answered (as a relay that
    // carries no half-closed connection does) resets the connection with the body still coming,
    // which can take the refusal away before the service reads it: a Retry would fail as the
    // road failing, however often it is made. A question with no body is answered on any road.
    if (tokenOfEarlierTry) {
        QByteArray held;
        const SimBoxRoad::Outcome asked =
            road.exchange("GET", QStringLiteral("/transfer/part"), boxTarget, named, &held);
        if (asked == SimBoxRoad::Outcome::Done && resume)
            offset = std::clamp<qint64>(held.trimmed().toLongLong(), 0, total);
        else if (asked == SimBoxRoad::Outcome::Refused && road.status() == 409) {
            if (!landedBefore())
                return codeOf(given);
            named = QStringLiteral("token=") + token;
        }
        // What the box holds came from the local file as it was then: followed by the bytes
        // of another version it would make a file that never was.
        // A stamp is empty when the file's times were too recent to tell its versions apart,
        // then or now.
        if (offset > 0 && (stamp.isEmpty() || sentFile != boxTarget || sentSource != stamp)) {
            qInfo("transfer service: %s %s when its upload to %s was cut off at byte %lld: it is sent again from "
                  "byte 0",
                  qUtf8Printable(localPath),
                  stamp.isEmpty() || sentSource.isEmpty() ? "cannot be shown to be the file it was"
                                                          : "is not the file it was",
                  qUtf8Printable(boxTarget), static_cast<long long>(offset));
            offset = 0;
        }
    }
    {
        // Written down before a byte goes, so that a later run knows what the box's bytes are of.
        QMutexLocker locker(m_ties.mutex);
        task->heldLearnt(static_cast<quint64>(offset));
        if (task->sentFile != boxTarget || task->sentSource != stamp) {
            task->sentFile = boxTarget;
            task->sentSource = stamp;
            m_ties.journalChanged();
            notedPartial(*task);
        }
    }
    // The file is not the version it was before the first of its bytes was read: written
    // meanwhile, in place or not, its time put back or not, it has another change time at
    // least, and perhaps another size. Its bytes this run counted (`counted`) are taken back.
    const auto changedWhileRead = [&](qint64 counted) {
        if (!version.valid() || SimFileVersion::ofPath(localPath).sameAs(version))
            return false;
        qWarning("transfer service: %s changed while it was read for its upload to %s: %s", qUtf8Printable(localPath),
                 qUtf8Printable(boxTarget), afresh ? "the upload fails" : "it is sent once more from its first byte");
        QMutexLocker locker(m_ties.mutex);
        task->takeBack(static_cast<quint64>(counted));
        return true;
    };
    // The digest of the local file as it is read, from its first byte; the box puts the file in
    // place only when its digest of what it received is the same.
    SimFileDigest digest;
    // The stream cannot seek: what the box already holds is read and passed over. From a slow
    // disk that takes long, and is work the stall watch sees; a stop cuts it short.
    QByteArray skip(kUploadSkipChunkBytes, Qt::Uninitialized);
    for (qint64 skipped = 0; skipped < offset;) {
        if (task->cancel)
            return kCancelled;
        const int64_t got = streams.read(key.constData(), skip.data(),
                                         static_cast<uint64_t>(std::min<qint64>(skip.size(), offset - skipped)));
        if (got == 0)
            return changedWhileRead(0) ? kLocalFileChanged : kSizeMismatch;
        if (got < 0 || got > skip.size())
            return kStreamReadFailed;
        digest.update(skip.constData(), got);
        skipped += got;
        QMutexLocker locker(m_ties.mutex);
        task->movedBytes += static_cast<quint64>(got);
    }
    {
        QMutexLocker locker(m_ties.mutex);
        task->completedBytes += static_cast<quint64>(offset);
    }
    // What this run counted of the file: what the box held as it began, then each byte read.
    qint64 runBytes = offset;
    // Takes back what this run counted as sent: the file goes again from its first byte.
    const auto uncount = [&] {
        QMutexLocker locker(m_ties.mutex);
        task->takeBack(static_cast<quint64>(total));
    };

    qint32 sourceCode = 0;
    qint64 left = total - offset;
    // Past the size the child information said: a byte more is a longer file (its last bytes
    // stay unsent, the file unmade); a read that fails is no byte at all, but a source that
    // cannot be read (a folder where the file was). 0 at the file's end.
    const auto past = [&]() -> qint32 {
        char probe = 0;
        const int64_t got = streams.read(key.constData(), &probe, 1);
        return got == 0 ? 0 : got < 0 || got > 1 ? kStreamReadFailed : kSizeMismatch;
    };
    SimBoxRoad::Outcome outcome = SimBoxRoad::Outcome::Done;
    QByteArray refusal;
    // The box's disk took no more: the row says how far the bytes really came, what the box
    // names as held, never the bytes read past it that the road still carried (a "start" takes
    // it up from there once there is room).
    const auto boxFull = [&](const QByteArray &answer) {
        bool said = false;
        const qint64 held = std::clamp<qint64>(answer.trimmed().toLongLong(&said), 0, runBytes);
        const qint64 kept = said ? held : 0;
        qWarning("transfer service: the box has no room for %s as %s: it holds %lld of its %lld bytes",
                 qUtf8Printable(localPath), qUtf8Printable(boxTarget), static_cast<long long>(kept),
                 static_cast<long long>(total));
        QMutexLocker locker(m_ties.mutex);
        task->takeBack(static_cast<quint64>(runBytes - kept));
        return kBoxFull;
    };
    if (left > 0) {
        outcome = road.upload(
            boxTarget, offset, total,
            [&](char *buffer, qint64 length) -> qint64 {
                const int64_t got = streams.read(key.constData(), buffer, static_cast<uint64_t>(length));
                if (got < 0 || got > length) {
                    sourceCode = kStreamReadFailed; // never a finished file from a failed read
                    return -1;
                }
                if (got == 0) {
                    sourceCode = kSizeMismatch; // shorter than the child information said
                    return -1;
                }
                digest.update(buffer, got);
                left -= got;
                if (left == 0) {
                    if (const qint32 beyond = past(); beyond != 0) {
                        sourceCode = beyond;
                        return -1;
                    }
                }
                {
                    QMutexLocker locker(m_ties.mutex);
                    task->completedBytes += static_cast<quint64>(got);
                    task->carriedBytes += static_cast<quint64>(got);
                    task->movedBytes += static_cast<quint64>(got);
                    runBytes += got;
                }
                m_ties.serviceChanged(task);
                return got;
            },
            named, &refusal);
    } else {
        sourceCode = past();
    }
    // Other bytes than the client described: a file that changed as it was read is read again,
    // one that did not is not what the client says it is.
    if (sourceCode == kSizeMismatch && changedWhileRead(runBytes))
        return kLocalFileChanged;
    if (sourceCode != 0)
        return sourceCode;
    // A folder or a link of the file's name on the box: no token lands there, so none is renewed
    // for it; what stands there is the user's to move, never replaced by the file. 0 for any other
    // answer.
    const auto inTheWay = [&](const QByteArray &answer) -> qint32 {
        const QByteArray said = answer.trimmed();
        const bool folder = said == SimBoxTransferConnection::kFolderAtPath;
        if (!folder && said != SimBoxTransferConnection::kLinkAtPath)
            return 0;
        qWarning("transfer service: a %s stands on the box at %s, where the upload of %s must put a file: the "
                 "file is not sent",
                 folder ? "folder" : "link", qUtf8Printable(boxTarget), qUtf8Printable(localPath));
        uncount();
        return folder ? kFolderInTheWay : kLinkInTheWay;
    };
    // The token landed already: a try whose last answer was lost on the road (its digest, its
    // length), so the box put the file in place while this service could not call it done.
    const auto tokenLanded = [&] {
        landedBefore(); // a token not had now is asked for again by the next try
        uncount();
        return kTokenLanded;
    };
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 409) {
        if (const qint32 code = inTheWay(refusal); code != 0)
            return code;
    }
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 409)
        return tokenLanded();
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 507)
        return boxFull(refusal);
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 423) {
        // The box still writes the bytes of this upload's try cut off before this one.
        QMutexLocker locker(m_ties.mutex);
        task->takeBack(static_cast<quint64>(runBytes));
        return kPartialHeld;
    }
    if (outcome != SimBoxRoad::Outcome::Done)
        return codeOf(outcome);
    // Every byte is read: they are one version of the file only when the file is still the one
    // it was before the first of them (what the box held from an earlier run included, which
    // was taken up only from that very version). Written meanwhile, in place or not, its time
    // put back or not, it has another change time at least.
    if (changedWhileRead(total))
        return kLocalFileChanged;
    // The last word, with the digest of the whole file: the box puts it in place only when what
    // it holds has the same, and says what it put in place.
    const QByteArray ours = digest.result();
    QByteArray placed;
    QHash<QByteArray, QByteArray> fields;
    outcome = road.exchange("PUT", QStringLiteral("/transfer/file"), boxTarget,
                            QStringLiteral("offset=%1&total=%1&").arg(total) + named, &placed,
                            "Repr-Digest: " + SimFileDigest::field(ours) + "\r\n", &fields);
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 422) {
        qWarning("transfer service: what the box received of %s as %s has the digest %s where the file read has "
                 "%s: %s",
                 qUtf8Printable(localPath), qUtf8Printable(boxTarget),
                 SimFileDigest::fromField(placed).toHex().constData(), ours.toHex().constData(),
                 afresh ? "the upload fails" : "it is sent once more from its first byte");
        uncount();
        return kLocalFileChanged;
    }
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 409) {
        if (const qint32 code = inTheWay(placed); code != 0)
            return code;
    }
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 409)
        return tokenLanded();
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 507)
        return boxFull(placed);
    if (outcome == SimBoxRoad::Outcome::Refused && road.status() == 400) {
        // The box read no digest in the last word (a road that lost it): it kept what it holds.
        qWarning("transfer service: the box put nothing of %s in place as %s: it read no digest of the whole file "
                 "in the last request (answered 400)",
                 qUtf8Printable(localPath), qUtf8Printable(boxTarget));
        return kBoxUnproved;
    }
    if (outcome != SimBoxRoad::Outcome::Done)
        return codeOf(outcome);
    // Done only when the box says it put in place this very file: its size and digest.
    bool counted = false;
    const qint64 placedSize = placed.trimmed().toLongLong(&counted);
    const QByteArray theirs = SimFileDigest::fromField(fields.value("repr-digest"));
    if (!counted || placedSize != total || theirs != ours) {
        qWarning("transfer service: the box's answer to the last request of %s as %s does not prove the file in "
                 "place (it names %s bytes with the digest %s, where %lld bytes with the digest %s were sent)",
                 qUtf8Printable(localPath), qUtf8Printable(boxTarget),
                 counted ? QByteArray::number(placedSize).constData() : "no count of",
                 theirs.isEmpty() ? "none" : theirs.toHex().constData(), static_cast<long long>(total),
                 ours.toHex().constData());
        return kBoxUnproved;
    }
    return 0;
}
} // namespace kv::sim
