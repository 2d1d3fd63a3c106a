#include "sim/transfer/SimBoxPartials.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kv::sim {

namespace {

// Deleted uploads whose partial the box still holds, beside the journal, so that a later life
// of the service asks for them too: each its box file and the upload's token, never the
// road's key (the road is the one named at that init).
QString owedFileOfJournal(const QString &journal)
{
    return journal.isEmpty() ? QString() : journal + QStringLiteral(".owed");
}

bool samePartial(const SimBoxPartials::Partial &a, const SimBoxPartials::Partial &b)
{
    return a.boxFile == b.boxFile && a.token == b.token;
}

// Adds one to the owed list unless it is there already or the list is full; whether it did.
bool listOwed(QList<SimBoxPartials::Partial> &owed, const SimBoxPartials::Partial &partial)
{
    const bool known = std::any_of(owed.cbegin(), owed.cend(),
                                   [&](const SimBoxPartials::Partial &other) { return samePartial(other, partial); });
    if (known || owed.size() >= SimBoxPartials::kMaxOwed)
        return false;
    owed.append(partial);
    return true;
}

// Takes one off the owed list; whether it was there.
bool unlistOwed(QList<SimBoxPartials::Partial> &owed, const SimBoxPartials::Partial &partial)
{
    return owed.removeIf([&](const SimBoxPartials::Partial &other) { return samePartial(other, partial); }) > 0;
}

// Every service of the process writing or reading an owed file goes one at a time.
QMutex g_owedPartialsFileMutex;

QMutex g_owedWriteProbeMutex;
std::function<void(const QString &, const QByteArray &)> g_owedWriteProbe;

} // namespace

SimBoxPartials::SimBoxPartials(std::function<QString()> journal, Post post)
    : m_journal(std::move(journal))
    , m_post(std::move(post))
{
}

std::optional<SimBoxPartials::Partial> SimBoxPartials::of(const SimTransferTask &task,
                                                         const std::optional<SimTransferRoute> &route)
{
    // A finished upload's bytes were put in place: nothing of it is left to drop.
    if (task.taskType != SimTransferTask::Upload || task.status == SimTransferTask::Finished
        || task.uploadToken.isEmpty() || task.sentFile.isEmpty())
        return std::nullopt;
    const std::optional<SimTransferRoute> road = task.road ? task.road : route;
    if (!road)
        return std::nullopt;
    return Partial{*road, task.sentFile, task.uploadToken};
}

std::optional<SimBoxPartials::Partial> SimBoxPartials::take(SimTransferTask &task,
                                                           const std::optional<SimTransferRoute> &route)
{
    std::optional<Partial> partial = of(task, route);
    if (partial)
        task.uploadToken.clear();
    return partial;
}

void SimBoxPartials::owe(const Partial &partial)
{
    QMutexLocker locker(&m_mutex);
    if (listOwed(m_owed, partial))
        m_oweChange = ++m_changes;
}

void SimBoxPartials::settled(const Partial &partial)
{
    // Written down by the next writeOwed(), not here, under the service's lock: until then a
    // restart asks the box once more to drop what it no longer holds, which costs it nothing.
    QMutexLocker locker(&m_mutex);
    if (unlistOwed(m_owed, partial))
        m_oweChange = ++m_changes;
}

void SimBoxPartials::writeOwed()
{
    // Only an owe() or settled() not written down yet is the journal's business: the drops
    // write their own, and a journal write never waits on one of theirs held by a slow disk.
    quint64 upTo = 0;
    {
        QMutexLocker locker(&m_mutex);
        upTo = m_oweChange;
        if (upTo == 0 || m_written >= upTo)
            return;
    }
    keepOwed(upTo);
}

void SimBoxPartials::close()
{
    m_closing = true;
}

void SimBoxPartials::drop(const QList<Partial> &partials, bool writtenFirst)
{
    if (partials.isEmpty())
        return;
    quint64 listed = 0; // the change of the list that holds them all
    {
        QMutexLocker locker(&m_mutex);
        for (const Partial &partial : partials) {
            if (listOwed(m_owed, partial))
                ++m_changes;
        }
        listed = m_changes;
        ++m_asking;
    }
    if (writtenFirst)
        keepOwed(listed);
    // A road is slow work, and writing the list down waits for the disk: neither on the thread
    // that answers the service's requests.
    const auto dropThem = [this, partials, listed] {
        // Written down as owed before the box is asked: a quit or a kill before it answers
        // leaves them to the next life of the service, which asks again, rather than on the box
        // for ever. One write holds the partials of every delete that came meanwhile.
        keepOwed(listed);
        for (const Partial &partial : partials) {
            int status = 0;
            const SimBoxRoad::Outcome outcome = ask(partial, m_closing, &status);
            if (outcome == SimBoxRoad::Outcome::Done) {
                forget(partial);
                continue;
            }
            if (outcome == SimBoxRoad::Outcome::Cancelled)
                continue; // the service is closing: still owed, for its next life
            const QByteArray why = outcome == SimBoxRoad::Outcome::Refused
                                       ? "the box answered " + QByteArray::number(status)
                                   : outcome == SimBoxRoad::Outcome::Unreachable ? QByteArray("the box could not be reached")
                                                                                 : QByteArray("its answer broke off");
            // The box gives it to no other upload: unless it is asked again, it stays there.
            qInfo("transfer service: what the box holds of a deleted upload to %s could not be dropped: %s; it is "
                  "asked again at the next init",
                  qUtf8Printable(partial.boxFile), why.constData());
        }
        // What is still owed, for a later life (none once all went), written once the asks under
        // way are over: a list naming one the box dropped meanwhile only asks for it once more.
        bool last = false;
        {
            QMutexLocker locker(&m_mutex);
            last = --m_asking == 0;
        }
        if (last)
            keepOwed(std::nullopt);
    };
    if (!m_post(dropThem)) {
        // Closing: nothing asks the box any more, so they stay owed, written down here.
        {
            QMutexLocker locker(&m_mutex);
            --m_asking;
        }
        keepOwed(std::nullopt);
    }
}

void SimBoxPartials::forget(const Partial &partial)
{
    QMutexLocker locker(&m_mutex);
    if (unlistOwed(m_owed, partial))
        ++m_changes;
}

void SimBoxPartials::setOwedWriteProbe(std::function<void(const QString &path, const QByteArray &text)> probe)
{
    QMutexLocker locker(&g_owedWriteProbeMutex);
    g_owedWriteProbe = std::move(probe);
}

void SimBoxPartials::keepOwed(std::optional<quint64> upTo)
{
    QMutexLocker writing(&g_owedPartialsFileMutex);
    const QString path = owedFileOfJournal(m_journal());
    if (path.isEmpty())
        return; // no journal, or another client keeps the folder
    QJsonArray owed;
    quint64 changes = 0;
    {
        QMutexLocker locker(&m_mutex);
        // Only a list that changed since it was written goes to the disk again.
        if (path == m_writtenPath && m_written >= upTo.value_or(m_changes))
            return;
        changes = m_changes;
        for (const Partial &partial : std::as_const(m_owed))
            owed.append(QJsonObject{{QStringLiteral("file"), partial.boxFile}, {QStringLiteral("token"), partial.token}});
    }
    const QByteArray text = owed.isEmpty() ? QByteArray() : QJsonDocument(owed).toJson(QJsonDocument::Compact);
    std::function<void(const QString &, const QByteArray &)> probe;
    {
        QMutexLocker locker(&g_owedWriteProbeMutex);
        probe = g_owedWriteProbe;
    }
    if (probe)
        probe(path, text);
    bool kept = true;
    if (owed.isEmpty()) {
        kept = QFile::remove(path) || !QFile::exists(path);
    } else {
        QSaveFile file(path);
        kept = file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
               && file.write(text) >= 0 && file.commit();
        if (!kept)
            qWarning("transfer service: the deleted uploads the box still holds could not be written down in %s",
                     qUtf8Printable(path));
    }
    if (!kept)
        return; // the next change, or the next ask's end, tries again
    QMutexLocker locker(&m_mutex);
    m_written = changes;
    m_writtenPath = path;
}

void SimBoxPartials::dropOwed(const std::optional<SimTransferRoute> &route)
{
    if (!route)
        return;
    // The list is read off the thread that answers the service's requests, as the disk it is on
    // may be slow to answer; with nothing owed, no worker is woken at all.
    {
        const QString path = owedFileOfJournal(m_journal());
        QMutexLocker locker(&m_mutex);
        if (m_owed.isEmpty() && (path.isEmpty() || !QFileInfo::exists(path)))
            return;
    }
    const SimTransferRoute road = *route;
    m_post([this, road] {
        const QString path = owedFileOfJournal(m_journal());
        // Those an earlier life could not have dropped.
        QList<Partial> earlier;
        if (!path.isEmpty()) {
            QMutexLocker writing(&g_owedPartialsFileMutex);
            QFile file(path);
            if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxOwedFileBytes) {
                const QJsonArray listed = QJsonDocument::fromJson(file.readAll()).array();
                for (const QJsonValue &value : listed) {
                    const QString boxFile = value.toObject().value(QStringLiteral("file")).toString();
                    const QString token = value.toObject().value(QStringLiteral("token")).toString();
                    // Anything else (a damaged file) is passed over: the box drops a partial
                    // nobody asks for once it has waited long enough.
                    if (boxFile.startsWith(u'/') && !token.isEmpty() && earlier.size() < kMaxOwed)
                        earlier.append(Partial{{}, boxFile, token});
                }
            }
        }
        QList<Partial> owed;
        {
            QMutexLocker locker(&m_mutex);
            // Over the road named now: the box's address or token may have changed since.
            for (Partial &partial : m_owed)
                partial.road = road;
            owed = m_owed;
        }
        for (Partial &partial : earlier) {
            const bool known = std::any_of(owed.cbegin(), owed.cend(),
                                           [&](const Partial &other) { return samePartial(other, partial); });
            partial.road = road;
            if (!known)
                owed.append(partial);
        }
        drop(owed);
    }); // refused only once closing: what is owed stays written down
}

SimBoxRoad::Outcome SimBoxPartials::ask(const Partial &partial, const std::atomic<bool> &giveUp, int *status)
{
    *status = 0;
    if (giveUp)
        return SimBoxRoad::Outcome::Cancelled;
    SimBoxRoad road({partial.road.ip, partial.road.port, partial.road.kid}, giveUp);
    SimBoxRoad::Outcome outcome = SimBoxRoad::Outcome::Done;
    for (int tries = 0; tries < kDropTries; ++tries) {
        if (tries > 0) {
            // A pause that hears the give-up: a quit waits for no try it has given up.
            constexpr int kStepMs = 10;
            for (int waited = 0; waited < kDropRetryMs && !giveUp; waited += kStepMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
            if (giveUp)
                return SimBoxRoad::Outcome::Cancelled;
        }
        outcome = road.exchange("DELETE", QStringLiteral("/transfer/part"), partial.boxFile,
                                QStringLiteral("token=") + partial.token, nullptr);
        *status = road.status();
        if (outcome != SimBoxRoad::Outcome::Refused || road.status() != 423)
            break;
    }
    return outcome;
}

void SimBoxPartials::dropLast(const QList<Partial> &partials)
{
    // Nothing keeps what is still owed for a later life: it is asked for now as well.
    QList<Partial> all = partials;
    {
        QMutexLocker locker(&m_mutex);
        for (const Partial &owed : std::as_const(m_owed)) {
            if (std::none_of(all.cbegin(), all.cend(), [&](const Partial &other) { return samePartial(other, owed); }))
                all.append(owed);
        }
    }
    if (all.isEmpty())
        return;
    std::atomic<bool> giveUp{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread dropper([&] {
        for (const Partial &partial : std::as_const(all)) {
            int status = 0;
            if (ask(partial, giveUp, &status) == SimBoxRoad::Outcome::Done)
                forget(partial);
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::milliseconds(kLastDropMs), [&] { return done; }))
            giveUp = true;
    }
    dropper.join();
}

} // namespace kv::sim
