#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

// The one settings class of the client: server addresses, application credentials and
// the fixed network-check addresses. Defaults come from the settings file built into
// the binary; a file beside the binary, or the one named by the KV_CONFIG environment
// variable, overrides them. Tests point the client at the simulators with setValue().
class KVConfig
{
public:
    static KVConfig &instance();

    QString string(const QString &key) const;
    double number(const QString &key, double fallback = 0.0) const;

    // Overrides one key for the rest of the process (or until reset()).
    void setValue(const QString &key, const QString &value);
    // Drops every override and reloads the files.
    void reset();

    // Convenience accessors for the keys the SDK reads most.
    QString appID() const { return string(QStringLiteral("app/id")); }
    QString appKey() const { return string(QStringLiteral("app/key")); }
    QString signPrefix() const { return string(QStringLiteral("app/signPrefix")); }

private:
    KVConfig();
    void load();

    mutable QReadWriteLock m_lock;
    QHash<QString, QString> m_values;
};
