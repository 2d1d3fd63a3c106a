#include "platform/core/UserDefaults.h"

#include "platform/core/Folders.h"

#include <QDir>
#include <QSettings>

namespace kv {

namespace {
QMutex g_standardMutex;
std::unique_ptr<UserDefaults> g_standard;
} // namespace

UserDefaults &UserDefaults::standard()
{
    QMutexLocker locker(&g_standardMutex);
    if (!g_standard) {
        const QString folder = Folders::preferences();
        Folders::ensure(folder);
        g_standard = std::make_unique<UserDefaults>(QDir(folder).filePath(QStringLiteral("kvclient.defaults.ini")));
    }
    return *g_standard;
}

void UserDefaults::resetStandard()
{
    QMutexLocker locker(&g_standardMutex);
    g_standard.reset();
}

UserDefaults::UserDefaults(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

UserDefaults::~UserDefaults() = default;

QVariant UserDefaults::value(const QString &key, const QVariant &fallback) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->value(key, fallback);
}

bool UserDefaults::contains(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_settings->contains(key);
}

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    m_settings->setValue(key, value);
}

void UserDefaults::remove(const QString &key)
{
    QMutexLocker locker(&m_mutex);
    m_settings->remove(key);
}

void UserDefaults::synchronize()
{
    QMutexLocker locker(&m_mutex);
    m_settings->sync();
}

} // namespace kv
