/*
 * Passes web addresses and local files to an opener function and asks the file manager over D-Bus
 * to show items. openLocalFile consults isLaunchable first and sends what the desktop would run to
 * revealFile, which falls back to opening the containing folder. One shared instance, guarded by a
 * mutex, is created on first use and can be replaced.
 */
#include "app/webapi/KVDesktopOpener.h"

#include "platform/core/MainQueue.h"
#include "platform/gui/SessionBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QMutex>

namespace {

// Guards installedOpener, which shared() and install() may touch from different threads.
QMutex installedMutex;
std::shared_ptr<KVDesktopOpener> installedOpener;

// Types the desktop's opener would run rather than show; a subtype counts as well.
const char *const kLaunchableTypes[] = {
    "application/x-executable",      "application/x-pie-executable", "application/x-sharedlib",
    "application/x-shellscript",     "application/x-desktop",        "application/vnd.appimage",
    "application/x-ms-dos-executable", "application/x-msdownload",   "application/x-msi",
    "application/x-java-archive",    "application/x-flatpak",        "application/vnd.flatpak.ref",
    "application/x-deb",             "application/vnd.debian.binary-package", "application/x-rpm",
    "application/x-perl",            "text/x-python",                "text/x-python3",
};

} // namespace

// The connection passed on is only a placeholder; with m_sessionBus set, revealFile asks
// kv::SessionBus::user() for the real one each time.
KVDesktopOpener::KVDesktopOpener()
    : KVDesktopOpener(QDBusConnection(QString()), [](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    // The session bus is reached only when something is revealed.
    m_sessionBus = true;
}

KVDesktopOpener::KVDesktopOpener(QDBusConnection bus, Opener opener) : m_bus(std::move(bus)), m_opener(std::move(opener))
{
}

// Created under the lock, so two first callers get the same instance. The returned pointer keeps
// that instance alive even if install() replaces it meanwhile.
std::shared_ptr<KVDesktopOpener> KVDesktopOpener::shared()
{
    QMutexLocker locker(&installedMutex);
    if (!installedOpener)
        installedOpener = std::make_shared<KVDesktopOpener>();
    return installedOpener;
}

void KVDesktopOpener::install(std::shared_ptr<KVDesktopOpener> opener)
{
    QMutexLocker locker(&installedMutex);
    installedOpener = std::move(opener);
}

bool KVDesktopOpener::openWebAddress(const QUrl &url) const
{
    const QString scheme = url.scheme().toLower();
    // The host is required because an address such as "https:page" parses with the right scheme
    // but names no server.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return m_opener && m_opener(url);
}

bool KVDesktopOpener::openLocalFile(const QString &path) const
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return false;
    // Must come before the opener is called, which would run such a file. The caller gets false
    // though the file manager may well show the item.
    if (isLaunchable(path)) {
        revealFile(path);
        return false;
    }
    return m_opener && m_opener(QUrl::fromLocalFile(info.absoluteFilePath()));
}

void KVDesktopOpener::revealFile(const QString &path, RevealBlock done) const
{
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    // Copied so that the closures need no access to this object, which may be gone by the time the
    // file manager answers.
    const Opener opener = m_opener;
    const auto fallBack = [opener, absolute, done] {
        // No file manager answered: the folder holding the item is shown instead (a folder
        // is never launched, whatever the item is).
        if (opener)
            opener(QUrl::fromLocalFile(QFileInfo(absolute).absolutePath()));
        if (done)
            done(false);
    };
    const QDBusConnection bus = m_sessionBus ? kv::SessionBus::user() : m_bus;
    if (!bus.isConnected()) {
        // Posted, so the block runs on the main queue here just as it does after a bus reply.
        kv::MainQueue::post(fallBack);
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath,
                                                          kFileManagerInterface, QStringLiteral("ShowItems"));
    // The address is fully encoded, as the receiver expects a URI: a space in a file name travels
    // as %20.
    message << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager that starts slowly never holds the GUI thread. The watcher
    // lives on the GUI thread, where its answer is delivered.
    kv::MainQueue::post([bus, message, fallBack, done] {
        // No reply within kRevealTimeoutMs (3000 ms) ends the call as an error, which leads to the
        // fallback. The watcher has no parent and deletes itself once finished; deleteLater is
        // needed because it is still emitting its signal.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kRevealTimeoutMs));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [fallBack, done](QDBusPendingCallWatcher *call) {
                             call->deleteLater();
                             if (call->isError())
                                 fallBack();
                             else if (done)
                                 done(true);
                         });
    });
}

bool KVDesktopOpener::isLaunchable(const QString &path)
{
    const QFileInfo info(path);
    // Limited to files because folders normally carry the executable bit too, which there only
    // means they can be entered.
    if (info.isFile() && info.isExecutable())
        return true;
    static const QMimeDatabase database;
    // The type is looked up by name alone and again with the content taken into account, and
    // either is enough: a shell script saved without an extension can still be recognised by its
    // first line.
    const QList<QMimeType> candidates{database.mimeTypeForFile(info, QMimeDatabase::MatchExtension),
                                      database.mimeTypeForFile(info, QMimeDatabase::MatchDefault)};
    for (const QMimeType &type : candidates) {
        for (const char *launchable : kLaunchableTypes) {
            if (type.inherits(QLatin1String(launchable)))
                return true;
        }
    }
    return false;
}
