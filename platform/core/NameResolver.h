#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kv {

// Resolves host names to socket addresses without blocking the caller: the system
// resolver runs on a worker and the answer comes back on the main queue. Tests install
// their own resolver.
class NameResolver
{
public:
    struct Result
    {
        int error = 0;                    // 0, or the resolver's own (getaddrinfo) code
        std::vector<QByteArray> addresses; // socket addresses, in the resolver's order, no repeats
    };
    using Callback = std::function<void(const Result &result)>;

    // A lookup in progress. Destroying it cancels the lookup: once the destructor returns
    // the callback is not called any more (destroy it on the main thread, or accept that a
    // call already running there finishes).
    class Lookup
    {
    public:
        virtual ~Lookup() = default;
    };

    virtual ~NameResolver() = default;

    // Starts resolving `host` (a name or a numeric address). `done` runs once, later, on the
    // main queue. nullptr when the lookup cannot start.
    virtual std::unique_ptr<Lookup> resolve(const QString &host, Callback done) = 0;

    static NameResolver &current();
    // nullptr restores the system resolver.
    static void setCurrent(NameResolver *resolver);
};

} // namespace kv
