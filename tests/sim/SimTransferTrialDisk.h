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
    // Its whole size again.
    bool room();
    bool full() const { return m_full; }

    // Makes a folder take no new file (a read-only mount of it over itself where mounts can be
    // made, else its write permission taken away), and back.
    static bool makeReadOnly(const QByteArray &folder);
    static void makeWritable(const QByteArray &folder);

private:
    bool resize(qint64 bytes);

    QByteArray m_folder;
    qint64 m_bytes = 0;
    bool m_mounted = false;
    bool m_full = false;
    QString m_problem;
};

} // namespace kv::test::trial
