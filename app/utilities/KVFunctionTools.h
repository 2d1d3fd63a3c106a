#pragma once

#include "app/utilities/KVImageMemoryCache.h"
#include "app/utilities/KVSafeStorageQueue.h"
#include "media/common/MediaWindowHolder.h"
#include "media/common/MovieWindow.h"
#include "media/common/MusicWindow.h"
#include "sdk/account/KVCloudAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <mutex>
#include <optional>

class KVDeviceManager;

namespace kv {
class UIResourceBundle;
class WebImageDownloader;
} // namespace kv

namespace kv::media {
class PhotoBrowser;
} // namespace kv::media

// The application-wide utilities: one shared instance that owns the guard queue of the
// stored account list, the picture memory cache, the holders of the open media windows and
// the shared image downloader, and class operations used everywhere: the one accessor of
// the kit's device manager, localisation, formatting, JSON, the computer's identity, the
// login item and keep-awake. Each feature has its own source file.
class KVFunctionTools
{
public:
    static KVFunctionTools *shareFunctionTools();

    // --- the kit's device manager (KVFunctionToolsDevice.cpp)
    // The first call selects SDK variant 1 and environment 0; later calls change neither.
    static KVDeviceManager *singleDeviceManager();
    // An address of the box made absolute: http, the box's address (with the tunnel's
    // local port when it is reached through one), then the path.
    static QString fixHttpUrlString(const QString &text);

    // --- owned objects (KVFunctionTools.cpp, KVFunctionToolsMedia.cpp)
    QWidget *toastView() const;
    void setToastView(QWidget *view);
    QString agreementDoucmentPath() const;
    void setAgreementDoucmentPath(const QString &path);
    QString privateDocumentPath() const;
    void setPrivateDocumentPath(const QString &path);
    // The one shared downloader: 3 at once, first in first out, 6.0 s.
    kv::WebImageDownloader &webImageDownloader();
    // Made once by the installed media window factory and kept; null while no factory is
    // installed. GUI thread only, as are the two holders below.
    std::shared_ptr<kv::media::PhotoBrowser> photoBrowserWindowController();
    // The open music and video windows; each is let go once its window says closed().
    std::shared_ptr<kv::media::MusicWindow> musicWindowController() const;
    void setMusicWindowController(std::shared_ptr<kv::media::MusicWindow> window);
    std::shared_ptr<kv::media::MovieWindow> movieWindowController() const;
    void setMovieWindowController(std::shared_ptr<kv::media::MovieWindow> window);
    // Closes the music, video and photo windows, which stop playing and fetching, and lets
    // go of what they showed: a sign-out or a switch to another box leaves nothing of the
    // box that went on screen or on the wire, and the next windows start empty. GUI thread.
    void closeMediaWindows();
    KVSafeStorageQueue &safeStorageQueue() { return m_safeStorageQueue; }
    KVImageMemoryCache &memoryCache() { return m_memoryCache; }

    // --- localisation and resources (KVFunctionToolsLocalisation.cpp)
    // "KVDeviceManageUISource" for domain type 1, else "KVDeviceManageUISource_Korvi".
    static kv::UIResourceBundle sourceBundle();
    // The first interface language as a tag joined by "-" ("zh-Hans-CN"); "en" when the
    // system names none.
    static QString currentLanguage();
    // The best "<tag>.lproj" folder of the resource bundle for a tag: the tag, then shorter
    // forms cut at "-" (or "_"); a null text when none exists.
    QString findLanguageBundleFilePathWithLanguageFlag(const QString &flag) const;
    // The current language's text of a key, "%s" turned into "%@"; the key when it has none.
    QString localizedStringFromKeyString(const QString &key) const;
    // The localised words for the cause of a failed transfer as the transfer service codes
    // it ("err_no"): box unreachable, disk full, folder not writable (with `folder`), file
    // changed or gone on the box, refused by the box; any other code "Download failed (code)".
    QString transferFailureText(qint64 code, const QString &folder) const;
    // "<name>@2x.png" of the resource bundle; a null image when missing.
    static QImage imageNamed(const QString &name);
    // 0 the application's name, 1 its short version, 2 its build, 3 the first two letters
    // of the current language; "" for any other type.
    static QString appInfoWithType(qint64 type);
    // Puts the project's name, version and build on the application object.
    static void setApplicationInfo();
    // One language for every window: the current language becomes the default locale and
    // Qt's own texts (file and folder panels, standard buttons) come from Qt's translations
    // of it. Called again, it replaces what it installed before. Whether a translation of
    // Qt's texts was found (none is needed for English).
    static bool installTranslations();

    // --- formatting and text (KVFunctionToolsFormat.cpp)
    static QString formattedFileSize(quint64 size);
    static quint64 antiFormatFileSize(const QString &text);
    static QString formattedSecond(qint64 seconds);
    // A Unicode date pattern; "" when the pattern is refused or the time cannot be shown.
    static QString timeFromTimestamp(quint64 timestamp, const QString &formatter);
    static QString weekdayStringFromDate(const QDateTime &date, const QString &language);
    // The capital Latin initial of a text (Chinese by its Mandarin reading); nil when none.
    static QString firstCharactor(const QString &text);
    static QString numberSuitScanf(const QString &number);
    // Whether the text, made ASCII, is non-empty and free of \ / < > * ? : " |.
    static bool hasSpecialChar(const QString &text);
    static bool isStream(const QString &text);

    // --- JSON (KVFunctionToolsJson.cpp)
    // A text's JSON: the parsed dictionary or array; nil (an invalid QVariant) when the text
    // is nil, is not JSON, or holds a bare value at its top level.
    static QVariant jsonToDictionary(const QString &text);
    // Data's JSON with bare values allowed at the top level (a string, number, boolean or
    // null); nil for nil data or data that is not JSON.
    static QVariant jsonDataToObject(const QByteArray &data);
    // A text as it is, a number as its decimal text, a dictionary or array as the indented
    // JSON text, data as its UTF-8 text; "" for anything else (nil, null, a value with no
    // JSON form).
    static QString objectTojsonString(const QVariant &object);
    // A text as its UTF-8 bytes, data as it is, any other value as its compact JSON; empty
    // data when the value has no JSON form.
    static QByteArray objectToJsonData(const QVariant &object);

    // --- the computer and its files (KVFunctionToolsComputer.cpp)
    // 0 macAddress, 1 and 3 a new uuid, 2 localIP; "" for any other type.
    static QString computerInfoWithType(qint64 type);
    // The identity interface's hardware address, upper-case hex without separators; nil
    // when there is none (KVComputerInterfaces::identityInterface).
    static QString macAddress();
    static QString uuid();
    // The identity interface's last IPv4 address; "127.0.0.1" when none.
    static QString localIP();
    static quint64 fileSizeAtPath(const QString &path);
    static quint64 folderSizeAtPath(const QString &path);
    bool thumbImageIsExistAtPath(const QString &path);
    QImage thumbImageAtPath(const QString &path);
    // Appends the text (cut to its first 4 KiB, then redacted) and a blank line to "log.txt"
    // on the desktop.
    static void writeLogToDeskTop(const QString &text);

    // --- login item and keep-awake (KVFunctionToolsSystem.cpp)
    // Writes or removes the desktop's autostart entry of the client, then stores the flag
    // under "KVAutoLaunchKey".
    void autoStartApp(bool enabled);
    bool autoStartAppIsOpen() const;
    // The autostart entry's path: "$XDG_CONFIG_HOME/autostart/com.korvi.box.launchHelpler.desktop".
    static QString autoStartEntryPath();
    // One display-sleep inhibit of the session's screen saver, taken once however often
    // asked; its cookie is the assertion id (0 when none is held or the desktop refused).
    static void computerKeepWake();
    static void destoryComputerKeepWakeAssertionID();
    static quint32 keepWakeAssertionID();

    // --- stored cloud accounts (KVFunctionToolsAccounts.cpp)
    // Freshly read records of the stored list, the last-login account last; empty when
    // nothing (or nothing readable) is stored.
    QList<KVCloudAccountModelPtr> acquireCloudAccountList();
    // Stores the account as the last-login one, replacing an entry of the same name.
    // Returns at once; the write runs in order after those queued before it.
    void upDataCloudAccount(const KVCloudAccountModelPtr &account);
    // Stores the device as the last device of the last-login account (first in its list).
    void updateDevice(const KVDeviceInfoPtr &device);
    KVDeviceInfoPtr lastLoginDeviceWithAccountModel(const KVCloudAccountModelPtr &account);
    // The first account of the list marked last login; null when none is.
    static KVCloudAccountModelPtr lastLoginAccountInList(const QList<KVCloudAccountModelPtr> &list);

    // --- the application's folders and the download folder (KVFunctionToolsFolders.cpp)
    // Each folder operation creates its folder with its parents when missing; creation
    // errors are not reported. The data area is the XDG data folder + "/KorviCloudPro".
    static QString ourAppDataArea();
    static QString ourAppDocumentArea();
    // The cache tiers of the current box and account (device_id of the connected box, user
    // name of its signed-in account), under the data area, as the media windows get them.
    static QString orignImageCacheFolderPath();
    static QString middleImageCacheFolderPath();
    static QString smallImageCacheFolderPath();
    static QString documentFileCacheFolderPath();
    // The user's Downloads folder: the XDG download folder, else "$HOME/Downloads".
    static QString userDownloadsFolder();
    // The Downloads folder + "/" + the localised branded name (not created).
    static QString defaultDownloadPath();
    // The default download folder in every language the client speaks, the current one
    // first: each is the client's own, since one made in another language stays in use.
    static QStringList defaultDownloadPaths();
    // The current download folder: the stored one while it holds the branded name in any
    // language the client speaks (created when missing), else the default, created and stored
    // (a default folder of another language found in Downloads is taken up instead), so the
    // folder is chosen once and a switch of language moves nothing.
    static QString downloadArea();
    static QString downloadPath();
    // Stores the folder; a folder outside Downloads adds its parent to the history once.
    // Nil or empty does nothing.
    static void setDownloadPath(const QString &path);
    static QStringList historyDownloadPaths();
    static bool defalutlDownloadPathIsClose();
    static void updateDefaultDownlaodPathOpenState(bool isClose);
    // Every download folder this client writes into or has written into: the current one,
    // the default one in each language and each earlier one (each the folder the downloads go
    // into, never a parent the user picked).
    static QStringList usedDownloadFolders();
    // The folders downloads go into or went into, as stored: the current one, each earlier
    // one and the branded folder, in each language, in each parent of the history. Nothing is created or
    // asked for, so the access check may read it.
    static QStringList downloadDestinations();
    // Whether the path lies in a folder the page may open or reveal: a download folder the
    // client uses or used, the data area, or an item the user chose to upload (the item
    // itself or what lies under it). Symbolic links and ".." are resolved first and whole
    // components compared; relative paths never are.
    static bool isInsideAllowedRoots(const QString &path);
    // Whether the page may delete what lies at the path: inside one of the download folders
    // the client uses or used, by the same rules.
    static bool isInsideDownloadFolders(const QString &path);
    // Items the user chose for upload or opening, remembered across runs (canonical paths).
    static QStringList chosenItems();
    static void rememberChosenItem(const QString &realPath);
    // Whether a real (canonical) path lies in the application's own folders that its own
    // flows write into: the picture and document caches in the data area, the default
    // download folder, and the named export, live-photo, head-portrait and document folders
    // in the cache and documents folders. Reachable without any bookmark; the bookmark store
    // never is.
    static bool liesInOwnFolders(const QString &realPath);
    // The localised "folder not writable: <path>" while the download folder takes no new file
    // (missing and not creatable, read-only, no permission), empty while it does. It asks the
    // folder itself by making a file there, the only answer a read-only mount gives.
    static QString unwritableDownloadFolder(const QString &folder);
    // Whether `path` is `folder` or lies under it, comparing whole components.
    static bool pathLiesUnder(const QString &path, const QString &folder);
    // The path less its last component ("/a/b/" gives "/a", "/a" gives "/", "a" gives "").
    static QString deletingLastPathComponent(const QString &path);

    // --- the file-access bookmark store (KVFunctionToolsBookmarks.cpp)
    // A bookmark file holds the item's canonical path with its device and inode numbers; it
    // is named by the MD5 text of the path and lies in the all-user folder (download
    // folders) or in the folder of the current box user (files chosen for upload or
    // opening). The store is the sandbox: see accessFileWithFilePaths.
    static QString bookMarkFolderPath(bool isForAllUser);
    // Whether a real (canonical) path is the bookmark store, lies in it, or is the key its
    // records are signed with: never reachable, whoever asks.
    static bool liesInBookmarkStore(const QString &realPath);
    // What tells a file system item from one made later under the same inode number: the
    // device and inode numbers, the item's type (0: not known, in records of an older store),
    // the birth time (0 where the file system keeps none), the inode's generation number
    // where the file system gives one, and the file handle the file system gives for the
    // item where it gives one (empty otherwise). The last status change is no part of it:
    // every edit, every file made in a folder moves it.
    struct ItemIdentity
    {
        quint64 device = 0;
        quint64 inode = 0;
        quint32 type = 0;
        qint64 born = 0;
        bool hasGeneration = false;
        quint64 generation = 0;
        QByteArray handle;
    };
    // The identity of the item at a path, links followed; none when it cannot be read.
    static std::optional<ItemIdentity> itemIdentity(const QString &path);
    // Whether the item now found is the one chosen: the same device, inode number and type,
    // and the same birth time, generation and file handle, each as far as the file system
    // gives it. Where it gives none of them (ramfs; an NFS mount that passes no handle on),
    // nothing tells an item made again under the chosen one's inode number from it.
    static bool isSameItem(const ItemIdentity &chosen, const ItemIdentity &now);
    // The current download folder when it is not the default one (or inside it) and no
    // record of this client's still grants it (the picked folder moved or was replaced, or
    // the record is one this client cannot vouch for), wherever it lies, the Downloads
    // folder too: the user must choose it again. Empty otherwise.
    static QString downloadFolderToChooseAgain(const QString &folder);
    static bool writeBookMarkToUserDocumentWithPathUrl(const QUrl &url, bool isForAllUser);
    // Opens access to each path: granted when its real location lies in the application's
    // own folders, or through its own or an ancestor's bookmark whose item is still the one
    // chosen and still holds the path's real location; a missing path and everything else
    // is refused. Answers YES unless the last path that was missing or needed a bookmark
    // failed.
    static bool accessFileWithFilePaths(const QStringList &paths, bool isForAllUser);
    static void stopFileAccessWithFilePaths(const QStringList &paths, bool isForAllUser);
    static void removeBookmarkDataWithPaths(const QStringList &paths, bool isForAllUser);
    // The access counts per path key. A count is a few words in memory, changed for every
    // path a transfer opens or lets go: it is kept under a lock of its own, which a caller
    // holds for a moment, never handed to another thread and waited for.
    qint64 fileAccessCountWithFilePathKey(const QString &key);
    void addFileAccessCountWithPathKey(const QString &key);
    void removeFileAccessCountWithPathKey(const QString &key);

    static inline const QString kDownloadPathKey = QStringLiteral("KVDownloadPathKey");
    static inline const QString kNeedAccessDownloadPathsKey = QStringLiteral("NeedAccessDownloadPathsKey");
    static inline const QString kDefaultDownloadStateKey = QStringLiteral("KVDefaultDownloadStateKey");
    static inline const QString kUsedDownloadPathsKey = QStringLiteral("KVUsedDownloadPathsKey");
    static inline const QString kChosenItemPathsKey = QStringLiteral("KVChosenItemPathsKey");
    // How many earlier download folders and chosen items are remembered; the oldest go first.
    static constexpr qsizetype kMaxRememberedPaths = 1000;

    static inline const QString kCloudAccountListKey = QStringLiteral("cloudAccountListKey");
    static inline const QString kAutoLaunchKey = QStringLiteral("KVAutoLaunchKey");
    static inline const QString kLaunchHelperIdentifier = QStringLiteral("com.korvi.box.launchHelpler");
    static constexpr qint64 kMemoryCacheTotalCostLimit = 500LL * 1024 * 1024;
    static constexpr qsizetype kMemoryCacheCountLimit = 1000;

private:
    KVFunctionTools();
    ~KVFunctionTools();
    QList<KVCloudAccountModelPtr> readStoredAccountList() const;
    static void storeAccountList(const QList<KVCloudAccountModelPtr> &list);

    mutable QMutex m_mutex; // guards the page addresses and the toast view
    QPointer<QWidget> m_toastView;
    QString m_agreementDoucmentPath;
    QString m_privateDocumentPath;
    std::once_flag m_downloaderOnce;
    std::unique_ptr<kv::WebImageDownloader> m_webImageDownloader;
    std::shared_ptr<kv::media::PhotoBrowser> m_photoBrowserWindowController;
    kv::media::MediaWindowHolder<kv::media::MusicWindow> m_musicWindowController;
    kv::media::MediaWindowHolder<kv::media::MovieWindow> m_movieWindowController;
    KVImageMemoryCache m_memoryCache{kMemoryCacheTotalCostLimit, kMemoryCacheCountLimit};
    KVSafeStorageQueue m_safeStorageQueue{QStringLiteral("safeStorageQueue.device")};
    // Made with the shared instance; read and written only under its lock.
    std::mutex m_fileAccessMutex;
    QHash<QString, qint64> m_fileAccessFlagsDic;
};
