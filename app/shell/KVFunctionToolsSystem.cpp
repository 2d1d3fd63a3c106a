/*
 * Writes or removes the desktop entry that starts the client at login, and holds the process's one
 * assertion that keeps the display awake. The login choice is kept in the user defaults and read
 * back from there. The keep-awake calls share one process-wide state and take its mutex before
 * they touch the assertion, so they may come from different threads.
 */
#include "app/shell/KVFunctionTools.h"

#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/ScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>

namespace {

// An argument of a desktop entry's Exec line, quoted by the entry format's rules.
QString quotedExecArgument(const QString &argument)
{
    QString out = QStringLiteral("\"");
    // For /opt/a$b the loop puts one backslash before the dollar sign, and the replacement below
    // doubles it, so two reach the file; a % in the path ends up as %%.
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            out += u'\\';
        out += c;
    }
    out += u'"';
    // The entry format reads "%" as a field code and "\" as an escape at its own level too.
    return out.replace(u'%', QStringLiteral("%%")).replace(u'\\', QStringLiteral("\\\\"));
}

// The one display-sleep assertion of the process, over the installed inhibitor. A newly
// installed inhibitor is taken up once nothing is held through the old one.
struct KeepWake
{
    QMutex mutex;
    std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor;
    std::unique_ptr<kv::KeepWakeAssertion> assertion;

    // The caller must hold the mutex. A held assertion (non-zero ID) stays with the inhibitor it
    // was taken through, so that the release reaches the same one.
    kv::KeepWakeAssertion &current()
    {
        const auto installed = kv::ScreenSaverInhibitor::shared();
        if (!assertion || (installed != inhibitor && assertion->assertionID() == 0)) {
            inhibitor = installed;
            assertion = std::make_unique<kv::KeepWakeAssertion>(inhibitor);
        }
        return *assertion;
    }
};

KeepWake &keepWake()
{
    // Never deleted, so a call made while the process is winding down still finds a live mutex.
    static KeepWake *const instance = new KeepWake;
    return *instance;
}

} // namespace

QString KVFunctionTools::autoStartEntryPath()
{
    return kv::Folders::preferences() + QStringLiteral("/autostart/") + kLaunchHelperIdentifier
        + QStringLiteral(".desktop");
}

void KVFunctionTools::autoStartApp(bool enabled)
{
    const QString path = autoStartEntryPath();
    bool done = true;
    if (enabled) {
        const QString program = QCoreApplication::applicationFilePath();
        const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("kvclient")
                                                                           : QCoreApplication::applicationName();
        QSaveFile file(path);
        // The folder has to exist first, since QSaveFile opens its temporary file there; an old
        // entry stays whole until commit() replaces it.
        done = kv::Folders::ensure(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly);
        if (done) {
            const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                                                 "X-GNOME-Autostart-enabled=true\nNoDisplay=true\n")
                                      .arg(name, quotedExecArgument(program));
            file.write(entry.toUtf8());
            done = file.commit();
        }
    } else if (QFile::exists(path)) {
        done = QFile::remove(path);
    }
    if (!done)
        kv::SystemLog::write(QStringLiteral("autostart entry not %1: %2").arg(enabled ? QStringLiteral("written") : QStringLiteral("removed"), path));
    // Stored even when the file step failed: autoStartAppIsOpen() reports the user's last choice,
    // not whether the entry exists.
    kv::UserDefaults::standard().setValue(kAutoLaunchKey, enabled);
}

bool KVFunctionTools::autoStartAppIsOpen() const
{
    return kv::UserDefaults::standard().value(kAutoLaunchKey, false).toBool();
}

void KVFunctionTools::computerKeepWake()
{
    KeepWake &state = keepWake();
    QMutexLocker locker(&state.mutex);
    state.current().take(kv::KeepWakeAssertion::kReason);
}

void KVFunctionTools::destoryComputerKeepWakeAssertionID()
{
    KeepWake &state = keepWake();
    QMutexLocker locker(&state.mutex);
    state.current().release();
}

quint32 KVFunctionTools::keepWakeAssertionID()
{
    KeepWake &state = keepWake();
    QMutexLocker locker(&state.mutex);
    return state.current().assertionID();
}
