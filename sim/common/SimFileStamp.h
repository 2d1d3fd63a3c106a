#pragma once

#include <QtGlobal>

namespace kv::sim {

// When a file's version (SimFileVersion: its inode, size, modification and change times)
// tells its versions apart. A file written again within one step of its file system's clock
// keeps the times it had (whole seconds on some file systems, one kernel clock tick on
// others), so a version taken while its change time was that close to the moment it was
// taken cannot tell itself from the next one: such a version is never trusted to say that a
// file is still what it was. The change time alone decides: every write moves it, and
// `utimensat` as well, whatever the modification time is set to (one dated ahead of the
// clock, by a camera or a card from another time zone, says nothing of the next write), and
// no user program sets it.
class SimFileStamp
{
public:
    struct Time
    {
        qint64 seconds = 0;
        qint64 nanoseconds = 0;
    };

    // The clock the file system stamps its files with, now.
    static Time now();
    // The step of the file system's change times, judged from a change time itself: whole
    // seconds (a time that falls on one; 2 s, for the file systems that count in two) or one
    // kernel clock tick, with a tick's margin.
    static qint64 timeStepNanoseconds(Time changed);
    // Whether a version with this change time, taken at `takenAt`, is one a later write would
    // change: the change time strictly older than that moment by the file system's step. A
    // change time in the future never is.
    static bool settled(Time changed, Time takenAt);
    // Tests: a step of at least this many nanoseconds (0: the file system's alone), so that a
    // file written "all the while" is one whatever the machine's load does to its writer.
    static void setLeastStepNanoseconds(qint64 nanoseconds);
};

} // namespace kv::sim
