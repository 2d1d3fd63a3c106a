/*
 * Supplies the test doubles and helpers that the device manager tests share. The manager
 * subclasses can be constructed directly and let a test wait on their high-priority queue. The
 * peer engine and the listener both work as recorders: an overridden call is noted under a mutex,
 * with the thread it came on, and tests read a copy of the list later. The engine then passes the
 * call on to the simulation, while the listener only records.
 */
#pragma once

#include "platform/core/MainQueue.h"
#include "platform/peer/KVPPCEngine.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/reachability/DMRealReachabilityMac.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QMutex>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace kv::test {

// Fresh managers for each test: the shared ones live for the whole process.
class TestDeviceManager : public KVDeviceManager
{
public:
    TestDeviceManager() = default;
    // Queues an empty job and blocks the caller until it has run.
    void drainBackground() { highPriorityQueue().sync([] {}); }
};

class TestDeviceProManager : public KVDeviceProManager
{
public:
    TestDeviceProManager() = default;
    void drainBackground() { highPriorityQueue().sync([] {}); }
};

// A simulated peer engine that also notes where and with what the page cache is opened
// and closed.
class CacheRecordingPeerEngine : public kv::sim::SimPeerEngine
{
public:
    struct CacheCall
    {
        QString operation;
        QString path;
        std::thread::id thread;
    };

    QList<CacheCall> cacheCalls() const
    {
        // The lock covers the copy, so a test can walk the returned list while other threads go on
        // adding calls.
        QMutexLocker locker(&m_cacheCallsMutex);
        return m_cacheCalls;
    }

protected:
    void openCacheModule(const QString &path) override
    {
        // Noted before the call is passed on, so the entry exists even while the simulation is
        // still at work.
        note(QStringLiteral("open"), path);
        SimPeerEngine::openCacheModule(path);
    }
    void closeCacheModule() override
    {
        note(QStringLiteral("close"), {});
        SimPeerEngine::closeCacheModule();
    }

private:
    void note(const QString &operation, const QString &path)
    {
        QMutexLocker locker(&m_cacheCallsMutex);
        m_cacheCalls.append({operation, path, std::this_thread::get_id()});
    }
    mutable QMutex m_cacheCallsMutex;
    QList<CacheCall> m_cacheCalls;
};

// Everything a listener is told, with the thread and the fake clock's time of each call.
class RecordingListener : public KVDeviceListenDelegate
{
public:
    struct Call
    {
        Operation operation;
        QVariant object;
        bool onMainThread = false;
        qint64 atMs = -1;
    };

    // Without a clock the recorded times stay at -1.
    RecordingListener(bool answers, const FakeClock *clock = nullptr) : m_answers(answers), m_clock(clock) {}

    // Gives the same answer for every operation. It does not filter the recording: a method called
    // in spite of a false is still noted.
    bool respondsToOperation(Operation) const override { return m_answers; }

    void cacheInfoDidChanged(KVDeviceManager *, const QVariant &object) override { note(Operation::cacheInfoDidChanged, object); }
    void USBBackupInfoChanged(KVDeviceManager *, const QVariant &object) override { note(Operation::USBBackupInfoChanged, object); }
    void deviceManagerNeedReconnectDevice(KVDeviceManager *) override { note(Operation::deviceManagerNeedReconnectDevice); }
    void deviceManagerBegainLoading(KVDeviceManager *) override { note(Operation::deviceManagerBegainLoading); }
    void deviceManagerEndLoading(KVDeviceManager *, bool connectSuccess) override
    {
        note(Operation::deviceManagerEndLoading, connectSuccess);
    }
    void deviceManagerNetworkChange(KVDeviceManager *) override { note(Operation::deviceManagerNetworkChange); }
    void updatingTaskProgress(KVDeviceManager *, const QVariant &object) override { note(Operation::updatingTaskProgress, object); }
    void updatingFWProgress(KVDeviceManager *, const QVariant &object) override { note(Operation::updatingFWProgress, object); }

    QList<Call> calls() const
    {
        QMutexLocker locker(&m_mutex);
        return m_calls;
    }
    QList<Call> calls(Operation operation) const
    {
        QList<Call> matching;
        // Filters the copy made by calls(). Holding m_mutex here as well would deadlock, because
        // calls() locks it and a QMutex is not recursive.
        for (const Call &call : calls()) {
            if (call.operation == operation)
                matching.append(call);
        }
        return matching;
    }

private:
    void note(Operation operation, const QVariant &object = {})
    {
        QMutexLocker locker(&m_mutex);
        // The thread and time are read during the call itself, so they describe the caller and not
        // the later reader.
        m_calls.append({operation, object, kv::MainQueue::isMainThread(), m_clock ? qint64(m_clock->now().count()) : -1});
    }

    bool m_answers;
    // Not owned: the clock has to live at least until the last call to this listener.
    const FakeClock *m_clock;
    mutable QMutex m_mutex;
    QList<Call> m_calls;
};

// A file that cannot be opened and an empty file both give an empty array, so a caller cannot tell
// them apart.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace kv::test
