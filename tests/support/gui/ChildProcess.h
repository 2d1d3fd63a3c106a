#pragma once

#include <QProcess>

namespace kv::test {

// Ends a helper process the test started: politely first, then for certain.
inline void endChildProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace kv::test
