#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

namespace kv {

// Where passwords and tokens are kept. There is no plain-text fallback: a store that
// cannot keep a secret says so and the secret is not written anywhere else.
class SecretStore
{
public:
    virtual ~SecretStore() = default;

    virtual bool write(const QString &key, const QByteArray &secret) = 0;
    virtual std::optional<QByteArray> read(const QString &key) const = 0;
    virtual bool remove(const QString &key) = 0;

    // A text secret in UTF-8. A null text removes the entry; the answer says whether the
    // store did what was asked.
    bool writeText(const QString &key, const QString &value);
    // Null when there is no entry.
    QString readText(const QString &key) const;

    static SecretStore &current();
    // nullptr restores the default store.
    static void setCurrent(SecretStore *store);
};

// Keeps secrets in memory for the life of the process.
class InMemorySecretStore final : public SecretStore
{
public:
    bool write(const QString &key, const QByteArray &secret) override;
    std::optional<QByteArray> read(const QString &key) const override;
    bool remove(const QString &key) override;
    void clear();

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_secrets;
};

} // namespace kv
