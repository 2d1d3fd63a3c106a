#pragma once

#include "sim/SimWorld.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class KVDeviceManager;
class KVDeviceListenDelegate;

namespace kv::test {

// One simulated world per test: a scratch folder, the world started with the tests' own
// application, its peer engine installed as the engine the kit uses, and the client's
// settings pointed at its cloud and box. Everything is put back afterwards (engine, held
// callers, settings, and the shared device managers' listeners, progress handlers and
// scan-login blocks once their tunnel and network queues are idle), so no test sees
// another's world; only a listener made during the test for the rest of the process stays.
class WorldFixture : public ::testing::Test
{
protected:
    ~WorldFixture() override;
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
    // What the kit's shared device managers hold that a test may change: the fixture puts it
    // back, so no handler or listener of one test outlives it into the next.
    struct SharedManagerState
    {
        KVDeviceManager *manager = nullptr;
        std::shared_ptr<KVDeviceListenDelegate> delegate;
        std::function<QVariantMap()> spaceNames;
        std::function<QString()> language;
    };
    void restoreSharedManagers();

    QList<SharedManagerState> m_managers;
    // Listeners that took a shared manager which had none during the test, put aside at the
    // tear-down: one the test held is gone once the fixture is, and one still alive then was
    // made during the test for the rest of the process (a shared object that becomes the
    // manager's listener when first made, and never again), which goes back in its place.
    struct LaterListener
    {
        KVDeviceManager *manager = nullptr;
        std::weak_ptr<KVDeviceListenDelegate> listener;
    };
    QList<LaterListener> m_laterListeners;
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<kv::sim::SimWorld> m_world;
};

} // namespace kv::test
