#include "media/photo/XXPhotoDownloader.h"

#include "media/common/MediaServices.h"
#include "media/photo/XXPhotoFileManager.h"
#include "platform/core/MainQueue.h"

#include <QMutex>
#include <QThreadPool>
#include <QUrl>

#include <map>
#include <memory>

namespace kv::media {

// One download between its start and its completion.
struct XXPhotoDownloader::Pending
{
    kv::WebImageDownloadTokenPtr token;
    bool finished = false;
    qint64 expected = -1; // the announced size, once known
};

XXPhotoDownloader::XXPhotoDownloader(XXPhotoFileManager &fileManager, kv::WebImageDownloader &webImageDownloader)
    : m_fileManager(fileManager)
    , m_webImageDownloader(webImageDownloader)
{
}

XXPhotoDownloader::~XXPhotoDownloader() = default;

namespace {

kv::WebImageDownloader &sharedImageDownloader()
{
    if (const auto shell = MediaServices::shellServices())
        return shell->webImageDownloader();
    // Without a shell (nothing installed yet) the downloader still works, on its own.
    static kv::WebImageDownloader own;
    return own;
}

} // namespace

XXPhotoDownloader &XXPhotoDownloader::shareSourceDonwnloader()
{
    // One shared downloader for each image downloader the shell offers: the installed shell
    // services can change (a test installs its own for a while), and a shared downloader
    // bound once to an earlier shell would reach an image downloader that is gone.
    static QMutex mutex;
    static std::map<kv::WebImageDownloader *, std::unique_ptr<XXPhotoDownloader>> downloaders;
    kv::WebImageDownloader &images = sharedImageDownloader();
    QMutexLocker locker(&mutex);
    std::unique_ptr<XXPhotoDownloader> &downloader = downloaders[&images];
    if (!downloader)
        downloader = std::make_unique<XXPhotoDownloader>(XXPhotoFileManager::sharePhotoManager(), images);
    return *downloader;
}

void XXPhotoDownloader::downLoadImageWithModel(const XXFileModelPtr &model, ProgressBlock progress,
                                               CompletionBlock complated)
{
    if (downLoadCount() > kMaxListedDownloads)
        cancelFirstObject();
    const XXFileModel record = model ? *model : XXFileModel{};
    const QString key = record.path.isEmpty() ? record.diskPath : record.path;

    QByteArray cached;
    if (m_fileManager.downloadImgDataIsExistWithFileModel(record))
        cached = m_fileManager.acquireDownloadDataWithFileModel(record);
    if (!cached.isEmpty()) {
        if (complated)
            complated(cached, std::nullopt, key);
        return;
    }

    // The tier and the name are those of the call, whatever the record says later.
    const quint64 tier = XXPhotoFileManager::downloadTierOf(record.downloadPhotoType);
    const QString name = XXPhotoFileManager::storageNameOf(record);
    const PictureCacheEntry::Source source = PictureCacheEntry::sourceOf(record);
    auto pending = std::make_shared<Pending>();

    auto progressStep = [progress, pending](qint64 received, qint64 expected, const QUrl &) {
        if (expected > 0)
            pending->expected = expected;
        if (!progress)
            return;
        const double size = expected < 1 ? double(kUnknownExpectedSize) : double(expected);
        const double fraction = double(received) / size;
        kv::MainQueue::post([progress, fraction] { progress(fraction); });
    };

    // The picture cache outlives every download (the shared one lives for the process).
    XXPhotoFileManager &fileManager = m_fileManager;
    auto completionStep = [tokens = m_tokens, &fileManager, pending, tier, name, source, key, complated](
                              const QImage &, const QByteArray &data, const std::optional<kv::Error> &error, bool) {
        {
            QMutexLocker locker(&tokens->mutex);
            pending->finished = true;
            if (pending->token)
                tokens->allDownloads.removeAll(pending->token);
        }
        // Only a whole picture is kept: a tier file of an unchanged picture is never
        // replaced, so a broken one would stay until the picture changes.
        const bool whole = !error && !data.isEmpty() && (pending->expected <= 0 || data.size() >= pending->expected);
        const auto deliver = [complated, data, error, key] {
            if (complated)
                complated(data, error, key);
        };
        if (!whole)
            return kv::MainQueue::post(deliver);
        QThreadPool::globalInstance()->start([&fileManager, tier, name, source, data, deliver] {
            fileManager.cachePhotoWithPhotoStorgeName(name, tier, data, source);
            kv::MainQueue::post(deliver);
        });
    };

    const auto token = m_webImageDownloader.downloadImageWithURL(QUrl(record.path), kv::WebImageDownloader::kUseURLCache, std::move(progressStep),
                                                                 std::move(completionStep));
    QMutexLocker locker(&m_tokens->mutex);
    pending->token = token;
    if (!pending->finished)
        m_tokens->allDownloads.append(token);
}

void XXPhotoDownloader::cancelAll()
{
    m_webImageDownloader.cancelAllDownloads();
    QList<kv::WebImageDownloadTokenPtr> tokens;
    {
        QMutexLocker locker(&m_tokens->mutex);
        tokens.swap(m_tokens->allDownloads);
    }
    for (const auto &token : tokens)
        token->cancel();
}

void XXPhotoDownloader::cancelFirstObject()
{
    kv::WebImageDownloadTokenPtr oldest;
    {
        QMutexLocker locker(&m_tokens->mutex);
        if (m_tokens->allDownloads.isEmpty())
            return;
        oldest = m_tokens->allDownloads.takeFirst();
    }
    oldest->cancel();
}

void XXPhotoDownloader::cancelAllWithout(const QString &url)
{
    const QUrl keep(url);
    QList<kv::WebImageDownloadTokenPtr> others;
    {
        QMutexLocker locker(&m_tokens->mutex);
        for (qsizetype i = m_tokens->allDownloads.size() - 1; i >= 0; --i) {
            if (m_tokens->allDownloads[i]->url() != keep)
                others.prepend(m_tokens->allDownloads.takeAt(i));
        }
    }
    for (const auto &token : others)
        token->cancel();
}

qint64 XXPhotoDownloader::downLoadCount() const
{
    QMutexLocker locker(&m_tokens->mutex);
    return m_tokens->allDownloads.size();
}

void XXPhotoDownloader::addDownloadToken(const kv::WebImageDownloadTokenPtr &token)
{
    if (!token)
        return;
    QMutexLocker locker(&m_tokens->mutex);
    m_tokens->allDownloads.append(token);
}

void XXPhotoDownloader::removeDownloadToken(const kv::WebImageDownloadTokenPtr &token)
{
    QMutexLocker locker(&m_tokens->mutex);
    m_tokens->allDownloads.removeAll(token);
}

} // namespace kv::media
