#pragma once

#include "platform/core/SecretStore.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>

namespace kv {

// The secret store over the system keyring (the Secret Service, through QtKeychain), so
// that passwords and tokens outlive the process. Each entry is one keyring item of the
// service "kvclient" (a setting of the constructor) under the store's key.
//
// Where no keyring answers, the store says so once in the system log and keeps secrets in
// memory for the rest of the run; it never falls back to a file. Calls block their caller
// until the keyring has answered (at most the time-out). The keyring library keeps
// process-wide state bound to the thread that first uses it, so every store speaks to the
// keyring from one thread shared by the process, which ends with the application object.
class KeyringSecretBackend final : public SecretStore
{
public:
    explicit KeyringSecretBackend(QString service = QStringLiteral("kvclient"), int timeoutMs = 10000);
    ~KeyringSecretBackend() override;

    bool write(const QString &key, const QByteArray &secret) override;
    std::optional<QByteArray> read(const QString &key) const override;
    bool remove(const QString &key) override;

    // False once the keyring has proved unavailable and secrets stay in memory.
    bool usesKeyring() const { return m_keyring.load(); }

private:
    enum class Outcome { Done, NotFound, Unavailable };
    struct Answer
    {
        Outcome outcome = Outcome::Unavailable;
        QByteArray data;
    };
    enum class Operation { Read, Write, Delete };
    Answer run(Operation operation, const QString &key, const QByteArray &secret) const;
    void giveUpKeyring(const QString &reason) const;

    QString m_service;
    int m_timeoutMs;

    mutable QMutex m_mutex; // guards m_memory
    mutable QHash<QString, QByteArray> m_memory;
    mutable std::atomic<bool> m_keyring{true};
};

} // namespace kv
