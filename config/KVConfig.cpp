#include "config/KVConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <mutex>

// The defaults are a resource of the static platform library; a static library's resources
// must be registered by hand.
static void registerDefaults()
{
    Q_INIT_RESOURCE(kvconfig);
}

namespace {

void readInto(const QString &path, QHash<QString, QString> &values)
{
    if (!QFileInfo::exists(path))
        return;
    QSettings file(path, QSettings::IniFormat);
    const QStringList keys = file.allKeys();
    for (const QString &key : keys)
        values.insert(key, file.value(key).toString());
}

} // namespace

KVConfig &KVConfig::instance()
{
    static KVConfig config;
    return config;
}

KVConfig::KVConfig()
{
    load();
}

void KVConfig::load()
{
    static std::once_flag registered;
    std::call_once(registered, registerDefaults);
    QHash<QString, QString> values;
    readInto(QStringLiteral(":/config/kvclient.conf"), values);
    if (QCoreApplication::instance()) {
        readInto(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kvclient.conf")),
                 values);
    }
    const QByteArray named = qgetenv("KV_CONFIG");
    if (!named.isEmpty())
        readInto(QString::fromLocal8Bit(named), values);
    QWriteLocker locker(&m_lock);
    m_values = std::move(values);
}

QString KVConfig::string(const QString &key) const
{
    QReadLocker locker(&m_lock);
    return m_values.value(key);
}

double KVConfig::number(const QString &key, double fallback) const
{
    bool ok = false;
    const double value = string(key).toDouble(&ok);
    return ok ? value : fallback;
}

void KVConfig::setValue(const QString &key, const QString &value)
{
    QWriteLocker locker(&m_lock);
    m_values.insert(key, value);
}

void KVConfig::reset()
{
    load();
}
