#include "platform/core/NameResolver.h"

#include "platform/core/MainQueue.h"
#include "platform/core/OperationQueue.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <netdb.h>
#include <sys/socket.h>

namespace kv {

namespace {

// What the worker and the asking side share: the answer is handed over only while the
// lookup has not been cancelled.
struct Shared
{
    std::mutex mutex;
    NameResolver::Callback done; // empty once cancelled or answered
};

class SystemLookup final : public NameResolver::Lookup
{
public:
    explicit SystemLookup(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    ~SystemLookup() override
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->done = nullptr;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

NameResolver::Result resolveNow(const QByteArray &host)
{
    NameResolver::Result result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address instead of one per socket type
    addrinfo *list = nullptr;
    const int status = ::getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (status != 0) {
        result.error = status;
        return result;
    }
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        if (!entry->ai_addr || entry->ai_addrlen == 0)
            continue;
        const QByteArray address(reinterpret_cast<const char *>(entry->ai_addr), int(entry->ai_addrlen));
        if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end())
            result.addresses.push_back(address);
    }
    ::freeaddrinfo(list);
    return result;
}

class SystemResolver final : public NameResolver
{
public:
    std::unique_ptr<Lookup> resolve(const QString &host, Callback done) override
    {
        if (!QCoreApplication::instance() || !done)
            return nullptr; // no event loop could ever deliver the answer
        auto shared = std::make_shared<Shared>();
        shared->done = std::move(done);
        const QByteArray name = host.toUtf8();
        m_workers.addOperation([shared, name] {
            const Result result = resolveNow(name);
            MainQueue::post([shared, result] {
                Callback callback;
                {
                    std::lock_guard lock(shared->mutex);
                    callback = std::exchange(shared->done, nullptr);
                }
                if (callback)
                    callback(result);
            });
        });
        return std::make_unique<SystemLookup>(std::move(shared));
    }

private:
    // Lookups block inside the system resolver; a few at once keep one slow name from
    // holding up the others.
    OperationQueue m_workers{4, QStringLiteral("kv.name-resolver")};
};

std::atomic<NameResolver *> g_current{nullptr};

SystemResolver &systemResolver()
{
    static SystemResolver resolver;
    return resolver;
}

} // namespace

NameResolver &NameResolver::current()
{
    NameResolver *installed = g_current.load();
    return installed ? *installed : systemResolver();
}

void NameResolver::setCurrent(NameResolver *resolver)
{
    g_current.store(resolver);
}

} // namespace kv
