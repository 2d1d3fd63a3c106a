#pragma once

#include "media/common/MediaServices.h"
#include "tests/support/media/MediaCallLog.h"

#include "platform/gui/ScreenSaverInhibitor.h"
#include "platform/gui/WebImageDownloader.h"
#include "sdk/core/KVFileAttribute.h"
#include "ui/resources/UIResourceBundle.h"

#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QWidget>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kv::test {

// The shell as the media windows see it: pictures and texts from the real UI resources (in
// the languages the test sets), a real shared image downloader, the keep-awake assertion
// over the inhibitor the test gives (none: calls are only logged), cache folders of the
// box and account the test sets under a scratch folder.
class FakeMediaShell : public kv::media::MediaShellServices
{
public:
    explicit FakeMediaShell(kv::WebImageDownloader::Config downloaderConfig = {},
                            std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor = nullptr);

    MediaCallLog log;
    void setLanguages(const QStringList &languages);
    void setAccount(const QString &deviceId, const QString &userId);
    void setDownloadPath(const QString &path);
    QString appDataArea() const { return m_dir.path(); }
    quint32 keepWakeAssertionID() const { return m_keepWake.assertionID(); }

    QImage imageNamed(const QString &name) override;
    QString localizedStringFromKeyString(const QString &key) override;
    bool isStream(const QString &path) override;
    QString formattedFileSize(quint64 bytes) override;
    kv::WebImageDownloader &webImageDownloader() override { return m_downloader; }
    void computerKeepWake() override;
    void destoryComputerKeepWakeAssertionID() override;
    QString orignImageCacheFolderPath() override;
    QString middleImageCacheFolderPath() override;
    QString smallImageCacheFolderPath() override;
    QString documentFileCacheFolderPath() override;
    QString downloadPath() override;

private:
    QString tier(const QString &name);

    mutable QMutex m_mutex;
    QTemporaryDir m_dir;
    kv::UIResourceBundle m_bundle;
    QStringList m_languages{QStringLiteral("en")};
    QString m_deviceId = QStringLiteral("box-1");
    QString m_userId = QStringLiteral("1000");
    QString m_downloadPath;
    kv::WebImageDownloader m_downloader;
    kv::KeepWakeAssertion m_keepWake;
};

// The facade: downloads answer after `delayMs` on the GUI thread with the scripted error;
// local thumbnails answer the data scripted for the path.
class FakeMediaFacade : public kv::media::MediaFacadeServices
{
public:
    MediaCallLog log;
    int delayMs = 20;
    std::optional<kv::Error> downloadError;
    QHash<QString, QByteArray> thumbnails;

    QPointer<QWidget> downloadWindow; // the window the last download was asked from
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &files, DownloadBlock complateBlock,
                               QWidget *window) override;
    QByteArray acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile) override;
};

// The address services: box paths become addresses of the simulated box's file server
// ("<base>/file<path>" with the thumbnail parameter of the type), answered after `delayMs`
// on the GUI thread; `code` scripts a failure; without a file service (`hasDataManager`
// false) the answer is -10001 at once.
class FakeMediaBoxFiles : public kv::media::MediaBoxFileServices
{
public:
    MediaCallLog log;
    int delayMs = 20;
    qint64 code = 0;
    bool hasDataManager = true;
    QString baseUrl = QStringLiteral("http://127.0.0.2");
    QStringList missingPaths; // left out of the answer's map

    // The address the simulated box serves for a box path and an address type.
    static QString addressFor(const QString &baseUrl, const QString &boxPath, qint64 type);

    void acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type, KVResponseBlock completion) override;
    void getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username, qint64 type,
                                                bool isSupportEfsPublicConsumption,
                                                KVResponseBlock responseBlock) override;
    // What the box says of a file, as a test tells it (null: the file is not there); unset,
    // the box cannot be asked (-10001). Answered after `delayMs`.
    std::function<KVFileAttributePtr(const QString &path)> attributesOf;
    void getFileAttributeWithPath(const QString &path, bool isSecretFile, KVResponseBlock completion) override;
    // A box that holds its word on files: while set, each question waits until released, and
    // is answered then with what the box holds at that moment.
    bool holdAttributeAnswers = false;
    qsizetype heldAttributeAnswers() const { return m_heldAttributeAnswers.size(); }
    void releaseAttributeAnswers();

private:
    void answer(qint64 command, const QStringList &paths, qint64 type, const KVResponseBlock &block);
    void answerAttribute(const QString &path, const KVResponseBlock &completion);

    QList<std::function<void()>> m_heldAttributeAnswers;
};

class FakeMediaDevice : public kv::media::MediaDeviceServices
{
public:
    MediaCallLog log;
    QString name = QStringLiteral("alice");
    qint64 status = 3;
    bool transfersRunning = false;

    QString userName() override;
    qint64 networkStatus() override;
    bool hasRunningUploadDownloadTask() override;
};

// Installs a set of fakes for as long as it lives, and the previous set again after.
class FakeMediaServicesScope
{
public:
    explicit FakeMediaServicesScope(std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor = nullptr,
                                    kv::WebImageDownloader::Config downloaderConfig = {});
    ~FakeMediaServicesScope();

    std::shared_ptr<FakeMediaShell> shell;
    std::shared_ptr<FakeMediaFacade> facade;
    std::shared_ptr<FakeMediaBoxFiles> addresses;
    std::shared_ptr<FakeMediaDevice> device;

private:
    kv::media::MediaServices m_previous;
};

} // namespace kv::test
