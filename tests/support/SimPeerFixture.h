#pragma once

#include "config/KVConfig.h"
#include "platform/peer/KVPPCEngine.h"
#include "sim/peer/SimPeerEngine.h"

#include <gtest/gtest.h>

#include <memory>

namespace kv::test {

// Installs a fresh simulated peer engine for each test and removes it afterwards, so no
// test sees another's scripts, calls or session.
class SimPeerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Some commands ask whether the internet answers: let them ask a closed local port.
        KVConfig::instance().setValue(QStringLiteral("network/checkUrl"), QStringLiteral("http://127.0.0.1:9/"));
        sim = std::make_shared<kv::sim::SimPeerEngine>();
        KVPPCEngine::install(sim);
    }
    void TearDown() override
    {
        sim->unblockAll(); // a test that failed half-way must not leave callers held
        KVPPCEngine::install(nullptr);
        sim.reset();
    }

    std::shared_ptr<kv::sim::SimPeerEngine> sim;
};

} // namespace kv::test
