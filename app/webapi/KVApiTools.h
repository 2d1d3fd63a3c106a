#pragma once

#include "app/webapi/DialogProvider.h"
#include "app/webapi/KVApiReply.h"
#include "app/webapi/KVApiToolsMediaSource.h"
#include "app/webapi/KVDesktopOpener.h"
#include "media/common/MediaWindowFactory.h"
#include "sdk/core/KVFileInfo.h"

#include <QByteArray>
#include <QImage>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The web page API facade: one shared instance that carries out what the box's page and the
// media windows ask of the application. Each feature has its own source file.
class KVApiTools
{
public:
    // What the facade uses of the application utilities. The shared instance gets the
    // utilities' own (defaultShellServices); a facade made by a test gets its own.
    struct ShellServices
    {
        // The small-picture cache folder, created when missing; empty: nothing is cached.
        std::function<QString()> smallImageCacheFolderPath;
        // Opening and releasing access to local files (one-element lists, all-users NO here).
        std::function<bool(const QStringList &paths, bool isForAllUser)> accessFileWithFilePaths;
        std::function<void(const QStringList &paths, bool isForAllUser)> stopFileAccessWithFilePaths;
        // "<name>@2x.png" of the resources; a null image when missing.
        std::function<QImage(const QString &name)> imageNamed;
    };

    static KVApiTools *shareApiTool();
    static ShellServices defaultShellServices();

    explicit KVApiTools(ShellServices shell = defaultShellServices());
    KVApiTools(const KVApiTools &) = delete;
    KVApiTools &operator=(const KVApiTools &) = delete;

    // Made with the facade, value 3: bounds the local thumbnail work.
    std::shared_ptr<QSemaphore> thumbImg_semaphore() const;
    void setThumbImg_semaphore(std::shared_ptr<QSemaphore> semaphore);

    // --- local thumbnails (KVApiToolsThumbnails.cpp)
    // A small picture of a file on this computer: a picture brought to at most
    // kThumbImgSizeLimit bytes as JPEG, a kVideoFrameBox frame a third into a video, the
    // artwork bytes of a song as stored, else the kind's default cover "<cover>_big" as JPEG.
    // Answered from, and stored into, the small-picture cache file named by the lower-case
    // MD5 of the path; a cached entry is never checked against its source again. Null when
    // the path names no file (or a folder) or nothing could be made. Blocks the calling thread
    // (at most three conversions run at once; callers beyond wait): never call it on the GUI
    // thread.
    QByteArray acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile);

    // The JPEG form of a picture at quality 100; null for a null picture.
    static QByteArray jpegRepresentation(const QImage &image);
    // A picture decoded from memory; null when it cannot be, or when its decoded form would
    // pass kDecodeLimitBytes (a picture claiming a huge size counts as undecodable).
    static QImage decodePicture(const QByteArray &data);
    // The shrink passes: each scales both sides by sqrt(limit / length) and re-encodes, until
    // the data is at most `limit` bytes or a pass leaves its length unchanged. Null when a
    // pass cannot decode what it got.
    static QByteArray shrinkPicture(QByteArray data, qsizetype limit = kThumbImgSizeLimit);

    static constexpr qsizetype kThumbImgSizeLimit = 102400;
    static constexpr int kVideoFrameBox = 400;
    static constexpr qint64 kDecodeLimitBytes = 256LL * 1024 * 1024;
    static constexpr int kVideoFrameTimeLimitMs = 5000;

    // --- transfers, file actions, local files, the page's store and the update check
    // (KVApiToolsTransfers.cpp, KVApiToolsLocalFiles.cpp)
    // The facade reply (KVApiReply); a null block still has the work done.
    using ComplateBlock = KVApiReply::ReplyBlock;
    using MessageBlock = KVApiReply::MessageBlock;

    // What these operations reach beyond the facade. The application installs the real
    // ones; a missing member makes the operation fail as its peer would (nothing added,
    // nothing opened).
    struct PageServices
    {
        // The transfer manager's task insertion (destination bucket 0): local paths for an
        // upload (type 1), file records for the others; answers whether the tasks were added.
        std::function<void(const QStringList &paths, const QString &desPath, std::function<void(bool)> done)>
            insertUploadTasks;
        std::function<void(const QList<KVFileInfoPtr> &files, qint64 taskType, const QString &desPath,
                           std::function<void(bool)> done)>
            insertFileTasks;
        // The transfer module's shutdown; `done` when it has stopped.
        std::function<void(bool isQuitApp, std::function<void()> done)> destoryTransmitModule;
        // The device web connection's delegate: the window panels attach to, the plug-in
        // page, and its failure message (each may be missing).
        std::function<QWidget *()> openPanelAttachWindow;
        std::function<void(qint64 pluginType, const QString &pluginURL)> openPlugin;
        std::function<void(const QString &message)> didFailedWithErrorMsg;
        // Opens a local file or folder with the desktop; a launchable file is revealed
        // instead. Answers whether the desktop took it.
        std::function<bool(const QString &path)> openLocalPath;
        std::shared_ptr<kv::DialogProvider> dialogs;
        // The current download folder; the utilities' own when missing.
        std::function<QString()> downloadPath;
    };
    static PageServices defaultPageServices();
    void setPageServices(PageServices services);
    PageServices pageServices() const;

    void uploadFileToDesPath(const QString &desPath, qint64 selecteFileType, ComplateBlock complateBlock);
    void moveFiles(const QVariant &files, const QString &desPath, bool isSecreteTask, const QString &secreteRootPath,
                   ComplateBlock complateBlock);
    void copyFiles(const QVariant &files, const QString &desPath, bool isSecreteTask, const QString &secreteRootPath,
                   ComplateBlock complateBlock);
    // Records the box folder the page shows (currentWebShowPath), on the main queue.
    void sysWebCurrentShowPath(const QString &path);
    // A folder panel, when the user is asked where the files go, sits on the page's window.
    // `askingWindow` is the window the user asked from, when that is another one: once the
    // panel is answered it comes to the front again (while it lives), before the reply, so
    // the word it says on the reply is seen.
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock,
                               QWidget *askingWindow = nullptr);
    bool openPluginWithType(qint64 pluginType, const QString &srcPath);
    void openLocalFileFolder(const QString &path, MessageBlock complateBlock);

    void deleteLocalFiles(const QVariant &filePaths, ComplateBlock complateBlock);
    void localFileIsExistWithPath(const QString &path, ComplateBlock complateBlock);
    void showMainWindowSettingViewWithComplateBlock(ComplateBlock complateBlock);
    void jumpToDeviceListWithComplateBlock(ComplateBlock complateBlock);
    void getUserDefaultWithKey(const QString &key, ComplateBlock complateBlock);
    void updateUserDefaultWithKey(const QString &key, const QVariant &value, ComplateBlock complateBlock);
    void weatherHasNewAppWithComplateBlock(ComplateBlock complateBlock);

    // The store's user-defaults key: "webOnlyFlag_" and the short version.
    static QString webOnlyFlagKey();
    // The update check's address for the current environment, its values percent-encoded.
    static QUrl latestVersionURL();

    static inline const QString kAppProductId = QStringLiteral("VUREZ-Ade(R.08)");
    static inline const QString kJumpToDeviceListMessage = QStringLiteral("主动跳转设备列表页面");
    static constexpr qsizetype kMaxUploadCount = 500;
    static constexpr qsizetype kMaxDownloadCount = 500;
    static constexpr qint64 kMoveEmptyDestinationCode = -101010;
    static constexpr qint64 kCopyEmptyDestinationCode = -110100;
    // The update answer is a few members; anything longer is not one.
    static constexpr qint64 kMaxUpdateAnswerBytes = 1024 * 1024;
    static constexpr int kUpdateTimeoutMs = 60000;

private:
    void addCopyMoveTasks(const QVariant &files, const QString &desPath, qint64 taskType, qint64 emptyDestinationCode,
                          ComplateBlock complateBlock);
    void downloadIntoPickedFolder(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock,
                                  const QPointer<QWidget> &askingWindow);

    mutable std::mutex m_pageMutex; // guards m_pageServices
    PageServices m_pageServices;
    bool m_pageServicesSet = false;

private:
    QByteArray makePictureThumb(const QString &path, bool needAccessFile);
    QByteArray makeVideoThumb(const QString &path, bool needAccessFile);
    QByteArray makeAudioThumb(const QString &path, bool needAccessFile);
    void openAccess(const QString &path, bool needAccessFile);
    void releaseAccess(const QString &path, bool needAccessFile);

    ShellServices m_shell;
    std::shared_ptr<QSemaphore> m_thumbImg_semaphore;
    mutable std::mutex m_mutex; // guards the semaphore pointer

public:
    // ---- frame and opening files by kind (KVApiToolsOpen.cpp; services and accessors in
    // KVApiToolsServices.cpp)
    using ReplyBlock = KVApiReply::ReplyBlock;
    // What the facade uses to open files and serve the media windows. The shared instance
    // gets the application's own (defaultOpenServices); tests give their own.
    struct OpenServices;
    void setOpenServices(std::shared_ptr<OpenServices> services);
    std::shared_ptr<OpenServices> openServices() const;
    static std::shared_ptr<OpenServices> defaultOpenServices();

    QString currentWebShowPath() const;
    void setCurrentWebShowPath(const QString &path);
    // The photo viewer's list; read and changed on the GUI thread only.
    QList<KVFileInfoPtr> allPhotos() const;
    void setAllPhotos(const QList<KVFileInfoPtr> &photos);

    // Opens the entry at the index (clamped into the list) by its kind: video in the movie
    // window, audio in the music window (all entries as the play list), images in the photo
    // viewer (all entries as its list), documents through the desktop. Returns at once.
    void browseFileWithFilePaths(const QVariantList &filePaths, qint64 showIndex, bool isPluginFile);
    void browerMovieFile(const kv::media::XXFileModelPtr &model);
    // Opens a document: a local file (inside the allowed roots) at once, an address after
    // streaming it into the document cache. A launchable file is revealed, never opened.
    void browerDocumentFile(const KVFileInfoPtr &file, const QUrl &httpURL, bool isPluginFile);
    // The page's file entry as a file record.
    static KVFileInfoPtr fileInfoWithEntry(const QVariantMap &entry);
    // The index brought into the list: past the end the last, negative 0.
    static qint64 clampIndex(qint64 index, qint64 count);
    // Where a document of an address is kept in the document cache: "<md5 of address>/<name>",
    // the name's last component without leading dots, when that is one plain file name of
    // this computer (no control character, at most 255 bytes); else "<md5>/document" with
    // the name's extension when that is 1 to 16 letters and digits.
    static QString documentCacheFileName(const QString &address, const QString &name);

    // ---- the media windows' data source and delegate (KVApiToolsMediaSource.cpp)
    KVApiToolsMediaSource &mediaSource() { return m_mediaSource; }
    void listenDeleteProgressWithTaskId(const QString &taskId, const KVFileInfoPtr &willRemoveModel,
                                        std::function<void(bool)> resultBlock, qint64 pollsSoFar = 0);
    void downloadFileWithModel(const kv::media::XXFileModelPtr &model, kv::media::PhotoBrowser *photoVC);
    // Opens an http or https address in the browser; the completion (when given) gets whether it
    // was handed over.
    void openUrlUseSafari(const QString &url, std::function<void(bool)> complateBlock);
    // The subtitle files below the video's folder (no links followed, at most
    // kSubtitleWalkLimit entries); blocking, for a worker.
    static QList<kv::media::XXSubtitleModelPtr> subtitlesBesideFile(const QString &videoPath);
    // A subtitle file's text by its byte-order mark, else UTF-8 when valid, else GB18030.
    static QString decodeSubtitleData(const QByteArray &data);

    static constexpr qint64 kSubtitleWalkLimit = 20000;
    // Where the facade's toasts stand over a media window, in points above its bottom edge.
    static constexpr double kMediaToastOffset = 120;
    static constexpr qint64 kSubtitleFileLimit = 32LL * 1024 * 1024;

private:
    void dispatchOpen(const QList<KVFileInfoPtr> &files, qint64 index, bool isPluginFile);
    // Addresses of box paths: the encrypted space's (with the box account's user name) or
    // the file service's.
    void resolveAddresses(bool secret, const QStringList &boxPaths, qint64 type, KVResponseBlock block);
    void openDocumentRecord(const KVFileInfoPtr &file, bool isPluginFile);
    void openVideoRecord(const KVFileInfoPtr &file);
    void openAudioRecords(const QList<KVFileInfoPtr> &files, qint64 index);
    void openImageRecords(const QList<KVFileInfoPtr> &files, qint64 index);
    // A play list with, for each model, the index of the page's entry it was made from.
    struct PlayList
    {
        QList<kv::media::XXFileModelPtr> musics;
        QList<qint64> entries;
        void append(kv::media::XXFileModelPtr model, qint64 entry)
        {
            musics.append(std::move(model));
            entries.append(entry);
        }
    };
    // Plays the list from the model of the chosen page entry; when that entry was left out,
    // nothing plays and the user is told.
    void openMusicWindow(const PlayList &list, qint64 entry, const QString &entryName);
    void openMusicWindow(const QList<kv::media::XXFileModelPtr> &musics, qint64 index);
    void openLocalDocument(const QString &path);
    // POSTs a JSON body to the cloud application server; the answer (on the GUI thread) is
    // its JSON object when "error_code" is 0, else empty.
    void postCloudAppServer(const QString &operation, const QVariantMap &body,
                            std::function<void(const QVariantMap &answer)> answer);
    void removePhoto(const KVFileInfoPtr &photo);
    friend class KVApiToolsMediaSource;

    KVApiToolsMediaSource m_mediaSource{*this};
    mutable std::shared_ptr<OpenServices> m_open;
    QString m_currentWebShowPath;
    QList<KVFileInfoPtr> m_allPhotos;
    mutable std::mutex m_openMutex; // guards m_open and the page path

public:
    // ---- the account menu: leaving the account, the delete-account window, the transfer
    // port, switching boxes (KVApiToolsAccount.cpp, KVApiToolsDeviceSwitch.cpp); the avatar
    // and the automatic re-login (KVApiToolsAvatar.cpp, KVApiToolsRelogin.cpp). They also use
    // the page services' panels, window, failure message and transfer module shutdown.
    struct AccountServices;
    void setAccountServices(std::shared_ptr<AccountServices> services);
    std::shared_ptr<AccountServices> accountServices() const;
    static std::shared_ptr<AccountServices> defaultAccountServices();

    // Signs out of the box, then tells the page's host "账号切换".
    void switchAccount();
    // The page's delete-account window requests: there is no window of the application's to
    // show or close.
    void showDeleteAccountWindow();
    void closeDeleteAccountWindow();
    // {"error_code":0,"data":{"port","device_id","user_id"}} (all texts) while the transfer
    // module runs; answered on the caller's thread.
    void acquireUploadDownloadServerPortWithComplate(ComplateBlock complate);
    // Switches to another box bound to the same account, given the page's entry of it; a
    // failure leaves the old box current, with its token, capability list and flags.
    // Call on the main thread.
    void changeDeviceWithDeviceInfo(const QVariant &deviceInfo, ComplateBlock complate);
    // Picks a picture, uploads it as the account's avatar and writes it into the profile;
    // answers {"error_code":0,"data":{"path":<avatar path>}}.
    void changeAccountHeaderWithComplateBlock(ComplateBlock complateBlock);
    // Stops the transfer module, then signs the last account in again and reconnects its box.
    void reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock complateBlock);
    void autoLoginLastAccountAndConnectDeviceWithComplateBlock(ComplateBlock complateBlock);

    static inline const QString kSwitchAccountReason = QStringLiteral("账号切换");
    static inline const QString kReconnectFailed = QStringLiteral("重连失败");
    static inline const QString kStoreAccountNotFind = QStringLiteral("store cloud account not find");
    // The picture kinds the avatar panel offers, as name filters.
    static QStringList avatarNameFilters();
    // A picture file larger than this is not read as an avatar.
    static constexpr qint64 kMaxAvatarFileBytes = 64LL * 1024 * 1024;

private:
    void autoLoginPass(ComplateBlock complateBlock, int refreshRounds);
    void reloginFailureExit();
    void reloginFailureReport();
    void uploadAvatarPicture(const QByteArray &picture, ComplateBlock complateBlock);

    mutable std::mutex m_accountMutex; // guards m_account
    mutable std::shared_ptr<AccountServices> m_account;
};


// What the facade reaches outside itself to open files and serve the media windows. Every
// member is called on the GUI thread unless it says otherwise.
struct KVApiTools::OpenServices
{
    // The window holders and the factory of new windows.
    std::function<std::shared_ptr<kv::media::MovieWindow>()> movieWindowController;
    std::function<void(std::shared_ptr<kv::media::MovieWindow>)> setMovieWindowController;
    std::function<std::shared_ptr<kv::media::MusicWindow>()> musicWindowController;
    std::function<void(std::shared_ptr<kv::media::MusicWindow>)> setMusicWindowController;
    std::function<std::shared_ptr<kv::media::PhotoBrowser>()> photoBrowserWindowController;
    std::function<std::shared_ptr<kv::media::MediaWindowFactory>()> windowFactory;
    // Stops every download of the shared image downloader.
    std::function<void()> cancelAllImageDownloads;
    // The accountName of the stored cloud account marked last login; null when none is.
    std::function<QString()> lastLoginAccountName;
    // The user name of the connected box's signed-in account; null without one.
    std::function<QString()> deviceAccountUserName;
    // Addresses of box paths: the encrypted space's and the file service's.
    std::function<void(const QStringList &paths, const QString &username, qint64 type,
                       bool isSupportEfsPublicConsumption, KVResponseBlock block)>
        encryptSpaceHttpPaths;
    std::function<void(const QStringList &paths, qint64 type, KVResponseBlock block)> fileHttpPaths;
    // The document cache folder of the current box and account (any thread).
    std::function<QString()> documentFileCacheFolderPath;
    // Whether a local path lies in the folders the page's local file actions may touch.
    std::function<bool(const QString &path)> isInsideAllowedRoots;
    std::function<QString(const QString &key)> localizedStringFromKeyString;
    std::function<bool(const QString &path)> isStream;
    // The current download folder's display path.
    std::function<QString()> downloadArea;
    // The cloud application server: its base address (by environment), the login handle's
    // access token, the connected box's device_id, the source token "kid" and "ssig".
    std::function<QString()> cloudAppServerBase;
    std::function<QString()> accessToken;
    std::function<QString()> deviceId;
    std::function<QString()> srcToken;
    std::function<QString()> ssig;
    // Most progress polls of one deletion before it is given up as failed.
    std::function<qint64()> maxProgressPolls;
    std::shared_ptr<KVDesktopOpener> desktop;
    // Words for the user in the box's page, about what the page asked for and this computer
    // could not do (a document nothing here opens).
    std::function<void(const QString &words)> noticeToPage;
};


class KVDeviceCenter;

// What the account operations reach beyond the facade: the device web connection, the
// transfer manager and the device center. The shared instance gets the application's own
// (defaultAccountServices); tests give their own. Called on the main thread.
struct KVApiTools::AccountServices
{
    // The device web connection's sign-out (`done` when it has ended) and sign-in of a box.
    std::function<void(std::function<void()> done)> logoutDevice;
    std::function<void(const QString &deviceId)> loginDevice;
    // The transfer manager's state.
    std::function<bool()> transmitModuleIsStart;
    std::function<QString()> currentPort;
    std::function<KVDeviceCenter *()> deviceCenter;
    // Most access-token refreshes of one automatic re-login.
    std::function<int()> maxRefreshRounds;
};
