/*
 * Runs picture downloads over one shared network manager and hands the decoded result to a
 * completion callback. A public call wraps its request in a Download and passes it to the core,
 * which queues it, starts it when a slot is free, gathers the bytes as they arrive and ends it
 * through finish. The queue and the id table are touched on the core's thread alone and so need no
 * lock, while the two counters can be read from elsewhere. Decoding happens on a pool thread, and
 * its result is posted back to the core's thread.
 */
#include "platform/gui/WebImageDownloader.h"

#include "platform/gui/WebImageCache.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <deque>

namespace kv {

// The downloads' state; lives on the thread the downloader was made on, where every change
// happens. Outside threads reach it through queued calls.
class WebImageDownloaderCore : public QObject
{
public:
    // Shared between the queue, the id table and calls in flight; the reply's signal handlers hold
    // it weakly.
    struct Download
    {
        quint64 id = 0;
        QUrl url;
        WebImageDownloader::Options options = WebImageDownloader::kNoOptions;
        WebImageDownloader::ProgressBlock progress;
        // Moved out by finish, so a download cannot report its end twice.
        WebImageDownloader::CompletedBlock completed;
        // Set only while the download runs. The signal handlers read null as "already ended" and
        // return.
        QPointer<QNetworkReply> reply;
        QByteArray data;
    };

    explicit WebImageDownloaderCore(WebImageDownloader::Config config)
        : m_config(config)
    {
        // A limit of 0 or less would keep startNext from starting anything, so 0 becomes 1.
        m_config.maxConcurrentDownloads = std::max(1, m_config.maxConcurrentDownloads);
    }

    // Runs the work on the core's thread: at once when already there.
    void onCoreThread(std::function<void()> work)
    {
        // A call from the core's thread takes effect before this returns; one from another thread
        // waits for the core's event loop.
        if (QThread::currentThread() == thread())
            work();
        else
            QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    }

    void add(std::shared_ptr<Download> download)
    {
        {
            // Counted before the address is checked, because finish takes one off for rejected
            // downloads too.
            QMutexLocker locker(&m_countMutex);
            ++m_count;
        }
        const QString scheme = download->url.scheme();
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || download->url.host().isEmpty()) {
            finish(download, QByteArray(),
                   Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorBadURL,
                         {{Error::descriptionKey, QStringLiteral("only http and https addresses are downloaded")}}});
            return;
        }
        // Both containers get the download before startNext, which may take it from the queue at
        // once; it stays in m_all until finish.
        m_pending.push_back(download);
        m_all.insert(download->id, download);
        startNext();
    }

    void cancel(quint64 id)
    {
        // An id that has already finished is no longer in the table, so a late cancel does
        // nothing.
        const auto download = m_all.value(id);
        if (!download)
            return;
        cancelDownload(download);
    }

    void cancelAll()
    {
        // Pending ones first, in order, so none of them starts while the running ones stop.
        const auto pending = m_pending;
        m_pending.clear();
        for (const auto &download : pending)
            cancelDownload(download);
        // The pending ones have left m_all by now, so these are the running ones. The list is a
        // copy because cancelling removes entries from m_all.
        const auto running = m_all.values();
        for (const auto &download : running)
            cancelDownload(download);
    }

    int count() const
    {
        QMutexLocker locker(&m_countMutex);
        return m_count;
    }
    int running() const { return m_running.load(); }

private:
    // Made on first use, which happens in start and therefore on the core's thread, where the
    // manager has to live. The core owns the manager and the manager owns the cache, so deleting
    // the core frees all three.
    QNetworkAccessManager &network()
    {
        if (!m_network) {
            m_network = new QNetworkAccessManager(this);
            // Redirects from http to https are followed, those from https down to http are not.
            m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
            m_network->setCache(new WebImageCache(m_config.memoryCacheBytes, m_config.cacheFolder,
                                                  m_config.diskCacheBytes, m_network));
        }
        return *m_network;
    }

    void cancelDownload(const std::shared_ptr<Download> &download)
    {
        // Finds nothing for a running download, which left the queue when it started.
        std::erase(m_pending, download);
        stop(download, WebImageDownloader::kErrorCancelled, QStringLiteral("the download was cancelled"));
    }

    // Stops the download's reply, if it runs, and ends it with the error.
    void stop(const std::shared_ptr<Download> &download, qint64 code, const QString &description)
    {
        if (download->reply) {
            QNetworkReply *reply = download->reply;
            // abort() emits finished before it returns. With the pointer cleared and the
            // connection cut, the finished handler cannot end the download a second time or lower
            // m_running twice.
            download->reply = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
            --m_running;
        }
        finish(download, QByteArray(),
               Error{WebImageDownloader::kErrorDomain, code, {{Error::descriptionKey, description}}});
        startNext();
    }

    void startNext()
    {
        // With a limit of 3 and five downloads added, three start and two wait; when one ends,
        // m_running falls to 2 and the fourth starts. Whatever frees a slot must call this
        // afterwards, or the queue stalls.
        while (m_running < m_config.maxConcurrentDownloads && !m_pending.empty()) {
            const auto download = m_pending.front();
            m_pending.pop_front();
            start(download);
        }
    }

    void start(const std::shared_ptr<Download> &download)
    {
        QNetworkRequest request(download->url);
        // Qt wants milliseconds: 6.0 seconds become 6000. The time counts from the last
        // transferred bytes, so a slow but steady download may take longer in total.
        request.setTransferTimeout(static_cast<int>(m_config.downloadTimeout * 1000));
        const bool cached = download->options & WebImageDownloader::kUseURLCache;
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             cached ? QNetworkRequest::PreferNetwork : QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, cached);
        QNetworkReply *reply = network().get(request);
        download->reply = reply;
        ++m_running;
        // A strong pointer here would keep the download and its data alive for as long as the
        // reply's connections exist.
        const std::weak_ptr<Download> weak = download;
        connect(reply, &QNetworkReply::downloadProgress, this, [this, weak](qint64 received, qint64 total) {
            const auto download = weak.lock();
            if (!download || !download->reply)
                return;
            // Draining the reply at every signal keeps the size in data current, so an oversized
            // body is stopped midway rather than after it has all arrived.
            if (download->reply->isOpen())
                download->data += download->reply->readAll();
            if (download->data.size() > m_config.maxBytes)
                return stop(download, WebImageDownloader::kErrorTooLarge, QStringLiteral("the picture is too large"));
            if (download->progress)
                download->progress(received, total, download->url);
        });
        connect(reply, &QNetworkReply::finished, this, [this, weak] {
            const auto download = weak.lock();
            if (!download || !download->reply)
                return;
            QNetworkReply *reply = download->reply;
            // The slot is given back before the outcome is judged, so the startNext at the end can
            // fill it.
            download->reply = nullptr;
            --m_running;
            // Picks up the bytes that no progress signal has collected.
            if (reply->isOpen())
                download->data += reply->readAll();
            // Without an HTTP answer the attribute is missing and this is 0, which leaves the case
            // to the network error branch. The status is tested before the general error because
            // Qt reports a 404 as an error as well, and it should end as kErrorBadStatus with its
            // code.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            std::optional<Error> error;
            if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError) {
                // Only the transfer time-out aborts a reply this class has not cancelled itself.
                error = Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorTimedOut,
                              {{Error::descriptionKey, QStringLiteral("The request timed out.")}}};
            } else if (status != 0 && (status < 200 || status > 299)) {
                error = Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorBadStatus,
                              {{Error::descriptionKey, QStringLiteral("Download marked as failed because of invalid response status code %1").arg(status)},
                               {QStringLiteral("statusCode"), status}}};
            } else if (reply->error() != QNetworkReply::NoError) {
                error = Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorNetwork,
                              {{Error::descriptionKey, reply->errorString()},
                               {QStringLiteral("networkError"), static_cast<int>(reply->error())}}};
            } else if (download->data.size() > m_config.maxBytes) {
                error = Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorTooLarge,
                              {{Error::descriptionKey, QStringLiteral("the picture is too large")}}};
            } else if (download->data.isEmpty()) {
                error = Error{WebImageDownloader::kErrorDomain, WebImageDownloader::kErrorEmptyData,
                              {{Error::descriptionKey, QStringLiteral("the answer holds no picture data")}}};
            }
            // The reply is still emitting this signal, so it is deleted later from the event loop.
            reply->deleteLater();
            finish(download, error ? QByteArray() : download->data, error);
            startNext();
        });
    }

    // Ends a download once: it leaves every list, and its completion runs on this thread
    // (after decoding on a worker when there is data).
    void finish(const std::shared_ptr<Download> &download, const QByteArray &data, std::optional<Error> error)
    {
        m_all.remove(download->id);
        auto completed = std::exchange(download->completed, {});
        download->progress = {};
        {
            // The count drops before decoding and before the completion runs, so it can read 0
            // while a completion is still to come.
            QMutexLocker locker(&m_countMutex);
            --m_count;
        }
        if (!completed)
            return;
        // Failures are queued too, so a completion does not run inside the call that added or
        // cancelled the download.
        if (error || data.isEmpty()) {
            QMetaObject::invokeMethod(
                this, [completed, error] { completed(QImage(), QByteArray(), error, true); }, Qt::QueuedConnection);
            return;
        }
        QPointer<WebImageDownloaderCore> self(this);
        // Decoding a large picture would block the core's thread. Data that is no readable picture
        // gives a null image with the data and no error, so completions must check the image as
        // well.
        QThreadPool::globalInstance()->start([self, completed, data] {
            const QImage image = QImage::fromData(data);
            if (self)
                QMetaObject::invokeMethod(
                    self.data(), [completed, image, data] { completed(image, data, std::nullopt, true); },
                    Qt::QueuedConnection);
        });
    }

    WebImageDownloader::Config m_config;
    QNetworkAccessManager *m_network = nullptr;
    std::deque<std::shared_ptr<Download>> m_pending;
    // Queued and running downloads by id.
    QHash<quint64, std::shared_ptr<Download>> m_all;
    std::atomic<int> m_running = 0; // written on the core's thread, read by diagnostics
    mutable QMutex m_countMutex;
    // Guarded by m_countMutex, since currentDownloadCount reads it from the caller's thread.
    int m_count = 0;
};

namespace {

// Shared by all downloaders in the process and atomic, because downloads may be started from
// several threads at once.
std::atomic<quint64> g_nextDownloadId{1};

} // namespace

WebImageDownloadToken::WebImageDownloadToken(std::weak_ptr<WebImageDownloaderCore> core, quint64 id, QUrl url)
    : m_core(std::move(core))
    , m_id(id)
    , m_url(std::move(url))
{
}

void WebImageDownloadToken::cancel()
{
    // The token does not keep the core alive: once the core is gone, cancelling does nothing. The
    // posted call holds it strongly until it has run.
    if (const auto core = m_core.lock()) {
        const quint64 id = m_id;
        core->onCoreThread([core, id] { core->cancel(id); });
    }
}

// The core raises a concurrency limit below 1 in its own copy, while config() returns the values
// as they were given.
WebImageDownloader::WebImageDownloader(Config config)
    : m_config(config)
    , m_core(new WebImageDownloaderCore(config), [](WebImageDownloaderCore *core) {
        // The network objects belong to the core's thread; it is destroyed there.
        if (QThread::currentThread() == core->thread())
            delete core;
        else
            core->deleteLater();
    })
{
}

WebImageDownloader::~WebImageDownloader()
{
    // Completions of downloads still open run once, with the cancelled error.
    if (QThread::currentThread() == m_core->thread())
        m_core->cancelAll();
}

WebImageDownloadTokenPtr WebImageDownloader::downloadImageWithURL(const QUrl &url, Options options,
                                                                  ProgressBlock progress, CompletedBlock completed)
{
    auto download = std::make_shared<WebImageDownloaderCore::Download>();
    download->id = g_nextDownloadId++;
    download->url = url;
    download->options = options;
    download->progress = std::move(progress);
    download->completed = std::move(completed);
    auto token = std::make_shared<WebImageDownloadToken>(m_core, download->id, url);
    // The posted call owns the core and the download, so both outlive this function when it is
    // called from another thread.
    const auto core = m_core;
    core->onCoreThread([core, download] { core->add(download); });
    return token;
}

void WebImageDownloader::cancelAllDownloads()
{
    const auto core = m_core;
    core->onCoreThread([core] { core->cancelAll(); });
}

int WebImageDownloader::currentDownloadCount() const
{
    return m_core->count();
}

int WebImageDownloader::runningDownloadCount() const
{
    return m_core->running();
}

} // namespace kv
