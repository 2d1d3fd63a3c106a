/*
 * Answers where each of the user's folders lies, and creates or closes folders on request. The
 * lookups read one shared root under its mutex: a non-empty root gives a fixed subfolder name
 * below it, an empty one leaves the choice to QStandardPaths. A lookup only builds a path, so a
 * caller that needs the folder on disk passes the result to ensure() or ensurePrivate().
 */
#include "platform/core/Folders.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>

#include <sys/stat.h>

namespace kv {

namespace {

QMutex g_mutex;
QString g_root;

QString underRoot(const char *name, QStandardPaths::StandardLocation location)
{
    // root() returns a copy and has released the mutex, which is not recursive, before a path is
    // built.
    const QString root = Folders::root();
    if (!root.isEmpty())
        return QDir(root).filePath(QString::fromLatin1(name));
    return QStandardPaths::writableLocation(location);
}

} // namespace

void Folders::setRoot(const QString &root)
{
    QMutexLocker locker(&g_mutex);
    g_root = root;
}

QString Folders::root()
{
    QMutexLocker locker(&g_mutex);
    return g_root;
}

QString Folders::caches() { return underRoot("Caches", QStandardPaths::GenericCacheLocation); }
QString Folders::documents() { return underRoot("Documents", QStandardPaths::DocumentsLocation); }
QString Folders::desktop() { return underRoot("Desktop", QStandardPaths::DesktopLocation); }
QString Folders::downloads() { return underRoot("Downloads", QStandardPaths::DownloadLocation); }
QString Folders::applicationSupport()
{
    return underRoot("ApplicationSupport", QStandardPaths::GenericDataLocation);
}
QString Folders::preferences() { return underRoot("Preferences", QStandardPaths::GenericConfigLocation); }

QString Folders::preferencePanes()
{
    const QString root = Folders::root();
    if (!root.isEmpty())
        return QDir(root).filePath(QStringLiteral("PreferencePanes"));
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("PreferencePanes"));
}

bool Folders::ensure(const QString &path)
{
    // An empty path is refused; mkpath() also answers true for a folder that is already there.
    return !path.isEmpty() && QDir().mkpath(path);
}

bool Folders::ensurePrivate(const QString &path)
{
    return ensure(path) && restrictToOwner(path);
}

bool Folders::restrictToOwner(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    // A link is never followed: the mode goes on the folder itself or not at all.
    if (path.isEmpty() || ::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    // The mask takes in the set-id and sticky bits too, so 0750 and 01700 both go on to chmod.
    if ((status.st_mode & 07777) == 0700)
        return true;
    return ::chmod(native.constData(), 0700) == 0;
}

} // namespace kv
