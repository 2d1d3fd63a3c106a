#pragma once

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

namespace kv::sim {

// The box's thumbnails as its file server hands them out: made off the listener's thread on a
// few workers of their own, kept once made, and made within a bound on memory.
//
// - Kept: a bounded cache (least recently used first out) keyed by the file's path, the size
//   asked for and the file's identity as it stands (device, inode, size, modification and
//   change times to the nanosecond), so an edited or replaced picture gets a new thumbnail
//   while an unchanged one is never decoded twice. A file the box cannot picture is kept as
//   such too, so a corrupt or hostile file is read once, not at every request.
// - Joined: asking for a thumbnail that is being made waits for that one.
// - Bounded: the work under way at once holds at most kWorkingBytes (the file's bytes, the
//   picture as decoded, a progressive JPEG's coefficients, the thumbnail;
//   `SimThumbnailMaker::workingBytes`), so however many are asked at once, no more than two
//   of the largest pictures are decoded together, and one of the largest progressive JPEGs
//   alone.
class SimBoxThumbnails
{
public:
    static constexpr int kWorkers = 3;
    static constexpr qint64 kCacheBytes = 64LL * 1024 * 1024;
    static constexpr qint64 kWorkingBytes = 320LL * 1024 * 1024;

    SimBoxThumbnails();
    // Drops the work not yet started and waits for the work under way.
    ~SimBoxThumbnails();
    SimBoxThumbnails(const SimBoxThumbnails &) = delete;
    SimBoxThumbnails &operator=(const SimBoxThumbnails &) = delete;

    // One thumbnail of one file as it stands now.
    struct Job
    {
        QString localPath;
        int maxEdge = 0;
        QString key; // path, size and identity
    };
    // The job for a file; none when the file cannot be looked at.
    static std::optional<Job> job(const QString &localPath, int maxEdge);

    // The thumbnail kept for the job: empty bytes when the file is known to have none; none
    // when nothing is kept.
    std::optional<QByteArray> kept(const Job &job);

    // Called once with the thumbnail (a JPEG), or empty bytes for a file the box cannot
    // picture: on a worker, or on the caller's thread before `make` returns when the
    // thumbnail is kept by then.
    using Done = std::function<void(const QByteArray &jpeg)>;
    // Answers from what is kept, else joins the one being made for the same key, else makes
    // the thumbnail on a worker and keeps it when the file did not change meanwhile; all three
    // looked at under one lock, so requests at once make one thumbnail however they
    // interleave with `kept` and with the end of a making.
    void make(const Job &job, Done done);

private:
    void run(const Job &job);

    QMutex m_mutex; // guards the two below
    QCache<QString, QByteArray> m_cache;
    QHash<QString, QList<Done>> m_underWay;
    QSemaphore m_working; // kibibytes of kWorkingBytes still free
    QThreadPool m_pool;   // last: goes first, waiting for its work while the rest stands
};

} // namespace kv::sim
