#pragma once

#include "platform/core/IcmpSocket.h"
#include "platform/core/NameResolver.h"
#include "platform/core/NetworkInterfaceSource.h"
#include "platform/core/ReachabilitySource.h"
#include "platform/core/SystemLog.h"
#include "tests/support/LogCapture.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::test {

// A reachability target whose flags the test sets and whose deliveries the test makes.
class FakeReachabilityTarget final : public ReachabilityTarget, public std::enable_shared_from_this<FakeReachabilityTarget>
{
public:
    QHostAddress address; // for address targets
    QByteArray name;      // for host targets

    // Failure switches and the flags getFlags answers.
    // Atomic: the watcher under test may read them on its own queue.
    std::atomic<bool> failSetCallback{false};
    std::atomic<bool> failSchedule{false};
    std::atomic<bool> failGetFlags{false};
    std::atomic<quint32> currentFlags{0};
    std::atomic<int> getFlagsCalls{0};

    bool setCallback(Callback callback) override;
    bool schedule(Executor executor) override;
    void unschedule() override;
    bool getFlags(quint32 &flags) override;
    QString lastErrorText() const override { return QStringLiteral("fake source refused"); }

    bool isScheduled() const;
    bool hasCallback() const;
    // Hands a delivery of `flags` to the executor, as the source does on a change.
    void deliver(quint32 flags);

private:
    mutable std::mutex m_mutex;
    Callback m_callback;
    Executor m_executor;
    bool m_scheduled = false;
};

// Installed as the process's reachability source by the fixtures of this binary.
class FakeReachabilitySource final : public ReachabilitySource
{
public:
    static FakeReachabilitySource &instance();
    // Installs the source and clears what the previous test set.
    static void install();
    static void uninstall();

    // Applied to the next targets created.
    bool failCreate = false;
    bool failSetCallback = false;
    bool failSchedule = false;
    bool failGetFlags = false;
    quint32 initialFlags = 0;

    std::vector<std::shared_ptr<FakeReachabilityTarget>> created;
    std::shared_ptr<FakeReachabilityTarget> last() const { return created.empty() ? nullptr : created.back(); }

    ReachabilityTargetPtr createWithAddress(const sockaddr *address) override;
    ReachabilityTargetPtr createWithName(const QByteArray &utf8HostName) override;

private:
    std::shared_ptr<FakeReachabilityTarget> make();
    std::mutex m_createdMutex;
};

// A name resolver answering from a table, on a later turn of the main queue.
class FakeNameResolver final : public NameResolver
{
public:
    FakeNameResolver();  // installs itself
    ~FakeNameResolver() override; // restores the system resolver

    void answer(const QString &host, const std::vector<QHostAddress> &addresses);
    void fail(const QString &host, int resolverError);

    std::unique_ptr<Lookup> resolve(const QString &host, Callback done) override;
    int lookups() const { return m_lookups; }

    static QByteArray socketAddress(const QHostAddress &address);

private:
    QHash<QString, Result> m_answers;
    int m_lookups = 0;
};

// ICMP sockets that never touch the network. In echo mode every request is answered with
// the matching reply (for IPv4 with an IP header in front, as the raw kind delivers it); in
// silent mode nothing comes back.
class FakeIcmpNetwork
{
public:
    enum class Mode { Echo, Silent, CannotOpen };

    struct Core; // one open socket's inbox and read handler
    struct State
    {
        Mode mode = Mode::Echo;
        std::vector<QByteArray> sent;
        std::weak_ptr<Core> last;
        int opened = 0;
    };

    FakeIcmpNetwork();  // installs its opener
    ~FakeIcmpNetwork(); // restores the system's sockets

    void setMode(Mode mode) { m_state->mode = mode; }
    int sends() const { return int(m_state->sent.size()); }
    const std::vector<QByteArray> &sent() const { return m_state->sent; }
    int opened() const { return m_state->opened; }
    // Makes the socket opened last readable with `datagram`.
    void inject(const QByteArray &datagram);

    static QByteArray replyTo(const QByteArray &request, bool ipv6, bool withIPv4Header);

private:
    std::shared_ptr<State> m_state;
};

// One up IPv4 interface whose broadcast address the test sets; with an empty address there
// is no interface and no default route, so the computer has no network. Thread-safe.
class FakeNetworkInterfaces final : public NetworkInterfaceSource
{
public:
    FakeNetworkInterfaces();  // installs itself
    ~FakeNetworkInterfaces() override; // restores the Linux source

    void setBroadcast(const QString &address);

    std::unique_ptr<Control> openControl(int &error) override;
    bool interfaces(std::vector<Entry> &entries, int &error) override;
    Gateway defaultGateway() override { return {Gateway::Status::NoDefault, {}, {}}; }

private:
    QString broadcast() const;

    mutable std::mutex m_mutex;
    QString m_broadcast;
};

} // namespace kv::test
