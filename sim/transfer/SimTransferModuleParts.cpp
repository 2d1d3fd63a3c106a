// What the box holds of the uploads the service gave up, and what a local source is now.

#include "sim/transfer/SimTransferModule.h"

#include "sim/common/SimFileStamp.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace kv::sim {

std::optional<SimTransferModule::BoxPartial> SimTransferModule::takeBoxPartial(Task &task) const
{
    // A finished upload's bytes were put in place: nothing of it is left to drop.
    if (task.taskType != Upload || task.status == Finished || task.uploadToken.isEmpty() || task.sentFile.isEmpty())
        return std::nullopt;
    const std::optional<ServiceRoute> road = task.road ? task.road : m_route;
    if (!road)
        return std::nullopt;
    BoxPartial partial{*road, task.sentFile, std::exchange(task.uploadToken, {})};
    return partial;
}

void SimTransferModule::dropBoxPartials(const QList<BoxPartial> &partials)
{
    if (partials.isEmpty())
        return;
    const auto same = [](const BoxPartial &a, const BoxPartial &b) { return a.boxFile == b.boxFile && a.token == b.token; };
    // Written down as owed before the box is asked: a quit or a kill before it answers leaves
    // them to the next life of the service, which asks again, rather than on the box for ever.
    {
        QMutexLocker locker(&m_mutex);
        for (const BoxPartial &partial : partials) {
            const bool known = std::any_of(m_owedBoxPartials.cbegin(), m_owedBoxPartials.cend(),
                                           [&](const BoxPartial &other) { return same(other, partial); });
            if (!known && m_owedBoxPartials.size() < kMaxOwedBoxPartials)
                m_owedBoxPartials.append(partial);
        }
    }
    keepOwedBoxPartials();
    // A road is slow work: never on the thread that answers the service's requests.
    const auto drop = [this, partials, same] {
        for (const BoxPartial &partial : partials) {
            SimBoxRoad road({partial.road.ip, partial.road.port, partial.road.kid}, m_roadsClosing);
            SimBoxRoad::Outcome outcome = SimBoxRoad::Outcome::Done;
            // The upload's own connection, just closed, may not have been seen to end by the box
            // yet: it still counts as writing there (423) for a moment.
            for (int tries = 0; tries < kBoxPartialTries; ++tries) {
                if (tries > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kBoxPartialRetryMs));
                outcome = road.exchange("DELETE", QStringLiteral("/transfer/part"), partial.boxFile,
                                        QStringLiteral("token=") + partial.token, nullptr);
                if (outcome != SimBoxRoad::Outcome::Refused || road.status() != 423 || m_roadsClosing)
                    break;
            }
            if (outcome == SimBoxRoad::Outcome::Done) {
                QMutexLocker locker(&m_mutex);
                m_owedBoxPartials.removeIf([&](const BoxPartial &other) { return same(other, partial); });
                continue;
            }
            if (outcome == SimBoxRoad::Outcome::Cancelled)
                continue; // the service is closing: still owed, for its next life
            const QByteArray why = outcome == SimBoxRoad::Outcome::Refused
                                       ? "the box answered " + QByteArray::number(road.status())
                                   : outcome == SimBoxRoad::Outcome::Unreachable ? QByteArray("the box could not be reached")
                                                                                 : QByteArray("its answer broke off");
            // The box gives it to no other upload: unless it is asked again, it stays there.
            qInfo("transfer service: what the box holds of a deleted upload to %s could not be dropped: %s; it is "
                  "asked again at the next init",
                  qUtf8Printable(partial.boxFile), why.constData());
        }
        // What is still owed, for a later life: none once all went.
        keepOwedBoxPartials();
    };
    m_workers.post(drop); // refused only once closing: what is owed was written down above
}

namespace {

// Deleted uploads whose partial the box still holds, beside the journal, so that a later life
// of the service asks for them too: each its box file and the upload's token, never the
// road's key (the road is the one named at that init).
QString owedFileOf(const QString &journal)
{
    return journal.isEmpty() ? QString() : journal + QStringLiteral(".owed");
}

QMutex g_owedFileMutex;

} // namespace

void SimTransferModule::keepOwedBoxPartials()
{
    QMutexLocker writing(&g_owedFileMutex);
    QJsonArray owed;
    QString path;
    {
        QMutexLocker locker(&m_mutex);
        if (m_withoutJournal)
            return; // another client keeps the folder
        path = owedFileOf(partJournalPath());
        for (const BoxPartial &partial : std::as_const(m_owedBoxPartials))
            owed.append(QJsonObject{{QStringLiteral("file"), partial.boxFile}, {QStringLiteral("token"), partial.token}});
    }
    if (path.isEmpty())
        return;
    if (owed.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(QJsonDocument(owed).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        qWarning("transfer service: the deleted uploads the box still holds could not be written down in %s",
                 qUtf8Printable(path));
}

void SimTransferModule::dropOwedBoxPartials()
{
    QString path;
    {
        QMutexLocker locker(&m_mutex);
        if (!m_route || m_withoutJournal)
            path.clear();
        else
            path = owedFileOf(partJournalPath());
    }
    // Those an earlier life could not have dropped.
    QList<BoxPartial> earlier;
    if (!path.isEmpty()) {
        QMutexLocker writing(&g_owedFileMutex);
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxOwedFileBytes) {
            const QJsonArray listed = QJsonDocument::fromJson(file.readAll()).array();
            for (const QJsonValue &value : listed) {
                const QString boxFile = value.toObject().value(QStringLiteral("file")).toString();
                const QString token = value.toObject().value(QStringLiteral("token")).toString();
                // Anything else (a damaged file) is passed over: the box drops a partial
                // nobody asks for once it has waited long enough.
                if (boxFile.startsWith(u'/') && !token.isEmpty() && earlier.size() < kMaxOwedBoxPartials)
                    earlier.append(BoxPartial{{}, boxFile, token});
            }
        }
    }
    QList<BoxPartial> owed;
    {
        QMutexLocker locker(&m_mutex);
        if (!m_route)
            return;
        owed = std::exchange(m_owedBoxPartials, {});
        for (const BoxPartial &partial : std::as_const(earlier)) {
            const bool known = std::any_of(owed.cbegin(), owed.cend(), [&](const BoxPartial &other) {
                return other.boxFile == partial.boxFile && other.token == partial.token;
            });
            if (!known)
                owed.append(partial);
        }
        // Over the road named now: the box's address or token may have changed since.
        for (BoxPartial &partial : owed)
            partial.road = *m_route;
    }
    dropBoxPartials(owed);
}

SimFileVersion SimTransferModule::sourceVersion(const QString &path)
{
    // A version taken within a clock step of its change time could name the next one too:
    // the file is looked at again once that step has passed, a few times at most.
    SimFileVersion version = SimFileVersion::ofPath(path);
    for (int looks = 0; looks < 4 && version.valid() && !version.settled; ++looks) {
        const qint64 step = SimFileStamp::timeStepNanoseconds(version.changed);
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(step, 2100000000)));
        version = SimFileVersion::ofPath(path);
    }
    return version;
}

} // namespace kv::sim
