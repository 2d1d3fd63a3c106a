#pragma once

#include <QtGlobal>

namespace kv::sim {

// When a file's version stamp (its inode, size, modification and change times) tells its
// versions apart. A file written again within one step of its file system's clock keeps the
// times it had (whole seconds on some file systems, one kernel clock tick on others), so a
// stamp taken while its times were that close to the moment it was taken cannot tell the
// version it names from the next one: such a stamp is never trusted to say that a file is
// still what it was. No user program sets the change time, which is why the stamps carry it.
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
    // The step of the file system's times, judged from a file's own times: whole seconds
    // (every time falls on one; 2 s, for the file systems that count in two) or one kernel
    // clock tick, with a tick's margin.
    static qint64 timeStepNanoseconds(Time modified, Time changed);
    // Whether a stamp with these times, taken at `takenAt`, is one a later write would change:
    // both times strictly older than that moment by the file system's step. A time in the
    // future never is.
    static bool settled(Time modified, Time changed, Time takenAt);
};

} // namespace kv::sim
