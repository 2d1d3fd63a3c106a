#pragma once

#include <QMutex>

#include <memory>

namespace kv {

// The one process-wide, replaceable implementation of an interface: the application
// installs it at start-up and tests install their own. Thread-safe; one slot per type.
template<typename T>
class InstalledInstance
{
public:
    static void install(std::shared_ptr<T> instance)
    {
        QMutexLocker locker(&mutex());
        slot() = std::move(instance);
    }

    // The installed one; null when none is.
    static std::shared_ptr<T> get()
    {
        QMutexLocker locker(&mutex());
        return slot();
    }

    // The installed one, made by `make` and installed on first use when none is.
    template<typename Make>
    static std::shared_ptr<T> getOrMake(Make make)
    {
        QMutexLocker locker(&mutex());
        if (!slot())
            slot() = make();
        return slot();
    }

private:
    static QMutex &mutex()
    {
        static QMutex instance;
        return instance;
    }
    static std::shared_ptr<T> &slot()
    {
        static std::shared_ptr<T> instance;
        return instance;
    }
};

} // namespace kv
