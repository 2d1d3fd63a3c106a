#pragma once

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Completions.h"
#include "tests/support/Wait.h"

#include <functional>

namespace kv::test {

// A fresh command engine over a fresh simulated peer engine for each test. Queued commands
// and their main-queue answers are drained before the peer engine goes away, so no answer
// of one test lands in the next.
class CommandEngineFixture : public WorldFixture
{
protected:
    void TearDown() override
    {
        engine.queue().waitUntilAllOperationsAreFinished();
        drainEvents();
        WorldFixture::TearDown();
    }

    // Runs one command and waits for its one answer on the main queue.
    KVResponseInfoPtr answerOf(const std::function<KVRequestInfoPtr(KVResponseBlock)> &command)
    {
        return runOnce([&](KVResponseBlock done) { EXPECT_TRUE(command(std::move(done))); }).response;
    }

    KVConnectCommandSendEngine engine;
};

} // namespace kv::test
