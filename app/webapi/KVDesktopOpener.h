#pragma once

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// How the application hands files and addresses to the desktop: the desktop's opener for
// documents and web addresses, the file manager for showing a file in its folder. A file the
// desktop would run (an executable bit, or a launchable type such as a shell script, desktop
// entry, AppImage or executable) is only ever revealed, never opened.
//
// Revealing asks org.freedesktop.FileManager1 for ShowItems on the session bus; when no file
// manager answers, the opener gets the containing folder instead.
class KVDesktopOpener
{
public:
    // Hands a URL to the desktop's opener; true when it was taken.
    using Opener = std::function<bool(const QUrl &url)>;
    // Whether the file manager showed the item (false: the folder went to the opener).
    using RevealBlock = std::function<void(bool shownByFileManager)>;

    // The session bus and QDesktopServices::openUrl.
    KVDesktopOpener();
    KVDesktopOpener(QDBusConnection bus, Opener opener);

    // The one instance the application uses; tests install their own (null restores it).
    static std::shared_ptr<KVDesktopOpener> shared();
    static void install(std::shared_ptr<KVDesktopOpener> opener);

    // Only http and https addresses; anything else is refused (false).
    bool openWebAddress(const QUrl &url) const;
    // A local file or folder: launchable files are revealed instead (false is returned, as
    // nothing was opened). A missing file is refused.
    bool openLocalFile(const QString &path) const;
    // Shows the item in the file manager, asynchronously; the block runs on the GUI thread.
    void revealFile(const QString &path, RevealBlock done = nullptr) const;

    static bool isLaunchable(const QString &path);

    static inline const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
    static inline const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
    static inline const QString kFileManagerInterface = QStringLiteral("org.freedesktop.FileManager1");
    static constexpr int kRevealTimeoutMs = 3000;

private:
    QDBusConnection m_bus;
    Opener m_opener;
    bool m_sessionBus = false;
};
