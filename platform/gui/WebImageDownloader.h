#pragma once

#include "platform/core/Error.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kv {

class WebImageDownloaderCore;

// One download started by the WebImageDownloader; cancelling it from any thread gives its
// completion once, with the cancelled error, unless it has already completed.
class WebImageDownloadToken
{
public:
    WebImageDownloadToken(std::weak_ptr<WebImageDownloaderCore> core, quint64 id, QUrl url);
    void cancel();
    const QUrl &url() const { return m_url; }
    quint64 id() const { return m_id; }

private:
    std::weak_ptr<WebImageDownloaderCore> m_core;
    quint64 m_id;
    QUrl m_url;
};

using WebImageDownloadTokenPtr = std::shared_ptr<WebImageDownloadToken>;

struct WebImageDownloaderConfig
{
    int maxConcurrentDownloads = 3;
    double downloadTimeout = 6.0; // seconds
    qint64 maxBytes = 256LL * 1024 * 1024;
    // The network cache of downloads that allow it: answers in memory up to the first
    // budget, and under `cacheFolder` (none: memory only) up to the second.
    qint64 memoryCacheBytes = 16LL * 1024 * 1024;
    QString cacheFolder = {};
    qint64 diskCacheBytes = 128LL * 1024 * 1024;
};

// The application's shared picture downloader: downloads run first in first out with at most
// `maxConcurrentDownloads` at once; a download that receives nothing for `downloadTimeout`
// seconds fails. Only http and https addresses are fetched; an answer outside 2xx, an empty
// body or one larger than `maxBytes` is an error. Each download's completion runs exactly
// once on the thread the downloader was made on (the GUI thread), its progress there too.
// Downloads may be started and cancelled from any thread.
class WebImageDownloader
{
public:
    using Config = WebImageDownloaderConfig;

    // received bytes, expected bytes (-1 unknown), address
    using ProgressBlock = std::function<void(qint64 receivedSize, qint64 expectedSize, const QUrl &url)>;
    // The decoded picture (null when the data is none), the data, the error, finished.
    using CompletedBlock = std::function<void(const QImage &image, const QByteArray &data,
                                              const std::optional<kv::Error> &error, bool finished)>;

    // Per download: kUseURLCache lets the network cache answer (and keep) the address, by
    // the answer's own caching headers; without it the network is always asked and nothing
    // is kept.
    enum Option : unsigned { kNoOptions = 0, kUseURLCache = 4 };
    using Options = unsigned;

    explicit WebImageDownloader(Config config = {});
    ~WebImageDownloader();
    WebImageDownloader(const WebImageDownloader &) = delete;
    WebImageDownloader &operator=(const WebImageDownloader &) = delete;

    WebImageDownloadTokenPtr downloadImageWithURL(const QUrl &url, Options options, ProgressBlock progress,
                                                  CompletedBlock completed);
    WebImageDownloadTokenPtr downloadImageWithURL(const QUrl &url, ProgressBlock progress, CompletedBlock completed)
    {
        return downloadImageWithURL(url, kNoOptions, std::move(progress), std::move(completed));
    }
    WebImageDownloadTokenPtr downloadImageWithURL(const QUrl &url, CompletedBlock completed)
    {
        return downloadImageWithURL(url, kNoOptions, {}, std::move(completed));
    }
    // Cancels every queued and running download.
    void cancelAllDownloads();
    // Downloads queued or running (for tests and diagnostics).
    int currentDownloadCount() const;
    // Downloads running now, at most `maxConcurrentDownloads` (for tests and diagnostics).
    int runningDownloadCount() const;
    const Config &config() const { return m_config; }

    static inline const QString kErrorDomain = QStringLiteral("WebImageDownloaderErrorDomain");
    enum ErrorCode : qint64 {
        kErrorBadURL = 1000,    // not an http or https address
        kErrorBadStatus = 1001, // answered outside 2xx; userInfo "statusCode"
        kErrorEmptyData = 1002,
        kErrorTooLarge = 1003,
        kErrorCancelled = 2000,
        kErrorTimedOut = -1001,
        kErrorNetwork = -1004,  // the connection failed; userInfo "networkError"
    };

private:
    Config m_config;
    std::shared_ptr<WebImageDownloaderCore> m_core;
};

} // namespace kv
