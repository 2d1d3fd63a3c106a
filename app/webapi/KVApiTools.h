#pragma once

#include <QByteArray>
#include <QImage>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include "app/webapi/DialogProvider.h"
#include "platform/core/Error.h"
#include "sdk/core/KVFileInfo.h"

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
    // The facade reply: an error (domain "KVForwardErrorDomain", the message under
    // "FullErrorMeg") or the compact JSON of {"error_code":0,...}. May be null: the work is
    // still done.
    using ComplateBlock = std::function<void(const std::optional<kv::Error> &error, const QByteArray &data)>;
    // A message-only answer: a null text on success.
    using MessageBlock = std::function<void(const QString &message)>;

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

    static void replySuccess(const ComplateBlock &block, const QVariantMap &data = {});
    static void replyFailure(const ComplateBlock &block, const QString &message, qint64 code = -1);

    void uploadFileToDesPath(const QString &desPath, qint64 selecteFileType, ComplateBlock complateBlock);
    void moveFiles(const QVariant &files, const QString &desPath, bool isSecreteTask, const QString &secreteRootPath,
                   ComplateBlock complateBlock);
    void copyFiles(const QVariant &files, const QString &desPath, bool isSecreteTask, const QString &secreteRootPath,
                   ComplateBlock complateBlock);
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock);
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

    static inline const QString kForwardErrorDomain = QStringLiteral("KVForwardErrorDomain");
    static inline const QString kFullErrorMegKey = QStringLiteral("FullErrorMeg");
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
    void downloadIntoPickedFolder(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock);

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
};
