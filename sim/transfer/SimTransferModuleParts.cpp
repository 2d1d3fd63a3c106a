// What a local source is now, as an upload takes it up.

#include "sim/transfer/SimTransferModule.h"

#include "sim/common/SimFileStamp.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kv::sim {

SimFileVersion SimTransferModule::sourceVersion(const QString &path)
{
    // A version taken within a clock step of its change time could name the next one too:
    // the file is looked at again once that step has passed, a few times at most.
    SimFileVersion version = SimFileVersion::ofPath(path);
    for (int looks = 0; looks < 4 && version.valid() && !version.settled; ++looks) {
        const qint64 step = SimFileStamp::timeStepNanoseconds(version.changed);
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(step, 2100000000)));
        version = SimFileVersion::ofPath(path);
    }
    return version;
}

} // namespace kv::sim
