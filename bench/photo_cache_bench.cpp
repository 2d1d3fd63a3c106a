// Cost of answering a picture from the middle tier of the picture cache (the existence test,
// the read of the tier file and the completion), stated as a ratio to decoding the same
// JPEG bytes in the same run, so a slow or busy machine does not decide the outcome.
//
// Target: a middle-tier hit of a 1920 x 1080 JPEG costs at most kMaxRatio times decoding it.
// A hit is a stat and a read of the tier file and of its record, files the page cache holds;
// it must never decode, convert or copy the picture on the way.

#include "bench/BenchPictures.h"
#include "bench/BenchMain.h"
#include "media/common/MediaServices.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "platform/gui/WebImageDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr double kMaxRatio = 0.2;

// The shell's cache folders in a scratch folder; nothing else is asked of it here.
class BenchShell : public kv::media::MediaShellServices
{
public:
    QImage imageNamed(const QString &) override { return {}; }
    QString localizedStringFromKeyString(const QString &key) override { return key; }
    bool isStream(const QString &path) override { return kv::media::XXPhotoFileManager::isStream(path); }
    QString formattedFileSize(quint64 bytes) override { return QString::number(bytes); }
    kv::WebImageDownloader &webImageDownloader() override { return m_downloader; }
    void computerKeepWake() override {}
    void destoryComputerKeepWakeAssertionID() override {}
    QString orignImageCacheFolderPath() override { return tier(kOriginTier); }
    QString middleImageCacheFolderPath() override { return tier(kMiddleTier); }
    QString smallImageCacheFolderPath() override { return tier(kSmallTier); }
    QString documentFileCacheFolderPath() override { return tier(kDocumentTier); }
    QString downloadPath() override { return {}; }

private:
    QString tier(const QString &name)
    {
        const QString path = tierFolderPath(m_dir.path(), QStringLiteral("box"), QStringLiteral("1000"), name);
        QDir().mkpath(path);
        return path;
    }

    QTemporaryDir m_dir;
    kv::WebImageDownloader m_downloader;
};

// A 1920 x 1080 photo-like JPEG: gradients and edges, so the decoder has real work.
const QByteArray &jpeg()
{
    static const QByteArray bytes = photoLikeJpeg(1920, 1080, 40);
    return bytes;
}

kv::media::XXFileModelPtr record()
{
    auto model = std::make_shared<kv::media::XXFileModel>();
    model->path = QStringLiteral("http://127.0.0.2:8080/file/Photos/bench.jpg&THUMBNAIL=median");
    model->diskPath = QStringLiteral("/Photos/bench.jpg");
    model->downloadPhotoType = 1;
    model->fileSize = 4718592; // what the box lists for the original
    model->mtime = 1700000000;
    return model;
}

void BM_DecodeJpeg(benchmark::State &state)
{
    const QByteArray &bytes = jpeg();
    for (auto _ : state) {
        const QImage image = QImage::fromData(bytes, "JPEG");
        benchmark::DoNotOptimize(image.width());
    }
}
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMicrosecond);

void BM_MiddleTierHit(benchmark::State &state)
{
    auto &downloader = kv::media::XXPhotoDownloader::shareSourceDonwnloader();
    const auto model = record();
    qsizetype received = 0;
    for (auto _ : state) {
        downloader.downLoadImageWithModel(model, {}, [&](const QByteArray &data, const auto &, const QString &) {
            received = data.size();
        });
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_MiddleTierHit)->Unit(benchmark::kMicrosecond);

} // namespace

kv::bench::Suite kv::bench::suite()
{
    const auto prepare = []() -> std::unique_ptr<Session> {
        kv::media::MediaServices::install({std::make_shared<BenchShell>(), nullptr, nullptr, nullptr});
        auto &manager = kv::media::XXPhotoFileManager::sharePhotoManager();
        const auto model = record();
        manager.cachePhotoWithPhotoStorgeName(kv::media::XXPhotoFileManager::storageNameOf(*model), 1, jpeg(),
                                              kv::media::PictureCacheEntry::sourceOf(*model));
        // A hit is checked once, so a fast but wrong answer cannot pass.
        QByteArray answered;
        kv::media::XXPhotoDownloader::shareSourceDonwnloader().downLoadImageWithModel(
            model, {}, [&](const QByteArray &data, const auto &, const QString &) { answered = data; });
        if (answered != jpeg() || QImage::fromData(jpeg(), "JPEG").size() != QSize(1920, 1080)) {
            std::fprintf(stderr, "the middle tier did not answer the stored picture\n");
            return nullptr;
        }
        return std::make_unique<Session>();
    };
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_MiddleTierHit", "BM_DecodeJpeg", kMaxRatio}}, .print = [](const auto &ratio) {
                             std::printf("a middle-tier hit of a 1920 x 1080 JPEG (%lld bytes) costs %.3f x decoding it "
                                         "(target <= %.1f)\n",
                                         static_cast<long long>(jpeg().size()), *ratio[0], kMaxRatio);
                         }}}};
}
