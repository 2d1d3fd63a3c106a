/*
 * Mounts a tmpfs at a folder and makes it run short of bytes or inodes by remounting it with
 * tighter limits, not by writing filler into it. The constructor makes the mount, and the methods
 * that resize or move it return false when that failed. Filling measures what is in use with
 * statfs and hands that to `resize` as the new limit; `room` restores the limits. The static
 * helpers keep no state and work on a path by bind mounts or mode bits.
 */
#include "tests/sim/SimTransferTrialDisk.h"

#include "tests/support/ScratchMounts.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace kv::test::trial {

// The folder is made even when no mount follows, so the caller still has a plain folder there. An
// mkdir that fails because the folder exists is harmless.
TrialDisk::TrialDisk(const QByteArray &folder, qint64 bytes)
    : m_folder(folder)
    , m_bytes(bytes)
{
    ::mkdir(folder.constData(), 0755);
    if (!OwnMountNamespace::inside()) {
        m_problem = QStringLiteral("mounts are made only in a mount namespace of the test's own");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",nr_inodes=" + QByteArray::number(kInodes) + ",mode=0755";
    m_mounted = ::mount("kvtrial", folder.constData(), "tmpfs", 0, options.constData()) == 0;
    if (!m_mounted)
        m_problem = QStringLiteral("mounting a memory disk failed: ") + QString::fromLocal8Bit(std::strerror(errno));
}

TrialDisk::~TrialDisk()
{
    // A lazy detach succeeds even while a process still holds files open there, where a plain
    // unmount would fail with EBUSY.
    if (m_mounted)
        ::umount2(m_folder.constData(), MNT_DETACH);
}

// Remounting keeps the files. tmpfs refuses a limit below what is in use, which the filling loops
// rely on.
bool TrialDisk::resize(qint64 bytes, qint64 inodes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",nr_inodes=" + QByteArray::number(inodes);
    return ::mount(nullptr, m_folder.constData(), nullptr, MS_REMOUNT, options.constData()) == 0;
}

bool TrialDisk::fill()
{
    if (!m_mounted)
        return false;
    // What it holds grows while it is measured: a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        struct statfs status{};
        if (::statfs(m_folder.constData(), &status) != 0)
            return false;
        const qint64 used = qint64(status.f_blocks - status.f_bfree) * qint64(status.f_bsize);
        // The added block also keeps the size of an empty disk from being 0, which tmpfs takes as
        // no limit.
        if (resize(used + qint64(status.f_bsize), kInodes)) {
            m_full = true;
            return true;
        }
    }
    return false;
}

bool TrialDisk::fillInodes()
{
    if (!m_mounted)
        return false;
    for (int attempt = 0; attempt < 20; ++attempt) {
        struct statfs status{};
        if (::statfs(m_folder.constData(), &status) != 0)
            return false;
        // Passing `m_bytes` lifts an earlier `fill`, as `fill` lifts this limit by passing
        // `kInodes`: the two shortages do not add up.
        if (resize(m_bytes, qint64(status.f_files - status.f_ffree))) {
            m_full = true;
            return true;
        }
    }
    return false;
}

bool TrialDisk::room()
{
    if (!m_mounted || !resize(m_bytes, kInodes))
        return false;
    m_full = false;
    return true;
}

bool TrialDisk::makeReadOnly(const QByteArray &folder)
{
    if (OwnMountNamespace::inside()) {
        if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        // A bind mount ignores MS_RDONLY when it is made, so read-only takes this second call; if
        // it fails, the writable bind is taken off again.
        if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0)
            return true;
        ::umount2(folder.constData(), MNT_DETACH);
        return false;
    }
    // Permissions do not stop the superuser.
    return ::geteuid() != 0 && ::chmod(folder.constData(), 0555) == 0;
}

void TrialDisk::makeWritable(const QByteArray &folder)
{
    // Takes off only the topmost mount, so call it once for each `makeReadOnly` that succeeded.
    if (OwnMountNamespace::inside())
        ::umount2(folder.constData(), MNT_DETACH);
    else
        ::chmod(folder.constData(), 0755);
}

bool TrialDisk::moveTo(const QByteArray &folder)
{
    if (!m_mounted || ::mount(m_folder.constData(), folder.constData(), nullptr, MS_MOVE, nullptr) != 0)
        return false;
    // Later resizes, measurements and the destructor's unmount go by this path.
    m_folder = folder;
    return true;
}

bool TrialDisk::makeUnwritable(const QByteArray &folder)
{
    return ::chmod(folder.constData(), 0555) == 0;
}

bool TrialDisk::makeUnreadable(const QByteArray &file)
{
    return ::chmod(file.constData(), 0) == 0;
}

bool TrialDisk::makeUsable(const QByteArray &path)
{
    struct stat status{};
    // chmod follows links, so a link is left alone lest its target's mode change.
    if (::lstat(path.constData(), &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    const mode_t usable = S_ISDIR(status.st_mode) ? 0755 : 0644;
    if ((status.st_mode & 0777) == usable)
        return false;
    return ::chmod(path.constData(), usable) == 0;
}

} // namespace kv::test::trial
