#pragma once

#include "sim/common/SimFileStamp.h"

#include <QByteArray>
#include <QString>

namespace kv::sim {

// One version of a file: its device, inode, size, modification and change times, and whether
// it is settled (SimFileStamp: its change time a clock step older than the moment it was
// taken). A file replaced by another has a new inode; one written again in place a new change
// time, even when its size and modification time were put back (`touch -d`, `cp -p`,
// `rsync -t`), since no program sets the change time. Only a settled version is one a later
// write is sure to change, so only a settled version may stand for the file's bytes later:
// the box's validator ("ETag", a weak one otherwise), the box's digest cache (an unsettled
// version is hashed at each answer), and the transfer service's record of an upload's source
// (an unsettled one is never taken up again).
class SimFileVersion
{
public:
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = -1; // -1: the file could not be looked at
    SimFileStamp::Time modified;
    SimFileStamp::Time changed;
    bool settled = false;

    // The version of an open file, or of the regular file at `path` (links followed), now.
    static SimFileVersion of(int fd);
    static SimFileVersion ofPath(const QString &path);
    // The version of the regular file at `path` as a source about to be read whole: as ofPath,
    // but never settled while a writer holds the file open. One write of many bytes sets the
    // file's times once, as it begins, and goes on growing the file for as long as its writer
    // is held, so by its times alone such a file looks settled at any size it passed through.
    // Where the kernel cannot say (no lease on this file system, another user's file), the
    // times alone decide, as in ofPath.
    static SimFileVersion ofSource(const QString &path);
    // Whether the open file is held open for writing now, by this process or another: the
    // kernel refuses a read lease on a file open for writing; one granted is let go at once.
    // False where no lease can be had (a file system without them, another user's file).
    static bool heldByAWriter(int fd);
    // The version with these fields, taken at `takenAt`.
    static SimFileVersion from(qint64 device, qint64 inode, qint64 size, SimFileStamp::Time modified,
                               SimFileStamp::Time changed, SimFileStamp::Time takenAt);

    bool valid() const { return size >= 0; }
    // The same version of the same file: every field but `settled`.
    bool sameAs(const SimFileVersion &other) const;

    // The box's validator of this version: strong while settled, else weak ("W/"); empty
    // when not valid.
    QByteArray entityTag() const;
    // What the box's digest cache keys a version by; empty when not valid.
    QByteArray key() const;
    // What the transfer service keeps in its journal of an upload's source; empty when not
    // valid or not settled. Journals of older runs hold the first three fields alone: such a
    // stamp never equals one taken now.
    QString stamp() const;

    // Tests: every version from now on is taken with its times cut to whole seconds, as a file
    // system with whole-second times gives them.
    static void setWholeSecondTimes(bool wholeSeconds);
};

} // namespace kv::sim
