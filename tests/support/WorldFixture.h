#pragma once

#include "sim/SimWorld.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kv::test {

// One simulated world per test: a scratch folder, the world started with the tests' own
// application, its peer engine installed as the engine the kit uses, and the client's
// settings pointed at its cloud and box. Everything is put back afterwards (engine, held
// callers, settings), so no test sees another's world.
class WorldFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    kv::sim::SimWorld &world() { return *m_world; }
    QString scratchPath() const { return m_scratch->path(); }
    // The box's REST base on the local network ("http://127.0.0.2:PORT/cloud").
    QString lanBase() const;

    // The world's peer engine, as the kit sees it.
    std::shared_ptr<kv::sim::SimPeerEngine> sim;

    // Puts the local transfer service the module starts on free ports: its HTTP range and
    // its WebSocket, where the client will look. Returns the WebSocket's port; 0 when no
    // free run of ports was found.
    quint16 useFreeTransferServicePorts();

private:
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<kv::sim::SimWorld> m_world;
};

} // namespace kv::test
