/*
 * Makes, reads, compares, copies and removes files through system calls on byte paths. Contents
 * are generated from a seed and compared by fingerprint, and fingerprintOf() keeps a cache shared
 * by the whole process, guarded by a mutex, so unchanged files are not read again. The tree walks
 * look at entries with lstat, so a link below the starting folder is handled as a link and not
 * entered. Failures come back as false, an empty result or -1, and removeAll() reports none.
 */
#include "tests/sim/SimTransferTrialFiles.h"

#include <QHash>
#include <QHashFunctions>
#include <QMutex>
#include <QRandomGenerator>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

namespace kv::test::trial {

QByteArray TrialFiles::contentOf(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    qsizetype i = 0;
    // Whole words first, then single bytes: 64 * 1024 + 7 bytes take 16385 words and 3 tail bytes.
    for (; i + 4 <= bytes.size(); i += 4) {
        const quint32 word = random.generate();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    // Each tail byte is the low byte of a fresh number, so the buffer, created uninitialized, is
    // filled to its end.
    for (; i < bytes.size(); ++i)
        bytes[i] = char(random.generate());
    return bytes;
}

QByteArray TrialFiles::fingerprint(const QByteArray &content)
{
    // Both hash seeds are fixed, so equal contents give equal text within a run. Empty content
    // still yields "0:" and two hashes, which keeps it apart from the empty result fingerprintOf()
    // gives when nothing could be read.
    const size_t one = qHash(QByteArrayView(content), 0x5eed);
    const size_t two = qHash(QByteArrayView(content), 0xfeed);
    return QByteArray::number(content.size()) + ':' + QByteArray::number(quint64(one), 16) + ':'
           + QByteArray::number(quint64(two), 16);
}

QByteArray TrialFiles::fingerprintOf(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat status{};
    // Asking the descriptor rather than the path ties the identity to the file that is read, even
    // if the path is replaced meanwhile. A folder can be opened for reading too and is turned away
    // here.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {};
    }
    // A file read before is read again only once it changed: any write moves its change time.
    // (The trial reads every file of the user's after every step.)
    static QMutex mutex;
    static QHash<QByteArray, std::pair<QByteArray, QByteArray>> seen; // path -> (identity, fingerprint)
    // Device and inode are part of the identity because another file may take over the path with
    // the same size.
    const QByteArray identity = QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino))
                                + ':' + QByteArray::number(qint64(status.st_size)) + ':'
                                + QByteArray::number(qint64(status.st_ctim.tv_sec)) + '.'
                                + QByteArray::number(qint64(status.st_ctim.tv_nsec));
    {
        // The lock covers only the lookup, not the reading; two threads may therefore read one
        // file at once and both store its print.
        QMutexLocker locker(&mutex);
        if (const auto it = seen.constFind(path); it != seen.cend() && it->first == identity) {
            ::close(fd);
            return it->second;
        }
    }
    QByteArray content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read that fails midway gives no print at all, rather than one of half the content.
        if (got < 0) {
            ::close(fd);
            return {};
        }
        if (got == 0)
            break;
        content.append(buffer, got);
    }
    ::close(fd);
    // The identity was taken before the bytes were read, so a change time moved by a write during
    // the read makes the next call read again.
    const QByteArray print = fingerprint(content);
    // The change time moves only with the clock's coarse tick: a write in the tick of the last
    // change may keep it. Only a file unchanged for a while is known by it.
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change at 10.980 s seen at 11.030 s gives 1000 - 950 = 50 ms, too young to be stored.
    const qint64 ageMs = (qint64(now.tv_sec) - status.st_ctim.tv_sec) * 1000 + (now.tv_nsec - status.st_ctim.tv_nsec) / 1000000;
    if (ageMs > 100) {
        QMutexLocker locker(&mutex);
        // The trial's trees hold a few thousand files, each read after every step.
        if (seen.size() > 65536)
            seen.clear();
        // Replaces an older entry of the same path, so the table holds one identity per path.
        seen.insert(path, {identity, print});
    }
    return print;
}

bool TrialFiles::exists(const QByteArray &path)
{
    struct stat status{};
    // A link whose target is gone still counts as existing, since lstat looks at the link itself.
    return ::lstat(path.constData(), &status) == 0;
}

bool TrialFiles::writeAt(int fd, const QByteArray &content, qint64 at)
{
    qint64 written = 0;
    // A short write goes on from where it stopped. Empty content succeeds without a call, and
    // after a failure the bytes already written stay.
    while (written < content.size()) {
        const ssize_t got = ::pwrite(fd, content.constData() + written, static_cast<size_t>(content.size() - written),
                                     at + written);
        if (got <= 0)
            return false;
        written += got;
    }
    return true;
}

bool TrialFiles::writeWhole(const QByteArray &path, const QByteArray &content)
{
    // A link as the last component makes the open fail instead of truncating the link's target.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool whole = writeAt(fd, content, 0);
    // The close comes first in the condition so that the descriptor is closed even when the write
    // failed.
    return ::close(fd) == 0 && whole;
}

QList<QByteArray> TrialFiles::filesUnder(const QByteArray &folder)
{
    QList<QByteArray> found;
    QList<QByteArray> pending{folder};
    while (!pending.isEmpty()) {
        const QByteArray at = pending.takeLast();
        DIR *dir = ::opendir(at.constData());
        // A folder that cannot be opened is skipped, so a missing folder, or a path to a plain
        // file, gives an empty list.
        if (!dir)
            continue;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray path = at + '/' + name;
            struct stat status{};
            // With lstat a link to a folder is listed as a file and not entered, so a circle of
            // links cannot keep the walk going.
            if (::lstat(path.constData(), &status) != 0)
                continue;
            if (S_ISDIR(status.st_mode))
                pending.append(path);
            else
                found.append(path);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

bool TrialFiles::copyTree(const QByteArray &from, const QByteArray &to, const QList<QByteArray> &leftOut)
{
    struct stat folder{};
    // An existing target folder is accepted and merged into. Its mode then stays as it was.
    if (::stat(from.constData(), &folder) != 0 || (::mkdir(to.constData(), folder.st_mode & 07777) != 0 && errno != EEXIST))
        return false;
    DIR *dir = ::opendir(from.constData());
    if (!dir)
        return false;
    // The names are gathered and the folder closed before any copying, so the recursion does not
    // hold one open folder per level.
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != ".." && !leftOut.contains(name))
            names.append(name);
    }
    ::closedir(dir);
    bool whole = true;
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray source = from + '/' + name;
        const QByteArray target = to + '/' + name;
        struct stat status{};
        if (::lstat(source.constData(), &status) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(status.st_mode)) {
            // The call stands before `whole` so that an earlier failure does not skip the rest.
            // leftOut is not passed on, which limits it to the top folder.
            whole = copyTree(source, target) && whole;
        } else if (S_ISLNK(status.st_mode)) {
            char link[4096];
            const ssize_t length = ::readlink(source.constData(), link, sizeof link - 1);
            // readlink adds no terminator, hence the explicit length. An entry already at the
            // target makes symlink fail, and the copy then counts as not whole.
            whole = length >= 0 && ::symlink(QByteArray(link, length).constData(), target.constData()) == 0 && whole;
        } else if (S_ISREG(status.st_mode)) {
            const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
            bool copied = in >= 0 && out >= 0;
            char buffer[64 * 1024];
            // A read error or a short write ends the copy as failed; a read of 0 ends it as
            // complete.
            for (ssize_t got = 0; copied && (got = ::read(in, buffer, sizeof buffer)) != 0;)
                copied = got > 0 && ::write(out, buffer, size_t(got)) == got;
            if (copied) {
                // Mode and times come after the bytes: writing moves the modification time, and
                // the mode given to open is cut by the umask.
                const struct timespec times[2] = {status.st_atim, status.st_mtim};
                ::fchmod(out, status.st_mode & 07777);
                ::futimens(out, times);
            }
            if (in >= 0)
                ::close(in);
            if (out >= 0)
                ::close(out);
            whole = copied && whole;
        }
    }
    // The folder's times are set last, since creating entries in it moves them.
    const struct timespec times[2] = {folder.st_atim, folder.st_mtim};
    ::utimensat(AT_FDCWD, to.constData(), times, 0);
    return whole;
}

QList<QByteArray> TrialFiles::namesIn(const QByteArray &folder)
{
    QList<QByteArray> names;
    if (DIR *dir = ::opendir(folder.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
    }
    return names;
}

void TrialFiles::removeAll(const QByteArray &path)
{
    struct stat status{};
    if (::lstat(path.constData(), &status) != 0)
        return;
    // A link to a folder is not a folder to lstat, so it is unlinked and its target keeps its
    // contents.
    if (S_ISDIR(status.st_mode)) {
        for (const QByteArray &name : namesIn(path))
            removeAll(path + '/' + name);
        ::rmdir(path.constData());
        return;
    }
    ::unlink(path.constData());
}

qint64 TrialFiles::madeMs(const QByteArray &path)
{
    struct statx status{};
    if (::statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &status) != 0)
        return -1;
    // The call succeeds even where no birth time is kept; the returned mask tells whether that
    // field was filled.
    const statx_timestamp &at = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_ctime;
    return qint64(at.tv_sec) * 1000 + at.tv_nsec / 1000000;
}

QByteArray TrialFiles::lastName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray TrialFiles::baseName(const QByteArray &name)
{
    // "(n)" before the last dot, or at the end.
    const qsizetype dot = name.lastIndexOf('.');
    // A dot at position 0 starts a hidden name and no extension, so ".bin(2)" is searched at its
    // end and becomes ".bin".
    const qsizetype end = dot > 0 ? dot : name.size();
    if (end < 3 || name.at(end - 1) != ')')
        return name;
    qsizetype open = end - 2;
    while (open >= 0 && name.at(open) >= '0' && name.at(open) <= '9')
        --open;
    // For "x(2).bin" end is 4 and open stops at 1, giving "x" + ".bin". In "x().bin" open stays at
    // end - 2, no digit was found, and the name is kept.
    if (open < 0 || open == end - 2 || name.at(open) != '(')
        return name;
    return name.left(open) + name.mid(end);
}

QString TrialFiles::shown(const QByteArray &path)
{
    QString text;
    int run = 0;
    char last = 0;
    for (const char c : path) {
        run = c == last ? run + 1 : 0;
        last = c;
        // run is 0 at the first byte of a run, so 8 is the ninth equal byte: twenty equal letters
        // show as eight and one ellipsis.
        if (run == 8) {
            text += QStringLiteral("…");
            continue;
        }
        if (run > 8)
            continue;
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f)
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace kv::test::trial
