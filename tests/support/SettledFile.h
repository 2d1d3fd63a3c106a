#pragma once

#include "sim/common/SimFileStamp.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace kv::test {

// Whether a file's times are now a clock step old, so that its version stamp tells its
// versions apart and a transfer of it may later be taken up from the byte reached.
inline bool isSettled(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return kv::sim::SimFileStamp::settled({status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                                          {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}, kv::sim::SimFileStamp::now());
}

// Waits until a file just written is settled (a few milliseconds on a file system with fine
// times, two seconds on one with whole-second times).
inline bool waitSettled(const QString &path)
{
    return waitUntil([&] { return isSettled(path); });
}

} // namespace kv::test
