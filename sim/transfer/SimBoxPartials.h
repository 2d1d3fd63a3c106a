#pragma once

#include "sim/transfer/SimBoxRoad.h"
#include "sim/transfer/SimTransferRoute.h"
#include "sim/transfer/SimTransferTask.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>

namespace kv::sim {

// What the box holds of the uploads the transfer service gave up (taken off its list before
// they were done), which the service must ask the box to drop: the box gives those bytes to no
// other upload, so unless their own upload lets go of them, they stay there unseen. Each is
// dropped by its upload's token, on a worker of the service, never on the thread that answers
// its requests. Those the box could not be asked to drop are owed: written down beside the
// journal (their box files and tokens alone, never the road's key, which is the one named at
// that "init") and asked again at the next "init", of this life or a later one.
class SimBoxPartials
{
public:
    // What the box holds of one unfinished upload taken off the list.
    struct Partial
    {
        SimTransferRoute road;
        QString boxFile;
        QString token;
    };

    static constexpr qsizetype kMaxOwed = 4096;
    static constexpr qint64 kMaxOwedFileBytes = 4 * 1024 * 1024;
    static constexpr int kDropTries = 20;
    static constexpr int kDropRetryMs = 250;
    // How long a client that ran without the journal asks the box, as it ends, to drop its
    // unfinished uploads' bytes.
    static constexpr int kLastDropMs = 5000;

    // Runs a job off the thread that answers the service's requests; false, the job dropped
    // unrun, once the service closes.
    using Post = std::function<bool(std::function<void()>)>;
    // `journal` gives the journal's path as it is now: empty while there is none, or another
    // client keeps the folder (then nothing is written down).
    SimBoxPartials(std::function<QString()> journal, Post post);

    SimBoxPartials(const SimBoxPartials &) = delete;
    SimBoxPartials &operator=(const SimBoxPartials &) = delete;

    // Takes it from the task, over the task's road or else `route` (the service's), with the
    // lock guarding the task held; none for a task that holds nothing there.
    static std::optional<Partial> take(SimTransferTask &task, const std::optional<SimTransferRoute> &route);
    // What take() would give, the task keeping its token: for an upload taken off the list
    // while its thread still sends under that token.
    static std::optional<Partial> of(const SimTransferTask &task, const std::optional<SimTransferRoute> &route);
    // Owed from now on, though its upload's thread still holds it: written down by the next
    // writeOwed() and asked for once the thread lets go of it (drop()), or let go of (settled())
    // if the upload put its bytes in place meanwhile. No journal write that forgets the task
    // may come before the list names it, or a kill then leaves it on the box, named nowhere.
    void owe(const Partial &partial);
    // One owed whose upload put its bytes in place: the box holds nothing of it any more.
    void settled(const Partial &partial);
    // Writes the owed list down if an owe() or settled() changed it since it was last written:
    // the journal's writer calls it between each snapshot and its write, so the journal never
    // forgets a deleted upload before the list names what the box holds of it.
    void writeOwed();
    // Asks the box to drop them, on a worker of the service: called without the service's
    // lock. Those the box could not be asked to drop are kept, and asked again at the next
    // "init" (dropOwed()). The list of those owed is written down by the workers too, before
    // the box is asked and once the asks under way are over, and only when it changed; with
    // `writtenFirst`, written down on the caller's thread before the call returns (a caller on
    // a worker that goes on to forget the partial's token).
    void drop(const QList<Partial> &partials, bool writtenFirst = false);
    // Also those an earlier life of the service wrote down beside the journal, over `route`,
    // the road named now (none: nothing is asked).
    void dropOwed(const std::optional<SimTransferRoute> &route);
    // The service closes: a partial not let go of by then stays owed (its upload's token is
    // forgotten with the task, so nothing takes it up).
    void close();
    // A client that keeps no owed list (it ran without the journal) as it ends: asks the box to
    // drop them and all it still owes now, for kLastDropMs at most, so a quit never waits long
    // on a box gone silent (one it cannot reach keeps them until it sweeps stale ones at its
    // start).
    void dropLast(const QList<Partial> &partials);

    // Tests: called before each write of the owed list (`text`, what is written; empty: the file
    // removed), on the thread that writes it, as a slow disk would hold that write there; none:
    // nothing.
    static void setOwedWriteProbe(std::function<void(const QString &path, const QByteArray &text)> probe);

private:
    // Asks the box to drop one: the one rule of every ask. The upload's own connection, just
    // closed, may not have been seen to end by the box yet: it still counts as writing there
    // (423) for a moment, so that answer is asked again, kDropTries times at most, kDropRetryMs
    // apart; raising `giveUp` ends the ask at once (Cancelled), in a pause as well. The box's
    // last status in `status`.
    static SimBoxRoad::Outcome ask(const Partial &partial, const std::atomic<bool> &giveUp, int *status);
    // Writes the owed ones down beside the journal, for a later life, unless the file already
    // holds change `upTo` of the list or a later one (none: the list as it is now).
    void keepOwed(std::optional<quint64> upTo);
    // Takes a partial the box dropped off the owed list.
    void forget(const Partial &partial);

    const std::function<QString()> m_journal;
    const Post m_post;
    mutable QMutex m_mutex; // guards everything below but m_closing
    QList<Partial> m_owed;  // deleted uploads' partials the box could not be asked to drop
    quint64 m_changes = 0;  // how many times m_owed changed
    quint64 m_written = 0;  // the change the owed file holds, at m_writtenPath
    quint64 m_oweChange = 0; // the change of the last owe() or settled()
    QString m_writtenPath;
    int m_asking = 0;       // drops handed to the workers and not over yet
    std::atomic<bool> m_closing{false};
};

} // namespace kv::sim
