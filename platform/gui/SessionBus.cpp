#include "platform/gui/SessionBus.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace kv {

QDBusConnection SessionBus::user()
{
    if (!named(QProcessEnvironment::systemEnvironment()))
        return QDBusConnection(QString());
    return QDBusConnection::sessionBus();
}

bool SessionBus::named(const QProcessEnvironment &environment)
{
    if (!environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).isEmpty())
        return true;
    // As the bus library takes it: a socket of this user's itself; a file, a link or another
    // user's socket is no bus.
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    if (runtime.isEmpty())
        return false;
    struct stat info = {};
    return ::lstat(QFile::encodeName(runtime + QStringLiteral("/bus")).constData(), &info) == 0
           && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

} // namespace kv
