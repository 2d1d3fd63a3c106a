#include "app/utilities/KVFunctionTools.h"

#include "media/common/MediaShellServices.h"
#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/device/KVDeviceManager.h"
#include "ui/resources/UIResourceBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>

namespace {

QString ensured(const QString &path)
{
    kv::Folders::ensure(path);
    return path;
}

QString brandedFolderName()
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Come_From_Korvi"));
}

// The branded folder's name in every language the client speaks, the current one first: a
// download folder made while the client spoke one of them stays the user's download folder
// after a switch to another, so the user's files never end up in two folders.
QStringList brandedFolderNames()
{
    static const QStringList others = [] {
        QStringList names;
        const kv::UIResourceBundle bundle = KVFunctionTools::sourceBundle();
        const QStringList tables = QDir(QStringLiteral(":/") + bundle.name()).entryList({QStringLiteral("*.lproj")}, QDir::Dirs);
        for (QString table : tables) {
            table.chop(static_cast<qsizetype>(qstrlen(".lproj")));
            const QString name = bundle.localizedString(QStringLiteral("DL_Come_From_Korvi"), {table});
            if (!name.isEmpty() && name != QLatin1String("DL_Come_From_Korvi") && !names.contains(name))
                names.append(name);
        }
        return names;
    }();
    QStringList names{brandedFolderName()};
    for (const QString &name : others)
        if (!names.contains(name))
            names.append(name);
    return names;
}

// Whether a stored download folder is one the client made: it bears the branded name in some
// language.
bool bearsBrandedName(const QString &folder)
{
    const QStringList names = brandedFolderNames();
    return std::any_of(names.begin(), names.end(), [&folder](const QString &name) { return folder.contains(name); });
}

// A cache tier of the current box and account, so two boxes holding the same path never
// share a picture.
QString tierFolder(const QString &tierName)
{
    KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    const auto account = manager ? manager->currentDeviceAccountInfo() : nullptr;
    return ensured(kv::media::MediaShellServices::tierFolderPath(KVFunctionTools::ourAppDataArea(),
                                                                 device ? device->device_id : QString(),
                                                                 account ? account->userName : QString(), tierName));
}

// The real location of a path: symbolic links and ".." resolved. A path that does not exist
// yet is resolved up to its nearest existing ancestor, and the rest may hold no "." or "..".
// Null for relative paths and for paths no file system call could name.
QString resolvedPath(const QString &path)
{
    if (path.isEmpty() || !path.startsWith(u'/') || path.contains(QChar(0))
        || QFile::decodeName(QFile::encodeName(path)) != path)
        return {};
    QString existing = path;
    QStringList rest;
    while (!QFileInfo(existing).exists()) {
        // A dangling or looping link would lead wherever it points once something is made.
        if (QFileInfo(existing).isSymLink())
            return {};
        const QString parent = KVFunctionTools::deletingLastPathComponent(existing);
        if (parent.isEmpty() || parent == existing)
            return {};
        QString name = existing.mid(parent.size());
        while (name.startsWith(u'/'))
            name.remove(0, 1);
        while (name.endsWith(u'/'))
            name.chop(1);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            return {};
        if (!name.isEmpty())
            rest.prepend(name);
        existing = parent;
    }
    const QString real = QFileInfo(existing).canonicalFilePath();
    if (real.isEmpty())
        return {};
    if (rest.isEmpty())
        return real;
    return (real == QLatin1String("/") ? QString() : real) + u'/' + rest.join(u'/');
}

// The texts of a stored list; a value of another type reads as none.
QStringList storedTexts(const QString &key)
{
    const QVariant value = kv::UserDefaults::standard().value(key);
    QStringList texts;
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &entry : value.toList()) {
            if (entry.typeId() == QMetaType::QString)
                texts.append(entry.toString());
        }
    } else if (value.typeId() == QMetaType::QString) {
        texts.append(value.toString());
    }
    return texts;
}

// Adds a path to a remembered list once, the newest last, keeping the list bounded.
void rememberPath(const QString &key, const QString &path)
{
    if (path.isEmpty())
        return;
    QStringList list = storedTexts(key);
    if (list.contains(path))
        return;
    list.append(path);
    while (list.size() > KVFunctionTools::kMaxRememberedPaths)
        list.removeFirst();
    kv::UserDefaults::standard().setValue(key, list);
}

// Whether the real location of a path lies in the real location of one of the roots.
bool liesInsideOneOf(const QString &path, const QStringList &roots)
{
    const QString real = resolvedPath(path);
    if (real.isEmpty())
        return false;
    for (const QString &root : roots) {
        const QString realRoot = resolvedPath(root);
        // A root that is the whole file system would guard nothing.
        if (realRoot.isEmpty() || realRoot == QLatin1String("/"))
            continue;
        if (KVFunctionTools::pathLiesUnder(real, realRoot))
            return true;
    }
    return false;
}

} // namespace

QString KVFunctionTools::ourAppDataArea()
{
    // The caches of the box's pictures and documents live here: closed to other accounts.
    const QString folder = kv::Folders::applicationSupport() + QStringLiteral("/KorviCloudPro");
    kv::Folders::ensurePrivate(folder);
    return folder;
}

QString KVFunctionTools::ourAppDocumentArea()
{
    return ensured(kv::Folders::documents());
}

QString KVFunctionTools::orignImageCacheFolderPath()
{
    return tierFolder(kv::media::MediaShellServices::kOriginTier);
}

QString KVFunctionTools::middleImageCacheFolderPath()
{
    return tierFolder(kv::media::MediaShellServices::kMiddleTier);
}

QString KVFunctionTools::smallImageCacheFolderPath()
{
    return tierFolder(kv::media::MediaShellServices::kSmallTier);
}

QString KVFunctionTools::documentFileCacheFolderPath()
{
    return tierFolder(kv::media::MediaShellServices::kDocumentTier);
}

QString KVFunctionTools::userDownloadsFolder()
{
    // The desktop's own Downloads folder, not one built from the first two names of the
    // home path: that form is wrong for "/root" and for any home deeper than two levels.
    QString folder = kv::Folders::downloads();
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/Downloads");
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    return folder;
}

QString KVFunctionTools::defaultDownloadPath()
{
    return QStringLiteral("%1/%2").arg(userDownloadsFolder(), brandedFolderName());
}

QStringList KVFunctionTools::defaultDownloadPaths()
{
    QStringList folders;
    const QString downloads = userDownloadsFolder();
    for (const QString &name : brandedFolderNames())
        folders.append(QStringLiteral("%1/%2").arg(downloads, name));
    return folders;
}

QString KVFunctionTools::downloadArea()
{
    auto &defaults = kv::UserDefaults::standard();
    const QString stored = defaults.value(kDownloadPathKey).toString();
    if (stored.isEmpty() || !bearsBrandedName(stored)) {
        // Chosen once: a default folder an earlier run made in another language is taken up
        // rather than a second one beside it.
        QString folder = defaultDownloadPath();
        for (const QString &earlier : defaultDownloadPaths()) {
            if (QFileInfo(earlier).isDir() && !QFileInfo(earlier).isSymLink()) {
                folder = earlier;
                break;
            }
        }
        kv::Folders::ensure(folder);
        defaults.setValue(kDownloadPathKey, folder);
        return folder;
    }
    if (QFileInfo::exists(stored))
        return stored;
    if (pathLiesUnder(stored, userDownloadsFolder())) {
        kv::Folders::ensure(stored);
    } else {
        // A folder the user chose elsewhere is made only while its parent is open to us.
        const QStringList parent{deletingLastPathComponent(stored)};
        if (accessFileWithFilePaths(parent, true)) {
            kv::Folders::ensure(stored);
            stopFileAccessWithFilePaths(parent, true);
        }
    }
    return stored;
}

QString KVFunctionTools::downloadPath()
{
    return downloadArea();
}

void KVFunctionTools::setDownloadPath(const QString &path)
{
    if (path.isEmpty())
        return;
    auto &defaults = kv::UserDefaults::standard();
    defaults.setValue(kDownloadPathKey, path);
    rememberPath(kUsedDownloadPathsKey, path);
    if (pathLiesUnder(path, userDownloadsFolder()))
        return;
    const QString parent = deletingLastPathComponent(path);
    if (!defaults.contains(kNeedAccessDownloadPathsKey)) {
        defaults.setValue(kNeedAccessDownloadPathsKey, QStringList{parent});
        return;
    }
    QStringList history = historyDownloadPaths();
    if (history.contains(parent))
        return;
    history.append(parent);
    defaults.setValue(kNeedAccessDownloadPathsKey, history);
}

QStringList KVFunctionTools::historyDownloadPaths()
{
    const QVariant value = kv::UserDefaults::standard().value(kNeedAccessDownloadPathsKey);
    QStringList history;
    // A stored value of another type reads as no history; entries that are not texts are left out.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &entry : value.toList()) {
            if (entry.typeId() == QMetaType::QString)
                history.append(entry.toString());
        }
    } else if (value.typeId() == QMetaType::QString) {
        history.append(value.toString()); // a list of one is stored as a bare text
    }
    return history;
}

bool KVFunctionTools::defalutlDownloadPathIsClose()
{
    const QVariant value = kv::UserDefaults::standard().value(kDefaultDownloadStateKey);
    return value.isValid() && value.toBool();
}

void KVFunctionTools::updateDefaultDownlaodPathOpenState(bool isClose)
{
    kv::UserDefaults::standard().setValue(kDefaultDownloadStateKey, isClose);
}

QStringList KVFunctionTools::usedDownloadFolders()
{
    QStringList folders{downloadArea()};
    folders.append(defaultDownloadPaths());
    for (const QString &folder : downloadDestinations()) {
        if (!folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

QStringList KVFunctionTools::downloadDestinations()
{
    QStringList folders;
    const QString current = kv::UserDefaults::standard().value(kDownloadPathKey).toString();
    if (bearsBrandedName(current))
        folders.append(current);
    QStringList earlier = storedTexts(kUsedDownloadPathsKey);
    // Download folders chosen before they were remembered: the client made each as the
    // branded folder, in the language it spoke then, inside the picked parent the history keeps.
    for (const QString &parent : historyDownloadPaths())
        for (const QString &branded : brandedFolderNames())
            earlier.append(QStringLiteral("%1/%2").arg(parent, branded));
    for (const QString &folder : std::as_const(earlier)) {
        if (folder.startsWith(u'/') && !folders.contains(folder))
            folders.append(folder);
    }
    return folders;
}

QStringList KVFunctionTools::chosenItems()
{
    return storedTexts(kChosenItemPathsKey);
}

void KVFunctionTools::rememberChosenItem(const QString &realPath)
{
    if (realPath.startsWith(u'/'))
        rememberPath(kChosenItemPathsKey, realPath);
}

bool KVFunctionTools::isInsideAllowedRoots(const QString &path)
{
    QStringList roots = usedDownloadFolders();
    roots.append(ourAppDataArea());
    roots += chosenItems();
    return liesInsideOneOf(path, roots);
}

bool KVFunctionTools::isInsideDownloadFolders(const QString &path)
{
    return liesInsideOneOf(path, usedDownloadFolders());
}

bool KVFunctionTools::pathLiesUnder(const QString &path, const QString &folder)
{
    QString base = folder;
    while (base.size() > 1 && base.endsWith(u'/'))
        base.chop(1);
    if (base.isEmpty() || path.isEmpty())
        return false;
    if (base == QLatin1String("/"))
        return path.startsWith(u'/');
    if (!path.startsWith(base))
        return false;
    return path.size() == base.size() || path.at(base.size()) == u'/';
}

QString KVFunctionTools::deletingLastPathComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0)
        return QString(QLatin1String(""));
    if (slash == 0)
        return QStringLiteral("/");
    QString parent = trimmed.left(slash);
    while (parent.size() > 1 && parent.endsWith(u'/'))
        parent.chop(1);
    return parent;
}

QString KVFunctionTools::unwritableDownloadFolder(const QString &folder)
{
    bool writable = false;
    if (!folder.isEmpty() && QDir::isAbsolutePath(folder) && (QFileInfo(folder).isDir() || QDir().mkpath(folder))) {
        QTemporaryFile probe(folder + QStringLiteral("/.kv-write-check-XXXXXX"));
        writable = probe.open();
    }
    if (writable)
        return QString();
    QString text = shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Transfer_Error_Folder_Not_Writable"));
    return text.replace(QStringLiteral("%@"), folder);
}
