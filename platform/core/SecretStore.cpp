/*
 * Gives the process one current secret store, and a text form on top of its byte interface. Until
 * setCurrent() installs another store, current() answers with an in-memory one made on first use.
 * An installed store is not owned here, so it must stay alive while it is current.
 */
#include "platform/core/SecretStore.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<SecretStore *> g_current{nullptr};

InMemorySecretStore &defaultStore()
{
    static InMemorySecretStore store;
    return store;
}
} // namespace

SecretStore &SecretStore::current()
{
    SecretStore *installed = g_current.load();
    return installed ? *installed : defaultStore();
}

void SecretStore::setCurrent(SecretStore *store)
{
    g_current.store(store);
}

bool SecretStore::writeText(const QString &key, const QString &value)
{
    // Only a null string removes; an empty one is stored. Removing a key that has no entry also
    // returns true.
    if (value.isNull()) {
        remove(key);
        return true;
    }
    return write(key, value.toUtf8());
}

QString SecretStore::readText(const QString &key) const
{
    const std::optional<QByteArray> secret = read(key);
    if (!secret)
        return {};
    const QString text = QString::fromUtf8(*secret);
    // An empty secret may decode to a null string, which would read as no entry, so it is made
    // empty but not null.
    return text.isNull() ? QStringLiteral("") : text;
}

bool InMemorySecretStore::write(const QString &key, const QByteArray &secret)
{
    QMutexLocker locker(&m_mutex);
    m_secrets.insert(key, secret);
    return true;
}

std::optional<QByteArray> InMemorySecretStore::read(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    auto it = m_secrets.constFind(key);
    if (it == m_secrets.constEnd())
        return std::nullopt;
    return *it;
}

bool InMemorySecretStore::remove(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    return m_secrets.remove(key) > 0;
}

void InMemorySecretStore::clear()
{
    QMutexLocker locker(&m_mutex);
    m_secrets.clear();
}

} // namespace kv
