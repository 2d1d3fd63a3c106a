/*
 * Plays the services the media code calls, so a test can script the answers and read back from
 * each fake's own log what was asked. Shell and device questions are answered within the call;
 * downloads, addresses and file attributes are answered through a callback that later() runs from
 * the event loop. Those callback answers are worked out before the wait begins, so settings
 * changed during the wait affect only later questions. The scope object ties the four fakes
 * together: it installs them as one set and puts the former set back when it ends.
 */
#include "tests/support/media/FakeMediaServices.h"

#include "media/common/CrossAssistTool.h"

#include "platform/core/MainQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace kv::test {

namespace {

// Runs the work on the GUI thread after the delay.
void later(int delayMs, std::function<void()> work)
{
    // The application object is the timer's context, so the work runs in that object's thread
    // whichever thread asked, and is dropped if the application goes first. The application object
    // must therefore exist, and its event loop must turn before an answer arrives.
    QTimer::singleShot(delayMs, QCoreApplication::instance(), std::move(work));
}

} // namespace

// ---------------------------------------------------------------- shell

FakeMediaShell::FakeMediaShell(kv::WebImageDownloader::Config downloaderConfig,
                               std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor)
    : m_downloader(downloaderConfig)
    , m_keepWake(std::move(inhibitor))
{
}

void FakeMediaShell::setLanguages(const QStringList &languages)
{
    QMutexLocker locker(&m_mutex);
    m_languages = languages;
}

void FakeMediaShell::setAccount(const QString &deviceId, const QString &userId)
{
    QMutexLocker locker(&m_mutex);
    m_deviceId = deviceId;
    m_userId = userId;
}

void FakeMediaShell::setDownloadPath(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_downloadPath = path;
}

QImage FakeMediaShell::imageNamed(const QString &name)
{
    log.record(QStringLiteral("imageNamed"), {name});
    return m_bundle.imageNamed(name);
}

QString FakeMediaShell::localizedStringFromKeyString(const QString &key)
{
    // The languages are copied under the lock and the lookup runs after it is let go, so a slow
    // lookup does not hold up the setters.
    log.record(QStringLiteral("localizedStringFromKeyString"), {key});
    QStringList languages;
    {
        QMutexLocker locker(&m_mutex);
        languages = m_languages;
    }
    return m_bundle.localizedString(key, languages);
}

bool FakeMediaShell::isStream(const QString &path)
{
    log.record(QStringLiteral("isStream"), {path});
    return kv::media::CrossAssistTool::isStream(path);
}

// Divides by 1024 until the value is below 1024 or the unit is TB: 1023 gives "1023bytes", 1536
// gives "1.50KB" and 1048576 gives "1.00MB". The unit is chosen before rounding, so 1048575 gives
// "1024.00KB". Sizes past the last unit stay in it, as in "2048.00TB".
QString FakeMediaShell::formattedFileSize(quint64 bytes)
{
    log.record(QStringLiteral("formattedFileSize"), {QString::number(bytes)});
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral("bytes");
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 2) + QLatin1String(units[unit]);
}

void FakeMediaShell::computerKeepWake()
{
    log.record(QStringLiteral("computerKeepWake"));
    m_keepWake.take();
}

void FakeMediaShell::destoryComputerKeepWakeAssertionID()
{
    log.record(QStringLiteral("destoryComputerKeepWakeAssertionID"));
    m_keepWake.release();
}

// Builds the folder path for the current box and account, and makes the folder outside the lock.
// It takes the mutex itself and the mutex is not recursive, so callers must not hold it. The path
// is returned whether or not the folder could be made.
QString FakeMediaShell::tier(const QString &name)
{
    QString path;
    {
        QMutexLocker locker(&m_mutex);
        path = tierFolderPath(m_dir.path(), m_deviceId, m_userId, name);
    }
    QDir().mkpath(path);
    return path;
}

QString FakeMediaShell::orignImageCacheFolderPath()
{
    log.record(QStringLiteral("orignImageCacheFolderPath"));
    return tier(kOriginTier);
}

QString FakeMediaShell::middleImageCacheFolderPath()
{
    log.record(QStringLiteral("middleImageCacheFolderPath"));
    return tier(kMiddleTier);
}

QString FakeMediaShell::smallImageCacheFolderPath()
{
    log.record(QStringLiteral("smallImageCacheFolderPath"));
    return tier(kSmallTier);
}

QString FakeMediaShell::documentFileCacheFolderPath()
{
    log.record(QStringLiteral("documentFileCacheFolderPath"));
    return tier(kDocumentTier);
}

// Unlike the cache folders, this path is handed back as it was set, with no folder made; it is
// empty until a test sets one.
QString FakeMediaShell::downloadPath()
{
    log.record(QStringLiteral("downloadPath"));
    QMutexLocker locker(&m_mutex);
    return m_downloadPath;
}

// ---------------------------------------------------------------- facade

void FakeMediaFacade::downloadSelectedFiles(const QList<KVFileInfoPtr> &files, DownloadBlock complateBlock,
                                            QWidget *window)
{
    downloadWindow = window;
    QStringList paths;
    for (const auto &file : files)
        paths.append(file ? file->path : QStringLiteral("(null)"));
    log.record(QStringLiteral("downloadSelectedFiles"), paths);
    // A copy, so the answer carries the error scripted at the time of asking even if the test
    // changes it during the delay.
    const auto error = downloadError;
    later(delayMs, [complateBlock = std::move(complateBlock), error] {
        if (complateBlock)
            complateBlock(error, error ? QVariant() : QVariant(QVariantMap{{QStringLiteral("error_code"), 0}}));
    });
}

QByteArray FakeMediaFacade::acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile)
{
    log.record(QStringLiteral("acquireLocalFileThumbImgWithPath"),
               {path, needAccessFile ? QStringLiteral("YES") : QStringLiteral("NO")});
    return thumbnails.value(path);
}

// ---------------------------------------------------------------- addresses

QString FakeMediaBoxFiles::addressFor(const QString &baseUrl, const QString &boxPath, qint64 type)
{
    // Slashes stay as they are and other reserved characters are escaped: "/a b/c.jpg" of type 1
    // becomes the base followed by "/file/a%20b/c.jpg&THUMBNAIL=small". Types other than 1, 2, 4
    // and 6 get no thumbnail parameter.
    QString address = baseUrl + QStringLiteral("/file") + QString::fromLatin1(QUrl::toPercentEncoding(boxPath, "/"));
    if (type == 1)
        address += QStringLiteral("&THUMBNAIL=small");
    else if (type == 2 || type == 4 || type == 6)
        address += QStringLiteral("&THUMBNAIL=median");
    return address;
}

// Checks in order: no paths or no file service gives -10001 without the delay, then a scripted
// code gives a failure without data, and otherwise a map from path to address. A path listed in
// missingPaths is simply absent from the map while the answer still counts as a success, and a
// path asked for twice appears once.
void FakeMediaBoxFiles::answer(qint64 command, const QStringList &paths, qint64 type, const KVResponseBlock &block)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = command;
    if (paths.isEmpty() || !hasDataManager) {
        response->responseCode = -10001;
        if (block)
            kv::MainQueue::post([block, response] { block(response); });
        return;
    }
    if (code != 0) {
        response->responseCode = code;
    } else {
        QVariantMap map;
        for (const QString &path : paths)
            if (!missingPaths.contains(path))
                map.insert(path, addressFor(baseUrl, path, type));
        response->responseData = map;
    }
    later(delayMs, [block, response] {
        if (block)
            block(response);
    });
}

void FakeMediaBoxFiles::acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type,
                                                             KVResponseBlock completion)
{
    log.record(QStringLiteral("acquireFileHttpPathsWithOriginPaths"),
               QStringList{QString::number(type)} + paths);
    answer(121270, paths, type, completion);
}

void FakeMediaBoxFiles::getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username,
                                                                qint64 type, bool isSupportEfsPublicConsumption,
                                                                KVResponseBlock responseBlock)
{
    log.record(QStringLiteral("getEncryptSpaceHttpPathWithOriginPaths"),
               QStringList{username, QString::number(type),
                           isSupportEfsPublicConsumption ? QStringLiteral("YES") : QStringLiteral("NO")}
                   + paths);
    // An empty user name is turned into an empty path list, which makes answer() reply -10001.
    answer(121271, username.isEmpty() ? QStringList() : paths, type, responseBlock);
}

void FakeMediaBoxFiles::getFileAttributeWithPath(const QString &path, bool isSecretFile, KVResponseBlock completion)
{
    log.record(QStringLiteral("getFileAttributeWithPath"), {path, isSecretFile ? QStringLiteral("YES") : QStringLiteral("NO")});
    if (holdAttributeAnswers) {
        // Only the question is kept, not its answer, so attributesOf is asked at release. The
        // entry holds a bare pointer to this object, which must still exist when it runs.
        m_heldAttributeAnswers.append([this, path, completion] { answerAttribute(path, completion); });
        return;
    }
    answerAttribute(path, completion);
}

void FakeMediaBoxFiles::releaseAttributeAnswers()
{
    holdAttributeAnswers = false;
    // The flag is cleared and the list emptied before anything runs, so a question asked from
    // within attributesOf is answered directly and does not change the list being walked.
    // Questions are taken in the order they came, and each still waits delayMs.
    const auto held = std::exchange(m_heldAttributeAnswers, {});
    for (const auto &answer : held)
        answer();
}

void FakeMediaBoxFiles::answerAttribute(const QString &path, const KVResponseBlock &completion)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = 851;
    // A null result has two meanings, told apart below: 404 when attributesOf was asked and knew
    // no such file, -10001 when there was nothing to ask.
    const KVFileAttributePtr attribute = hasDataManager && attributesOf ? attributesOf(path) : nullptr;
    if (attribute)
        response->responseData = QVariant::fromValue(attribute);
    else
        response->responseCode = hasDataManager && attributesOf ? 404 : -10001;
    later(delayMs, [completion, response] {
        if (completion)
            completion(response);
    });
}

// ---------------------------------------------------------------- device

QString FakeMediaDevice::userName()
{
    log.record(QStringLiteral("userName"));
    return name;
}

qint64 FakeMediaDevice::networkStatus()
{
    log.record(QStringLiteral("networkStatus"));
    return status;
}

bool FakeMediaDevice::hasRunningUploadDownloadTask()
{
    log.record(QStringLiteral("hasRunningUploadDownloadTask"));
    return transfersRunning;
}

// ---------------------------------------------------------------- scope

FakeMediaServicesScope::FakeMediaServicesScope(std::shared_ptr<kv::ScreenSaverInhibitor> inhibitor,
                                               kv::WebImageDownloader::Config downloaderConfig)
    : shell(std::make_shared<FakeMediaShell>(downloaderConfig, std::move(inhibitor)))
    , facade(std::make_shared<FakeMediaFacade>())
    , addresses(std::make_shared<FakeMediaBoxFiles>())
    , device(std::make_shared<FakeMediaDevice>())
    , m_previous(kv::media::MediaServices::installed())
{
    // The former set was saved in the initialiser list, before this replaces it. Nested scopes
    // must end in reverse order, since each puts back what it found when it began.
    kv::media::MediaServices::install({shell, facade, addresses, device});
}

FakeMediaServicesScope::~FakeMediaServicesScope()
{
    kv::media::MediaServices::install(m_previous);
}

} // namespace kv::test
