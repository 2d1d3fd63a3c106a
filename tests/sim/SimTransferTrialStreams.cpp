/*
 * Serves the transfer engine's reads of local files from descriptors kept in one process-wide
 * table. install() registers the callbacks; from then on an open adds a stream to the table and
 * hands back its key, and reads and the close find the stream by that key. The armed write sits
 * beside the table under the same mutex, so the reading thread itself carries it out, between two
 * of its reads. The slow-down is an atomic apart from the mutex, read anew at each read.
 */
#include "tests/sim/SimTransferTrialStreams.h"

#include "platform/peer/KVPPCEngine.h"
#include "tests/sim/SimTransferTrialFiles.h"

#include <QMutex>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace kv::test::trial {

namespace trial_streams {

struct Stream
{
    int fd = -1;
    QByteArray path;
    // Bytes this stream has delivered so far, which streamRead compares with MidRead::at.
    qint64 read = 0;
};

struct MidRead
{
    QByteArray path;
    qint64 at = 0;
    QByteArray content;
    bool fired = false;
};

struct State
{
    QMutex mutex;
    std::map<std::string, Stream> open; // key -> stream; a node's key never moves
    quint64 opened = 0;
    std::optional<MidRead> midRead;
    std::atomic<int> slowUs{0};
};

State &state()
{
    static State s;
    return s;
}

const char *streamOpen(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    QMutexLocker locker(&state().mutex);
    // The counter keeps two opens of one path apart, as "/a/x.bin#1" and "/a/x.bin#2", each with
    // its own descriptor and count.
    const std::string key = std::string(path) + '#' + std::to_string(++state().opened);
    // The returned pointer is into the map node's own key, so it stays valid until streamClose
    // erases that node.
    return state().open.emplace(key, Stream{fd, QByteArray(path), 0}).first->first.c_str();
}

// Writes the armed content over the file in place, its times put back; with the state's mutex held.
void writeMidRead(MidRead &midRead)
{
    const int fd = ::open(midRead.path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat before{};
    // The times are taken before the write, which would move them. If the write fails, fired stays
    // false and the next read past the mark tries again.
    if (::fstat(fd, &before) == 0 && TrialFiles::writeAt(fd, midRead.content, 0)) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(fd, times);
        midRead.fired = true;
    }
    ::close(fd);
}

int64_t streamRead(const char *key, char *buffer, uint64_t length)
{
    int fd = -1;
    {
        QMutexLocker locker(&state().mutex);
        const auto it = state().open.find(key);
        if (it == state().open.end())
            return -1;
        fd = it->second.fd;
        std::optional<MidRead> &midRead = state().midRead;
        // With at = 100000 and full 65536-byte reads, the counts 0 and 65536 pass by and the write
        // comes before the third read, at 131072.
        if (midRead && !midRead->fired && midRead->path == it->second.path && it->second.read >= midRead->at)
            writeMidRead(*midRead);
    }
    // The sleep and the read run without the mutex, so one slowed stream does not hold up the
    // others.
    if (const int slow = state().slowUs.load(); slow > 0)
        QThread::usleep(static_cast<unsigned long>(slow));
    // A read of a slow disk gives at most 64 KiB at a time.
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(std::min<uint64_t>(length, 64 * 1024)));
    if (got < 0)
        return -1;
    QMutexLocker locker(&state().mutex);
    // Looked up again, as the stream may have been closed while the mutex was free.
    if (const auto it = state().open.find(key); it != state().open.end())
        it->second.read += got;
    return got;
}

void streamClose(const char *key)
{
    QMutexLocker locker(&state().mutex);
    const auto it = state().open.find(key);
    if (it == state().open.end())
        return;
    ::close(it->second.fd);
    state().open.erase(it);
}

uint64_t streamChildInfo(const char *path)
{
    struct stat status{};
    if (::stat(path, &status) != 0)
        return 0;
    const QByteArray name = TrialFiles::lastName(QByteArray(path));
    return ppc_pro_task_child_info_transform(name.constData(), status.st_mtim.tv_sec,
                                             S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size));
}

bool granted(const char *)
{
    return true;
}

void notified(bool, const char *) {}

} // namespace trial_streams

void TrialStreams::install()
{
    using namespace trial_streams;
    ppc_set_permission_callback(granted, granted, granted);
    ppc_transfer_set_stream_callback(streamOpen, streamRead, streamClose, streamChildInfo);
    ppc_transfer_set_notify_callback(notified);
    setSlowUs(0);
    disarm();
}

void TrialStreams::setSlowUs(int microseconds)
{
    trial_streams::state().slowUs = microseconds;
}

void TrialStreams::armMidRead(const QByteArray &path, qint64 at, const QByteArray &content)
{
    QMutexLocker locker(&trial_streams::state().mutex);
    trial_streams::state().midRead = trial_streams::MidRead{path, at, content, false};
}

bool TrialStreams::disarm()
{
    QMutexLocker locker(&trial_streams::state().mutex);
    // Taken before the reset, which would lose it.
    const bool done = trial_streams::state().midRead && trial_streams::state().midRead->fired;
    trial_streams::state().midRead.reset();
    return done;
}

bool TrialStreams::fired()
{
    QMutexLocker locker(&trial_streams::state().mutex);
    return trial_streams::state().midRead && trial_streams::state().midRead->fired;
}

bool TrialStreams::reading(const QByteArray &path)
{
    QMutexLocker locker(&trial_streams::state().mutex);
    return std::any_of(trial_streams::state().open.cbegin(), trial_streams::state().open.cend(),
                       [&](const auto &entry) { return entry.second.path == path; });
}

} // namespace kv::test::trial
