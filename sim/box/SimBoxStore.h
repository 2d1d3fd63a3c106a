#pragma once

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>

namespace kv::sim {

class SimBox;

// What a box keeps on its disks between starts, besides the files in its storage folder: the
// recycle bin's entries, share links, activity log, tags and favourites, the encrypted space's
// password, the accounts and their login history, the disks' names, its nickname, its
// firmware version and the settings of its administration (LED, fan, SMB). Passwords are kept
// as salted digests only. What a box forgets when it restarts (sessions, source tokens, tasks
// under way, a client's last sync) is not kept.
//
// The state is one JSON file, written whole to a new file that then takes the old one's name,
// so a crash leaves the old state or the new, never half of one; it is the user's alone
// (0600). It is read defensively: each part on its own, so a damaged part (or entry) is
// dropped and said while the rest is taken up; a file that is no JSON object at all, or far
// too large, is moved aside (its name with ".damaged-<time>") and the box starts with its
// files and a state of its own. Nothing read from it reaches the disk unchecked: recycled
// items are named by their ids in the bin's own folder, and paths are checked as any
// client's.
class SimBoxStore
{
public:
    explicit SimBoxStore(QString stateFile);

    const QString &stateFile() const { return m_stateFile; }

    struct Loaded
    {
        bool found = false;   // a state file was there
        QStringList problems; // what could not be taken up, a line each, in words
    };
    // Takes the kept state into the box (before it starts).
    Loaded load(SimBox &box);
    // Writes the box's state when it differs from what was last read or written; false, with
    // the reason, when it could not be written (the earlier file then stands).
    bool save(SimBox &box, QString *why = nullptr);

    // The box's state as the file holds it, and the taking up of such a text.
    QByteArray stateOf(SimBox &box);
    static QStringList restore(SimBox &box, const QByteArray &text);

    // A file larger than this is taken for a damaged one.
    static constexpr qint64 kMostStateBytes = 64LL * 1024 * 1024;
    // The activity log and login history keep their latest entries only.
    static constexpr qsizetype kMostRecentRecords = 2000;
    static constexpr qsizetype kMostLoginRecords = 500;

private:
    QString m_stateFile;
    QByteArray m_written; // what the file holds as far as this store knows
    bool m_readOnly = false; // a file that could not be read nor moved aside is never written over
    // Each account's digest of the password it has in this run, made once: a digest has a
    // salt of its own, and a new one at each save would write the file again every time.
    QHash<QString, QPair<QString, QString>> m_digests; // user name -> password, digest
};

} // namespace kv::sim
