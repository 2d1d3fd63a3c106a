#pragma once

#include "sim/common/SimFileVersion.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QString>

namespace kv::test {

// Whether a file's change time is now a clock step old, so that its version tells its
// versions apart and a transfer of it may later be taken up from the byte reached.
inline bool isSettled(const QString &path)
{
    return kv::sim::SimFileVersion::ofPath(path).settled;
}

// Waits until a file just written is settled (a few milliseconds on a file system with fine
// times, two seconds on one with whole-second times).
inline bool waitSettled(const QString &path)
{
    return waitUntil([&] { return isSettled(path); });
}

} // namespace kv::test
