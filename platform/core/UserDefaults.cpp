/*
 * Keeps the user's settings in an INI file through QSettings and takes other accounts' access bits
 * off that file. standard() opens the one shared store on first use, under the preferences folder.
 * g_standardMutex guards the making and dropping of that store, and each store's own mutex guards
 * its QSettings.
 */
#include "platform/core/UserDefaults.h"

#include "platform/core/Folders.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {
QMutex g_standardMutex;
std::unique_ptr<UserDefaults> g_standard;
// The file holds the user's folders, accounts and choices: it is made closed to every other
// account before anything is written, and the settings writer keeps the mode of the file it
// replaces.
void closeToOthers(const QString &filePath)
{
    const QByteArray native = QFile::encodeName(filePath);
    // No O_TRUNC, so existing settings stay. O_NOFOLLOW refuses a symbolic link as the last part
    // of the path, and O_NONBLOCK keeps a FIFO there from blocking the open.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat status {};
    // An existing file keeps its old mode through open(), so it is narrowed here: 0644 has 044 set
    // for group and others and becomes 0600.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) != 0)
        ::fchmod(fd, status.st_mode & 0700);
    ::close(fd);
}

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

// Destroys the store, so no reference obtained from standard() may be used after this.
void UserDefaults::resetStandard()
{
    QMutexLocker locker(&g_standardMutex);
    g_standard.reset();
}

// The comma operator runs closeToOthers() before QSettings is constructed.
UserDefaults::UserDefaults(const QString &filePath)
    : m_settings((closeToOthers(filePath), std::make_unique<QSettings>(filePath, QSettings::IniFormat)))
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
    closeToOthers(m_settings->fileName());
}

} // namespace kv
