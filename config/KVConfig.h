#pragma once

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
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

    // The settings files in the order they are laid over each other, each key of a later one
    // replacing an earlier one's: the copy built in, the file beside the binary (once an
    // application object can say where that is), then `named` when it names one (by default
    // the file KV_CONFIG names).
    static QStringList files();
    static QStringList files(const QString &named);
    // Every key of `files` laid over each other as above, read as this class reads them (a
    // file that cannot be read, or is over a megabyte, gives none). The simulated world reads
    // the client's files through this, so the two never read one value two ways.
    static QHash<QString, QString> read(const QStringList &files);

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
