#pragma once

#include "media/common/PhotoFileManager.h"
#include "media/common/PictureCacheEntry.h"
#include "media/common/XXFileModel.h"
#include "media/photo/PhotoReplyReader.h"
#include "media/photo/PhotoSocketStream.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QReadWriteLock>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

namespace kv {
class SerialQueue;
}

namespace kv::media {

// The shared cache of the pictures the photo window fetched from the box: three tiers of
// folders (0 full size, 1 middle, 2 small), which the shell gives per box and account, each
// file named by the MD5 of the picture's box path (or of its address when it has none).
// Beside each tier file lies the record of what the box said of its source (size and
// modification time, `PictureCacheEntry`): a tier file whose record no longer matches the
// file record is a miss, fetched again and replaced, while an unchanged picture is never
// fetched twice. Files are written through temporary names renamed into place, so a crash
// never leaves half a picture. Tier reads share a lock, writes take it alone. It also copies pictures into the download folder, makes
// 100-pixel thumbnails (one at a time) and keeps the tiers' size, count and age.
class XXPhotoFileManager : public PhotoFileManager
{
public:
    // data (empty: none), rotation in degrees, shorter / longer side (0: unknown)
    using ThumbBlock = std::function<void(const QByteArray &data, int rotation, float scale)>;

    XXPhotoFileManager();
    ~XXPhotoFileManager() override;
    XXPhotoFileManager(const XXPhotoFileManager &) = delete;
    XXPhotoFileManager &operator=(const XXPhotoFileManager &) = delete;

    static XXPhotoFileManager &sharePhotoManager();

    // The folder of tier 0, 1 or 2 from the installed shell; "" for any other tier.
    static QString cacheDirPathForPhotoType(quint64 type);
    // The tier of a record's download kind: 1 and 2 are themselves, anything else is 0.
    static quint64 downloadTierOf(qint64 downloadPhotoType);
    // The name of a record's files: MD5 of `diskPath`, or of `path` when that is empty.
    static QString storageNameOf(const XXFileModel &model);
    static bool isStream(const QString &text);

    // Stores the data under the name in the tier with the record of the picture's source: what
    // the tier holds under the name is kept when it already shows that source, else replaced
    // together with its record. Empty data, a name that is not one plain component, or an
    // unknown tier store nothing. Returns when written.
    void cachePhotoWithPhotoStorgeName(const QString &name, quint64 type, const QByteArray &data,
                                       const PictureCacheEntry::Source &source);
    // The same for a source nothing is known of: a picture the tier already holds under the
    // name stays.
    void cachePhotoWithPhotoStorgeName(const QString &name, quint64 type, const QByteArray &data);
    // The tier files of the model's picture recorded with exactly `known` are recorded again
    // with what the model says now (a source known better, not another one), so they are
    // found by what is now known. Writes only the small records, on the calling thread.
    void recordSourceOfTiers(const XXFileModel &model, const PictureCacheEntry::Source &known);
    // How a tier file without a record counts: the original tier holds the box file's own
    // bytes, whose length vouches for them; a thumbnail tells nothing of its source.
    static PictureCacheEntry::Unrecorded unrecordedOf(quint64 type);

    // The tier files count only while they show the record's source (`PictureCacheEntry`).
    bool originImgDataIsExistWithFileModel(const XXFileModel &model);
    QByteArray acquireOriginImgDataWithFileModel(const XXFileModel &model);
    bool downloadImgDataIsExistWithFileModel(const XXFileModel &model);
    QByteArray acquireDownloadDataWithFileModel(const XXFileModel &model);

    // On a worker: the tier 0 file of a box picture, or the local file, written into the
    // download folder under the last component of the record's name, as "name(N).ext" beside
    // names taken; the block gets success on the GUI thread.
    void copyImageDataFromCacheDirToDownloadsDir(const XXFileModelPtr &model,
                                                 std::function<void(bool success)> complate) override;

    // Queues a thumbnail operation (one runs at a time); the block runs on the GUI thread.
    // Sources in turn: tier 2; for a local picture its file; for a box picture tier 0, the
    // embedded JPEG thumbnail (.jpg, .jpeg), then the full download. Every new thumbnail is
    // stored in tier 2 (PNG, or the embedded JPEG).
    void thumbImageWithFileModel(const XXFileModelPtr &model, ThumbBlock completeB);
    // The full-download fallback, on the calling thread: the whole picture over one HTTP/1.0
    // request, made into a 100-pixel thumbnail stored in tier 2. A null image on failure or
    // when the thumbnail work is cancelled.
    QImage downloadImgAndCompressThumbImgWithModel(const XXFileModel &model);
    // Stops queued thumbnail operations and a full download after its current piece.
    void cancelAllAcquireThumbImgTask();

    // Bytes of the files, and entries, in tiers 0 to 2.
    quint64 getSize();
    quint64 getDiskCount();
    // On the maintenance queue: removes every file of tiers 0 to 2 and the document cache
    // last changed `maxCacheTime` seconds ago or earlier; the block then runs on the GUI thread.
    void deleteOldFilesWithMaxCacheTime(qint64 maxCacheTime, std::function<void()> completionBlock);

    // Reads until `size` bytes are in the buffer, the stream ends or a read fails.
    static qint64 safeRead(PhotoByteStream &stream, char *buffer, qint64 size)
    {
        return PhotoReplyReader::safeRead(stream, buffer, size);
    }

    // Connect and read time-out of the box connections (6 s unless set).
    void setSocketTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }

    // A 100-pixel thumbnail of picture data (never enlarged); a null image when the data is
    // no picture.
    static QImage thumbnailOfData(const QByteArray &data);
    static QByteArray pngOf(const QImage &image);

    static constexpr int kThumbnailMaxPixelSize = 100;
    static constexpr qint64 kMaxFullDownloadBytes = 64LL * 1024 * 1024;

private:
    QString tierFilePath(quint64 type, const XXFileModel &model) const;
    QByteArray readTierFile(quint64 type, const XXFileModel &model);
    bool holdsTierFile(quint64 type, const XXFileModel &model);
    void forEachTierEntry(QDir::Filters filters, const std::function<void(const QFileInfo &)> &visit);
    void runThumbnail(const XXFileModel &model, const ThumbBlock &completeB);

    QReadWriteLock m_tierLock;
    std::unique_ptr<kv::SerialQueue> m_ioQueue;
    QThreadPool m_thumbImgQueue;
    std::atomic<bool> m_thumbTaskCancel{false};
    std::atomic<int> m_timeoutMs{PhotoSocketStream::kDefaultTimeoutMs};
};

} // namespace kv::media
