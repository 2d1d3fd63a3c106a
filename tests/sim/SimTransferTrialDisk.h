#pragma once

// A disk of the trial's own: a memory file system of a given size mounted at a folder, which can
// be made full (no room past what it holds now) and given room again, and read-only folders. A
// mount is made only in a mount namespace of the test's own (OwnMountNamespace), where it goes
// with the process whatever ends it; elsewhere `mounted()` is false and the caller does without.

#include <QByteArray>
#include <QString>

namespace kv::test::trial {

class TrialDisk
{
public:
    TrialDisk(const QByteArray &folder, qint64 bytes);
    ~TrialDisk();
    TrialDisk(const TrialDisk &) = delete;
    TrialDisk &operator=(const TrialDisk &) = delete;

    bool mounted() const { return m_mounted; }
    const QString &problem() const { return m_problem; }
    // No room for one more block past what it holds now; false when that could not be done.
    bool fill();
    // No inode for one more file or folder past those it holds now, its bytes left free: what a
    // disk of many small files meets; false when that could not be done.
    bool fillInodes();
    // Its whole size and all its inodes again.
    bool room();
    // Moves the mount to `folder` (MS_MOVE): the disk is then there, and goes from there.
    bool moveTo(const QByteArray &folder);
    bool full() const { return m_full; }

    // Makes a folder take no new file (a read-only mount of it over itself where mounts can be
    // made, else its write permission taken away), and back.
    static bool makeReadOnly(const QByteArray &folder);
    static void makeWritable(const QByteArray &folder);

    // Makes a folder mode 0555 as a user does (or a file mode 000): what a process without the
    // capabilities to override permissions meets as EACCES. The superuser's own reads and writes
    // here pass; the trial's service drops those capabilities (TrialService).
    static bool makeUnwritable(const QByteArray &folder);
    static bool makeUnreadable(const QByteArray &file);
    // Mode 0755 (a folder) or 0644 (a file) again; whether it was made unwritable or unreadable.
    static bool makeUsable(const QByteArray &path);

private:
    bool resize(qint64 bytes, qint64 inodes);

    QByteArray m_folder;
    qint64 m_bytes = 0;
    static constexpr qint64 kInodes = 1 << 20;
    bool m_mounted = false;
    bool m_full = false;
    QString m_problem;
};

} // namespace kv::test::trial
