#include "app/client/KVRoadHome.h"

#include "app/client/KVEmbeddedWorld.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

bool g_active = false;

} // namespace

KVRoadHome::~KVRoadHome()
{
    g_active = false;
}

std::unique_ptr<KVRoadHome> KVRoadHome::enter(QString *why)
{
    std::unique_ptr<KVRoadHome> home(new KVRoadHome);
    home->m_folder = KVEmbeddedWorld::makeRunFolder(QStringLiteral("road"));
    if (!home->m_folder || !home->m_folder->isValid()) {
        *why = home->m_folder ? home->m_folder->errorString() : QStringLiteral("no temporary folder");
        return nullptr;
    }
    home->m_path = home->m_folder->path();
    const QDir root(home->m_path);
    // The home and every XDG folder a program keeps the user's things in: the settings, the
    // data (the kept box, the transfer list, the caches of pictures), the caches and state. A
    // road's downloads go to "Downloads" under the home, as on a desktop without a folder list.
    const struct
    {
        const char *variable;
        const char *folder;
    } places[] = {
        {"HOME", ""},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_STATE_HOME", ".local/state"},
    };
    for (const auto &place : places) {
        const QString path = root.filePath(QLatin1String(place.folder));
        if (!root.mkpath(QLatin1String(place.folder)) && *place.folder) {
            *why = QStringLiteral("cannot make ") + path;
            return nullptr;
        }
        qputenv(place.variable, QFile::encodeName(QDir::cleanPath(path)));
    }
    // Folders the desktop's list may name outside the home (a download folder elsewhere) are
    // read from the list under XDG_CONFIG_HOME, which the road's home does not hold.
    for (const char *variable : {"XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR"})
        qunsetenv(variable);
    g_active = true;
    return home;
}

bool KVRoadHome::active()
{
    return g_active;
}
