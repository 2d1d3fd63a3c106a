/*
 * Ties the application to two desktop services: starting at login and keeping the display awake.
 * The login part writes the autostart entry and a user default together, and answers from the
 * default alone. The keep-awake calls share one process-wide assertion, and each takes its mutex
 * before asking current() for it.
 */
#include "app/utilities/KVFunctionTools.h"

#include "app/utilities/KVAutostartEntry.h"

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

// The one display-sleep assertion of the process, over the installed inhibitor. A newly
// installed inhibitor is taken up once nothing is held through the old one.
struct KeepWake
{
    QMutex mutex;
    std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor;
    std::unique_ptr<kv::KeepWakeAssertion> assertion;

    kv::KeepWakeAssertion &current()
    {
        const auto installed = kv::ScreenSaverInhibitor::shared();
        // While an ID is held the old assertion stays, even with a new inhibitor installed, so
        // release() reaches the one that was taken; the swap waits for an ID of 0.
        if (!assertion || (installed != inhibitor && assertion->assertionID() == 0)) {
            inhibitor = installed;
            assertion = std::make_unique<kv::KeepWakeAssertion>(inhibitor);
        }
        return *assertion;
    }
};

KeepWake &keepWake()
{
    // Allocated and never deleted, so a thread that calls in during exit still finds a live mutex.
    static KeepWake *const instance = new KeepWake;
    return *instance;
}

} // namespace

QString KVFunctionTools::autoStartEntryPath()
{
    return KVAutostartEntry::path(kLaunchHelperIdentifier);
}

void KVFunctionTools::autoStartApp(bool enabled)
{
    KVAutostartEntry::setEnabled(kLaunchHelperIdentifier, enabled);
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
