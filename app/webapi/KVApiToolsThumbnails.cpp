#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "media/common/PictureCacheEntry.h"
#include "platform/media/AudioArtwork.h"
#include "platform/media/VideoFrameGrabber.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVSDKTools.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <cmath>

namespace {

constexpr quint64 kKindVideo = 1;
constexpr quint64 kKindAudio = 2;
constexpr quint64 kKindPicture = 3;

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {};
    // An empty file reads as an empty, not a null, array.
    return data.isNull() ? QByteArray("") : data;
}

// Holds a slot of the counting semaphore for as long as it lives.
class Slot
{
public:
    explicit Slot(std::shared_ptr<QSemaphore> semaphore)
        : m_semaphore(std::move(semaphore))
    {
        m_semaphore->acquire();
    }
    ~Slot() { m_semaphore->release(); }
    Slot(const Slot &) = delete;
    Slot &operator=(const Slot &) = delete;

private:
    std::shared_ptr<QSemaphore> m_semaphore;
};

} // namespace

QByteArray KVApiTools::acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile)
{
    const QString folder = m_shell.smallImageCacheFolderPath ? m_shell.smallImageCacheFolderPath() : QString();
    using kv::media::PictureCacheEntry;
    const QString cachePath = folder.isEmpty() ? QString() : folder + u'/' + KVSDKTools::md5ForString(path);
    // The file as it stands before it is read: one that changes while its thumbnail is made
    // leaves a record that no longer matches, so the thumbnail is made again next time.
    const PictureCacheEntry::Source facts = PictureCacheEntry::sourceOfLocalFile(path);
    if (!cachePath.isEmpty()) {
        // A thumbnail counts only while the file is the one it was made of.
        QByteArray cached = PictureCacheEntry::read(cachePath, facts, PictureCacheEntry::Unrecorded::Miss);
        if (!cached.isEmpty())
            return cached;
    }
    const QFileInfo source(path);
    if (path.isEmpty() || !source.exists() || source.isDir())
        return {};

    QByteArray bytes;
    {
        const Slot slot(thumbImg_semaphore());
        KVFileInfo record;
        switch (record.acquireFileTypeWithName(source.fileName())) {
        case kKindPicture: bytes = makePictureThumb(path, needAccessFile); break;
        case kKindVideo: bytes = makeVideoThumb(path, needAccessFile); break;
        case kKindAudio: bytes = makeAudioThumb(path, needAccessFile); break;
        default: break;
        }
        // An empty result is no picture either: an empty cache entry would stand for the file
        // for good and show as nothing.
        if (bytes.isEmpty() && m_shell.imageNamed)
            bytes = jpegRepresentation(m_shell.imageNamed(record.defaultCoverImgName + QStringLiteral("_big")));
    }
    if (bytes.isEmpty())
        return {};
    // Put in place whole, one writer of the name at a time (the music window's covers share
    // the name), so a reader never sees half an entry; a failed write only costs the next
    // caller a conversion.
    if (!cachePath.isEmpty())
        PictureCacheEntry::write(cachePath, bytes, facts);
    return bytes;
}

void KVApiTools::openAccess(const QString &path, bool needAccessFile)
{
    if (needAccessFile && m_shell.accessFileWithFilePaths)
        m_shell.accessFileWithFilePaths(QStringList{path}, false);
}

void KVApiTools::releaseAccess(const QString &path, bool needAccessFile)
{
    if (needAccessFile && m_shell.stopFileAccessWithFilePaths)
        m_shell.stopFileAccessWithFilePaths(QStringList{path}, false);
}

QByteArray KVApiTools::makePictureThumb(const QString &path, bool needAccessFile)
{
    openAccess(path, needAccessFile);
    const QByteArray data = readWholeFile(path);
    releaseAccess(path, needAccessFile);
    if (data.size() <= kThumbImgSizeLimit) {
        const QImage image = decodePicture(data);
        // What cannot be decoded is still handed over (and kept) as it was read.
        return image.isNull() ? data : jpegRepresentation(image);
    }
    return shrinkPicture(data);
}

QByteArray KVApiTools::makeVideoThumb(const QString &path, bool needAccessFile)
{
    static const QStringList kFrameExtensions{QStringLiteral("mov"), QStringLiteral("mp4"), QStringLiteral("m4v"),
                                              QStringLiteral("mpv")};
    if (!kFrameExtensions.contains(QFileInfo(path).suffix().toLower()))
        return {};
    // Access covers building the address only; on this system it is a check, so the medium
    // is read after it is released, as everywhere else.
    openAccess(path, needAccessFile);
    releaseAccess(path, needAccessFile);
    const kv::VideoFrameGrabber grabber;
    const QImage frame = grabber.frameAtThird(path, QSize(kVideoFrameBox, kVideoFrameBox),
                                              std::chrono::milliseconds(kVideoFrameTimeLimitMs));
    if (frame.isNull())
        return {};
    // The box whatever the frame's own aspect.
    return jpegRepresentation(frame.size() == QSize(kVideoFrameBox, kVideoFrameBox)
                                  ? frame
                                  : frame.scaled(kVideoFrameBox, kVideoFrameBox, Qt::IgnoreAspectRatio,
                                                 Qt::SmoothTransformation));
}

QByteArray KVApiTools::makeAudioThumb(const QString &path, bool needAccessFile)
{
    openAccess(path, needAccessFile);
    releaseAccess(path, needAccessFile);
    return kv::AudioArtwork::artworkOf(path);
}

QByteArray KVApiTools::jpegRepresentation(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(100);
    if (!writer.write(image))
        return {};
    return out;
}

QImage KVApiTools::decodePicture(const QByteArray &data)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Asked before decoding, so a header claiming a huge picture allocates nothing.
    const QSize claimed = reader.size();
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() * 4 > kDecodeLimitBytes)
        return {};
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

QByteArray KVApiTools::shrinkPicture(QByteArray data, qsizetype limit)
{
    qsizetype previous = 0;
    while (data.size() > limit && data.size() != previous) {
        previous = data.size();
        const QImage image = decodePicture(data);
        if (image.isNull())
            return {};
        const double ratio = double(limit) / double(data.size());
        const float scale = std::sqrt(float(ratio));
        const int width = int(float(image.width()) * scale);
        const int height = int(float(image.height()) * scale);
        if (width <= 0 || height <= 0)
            return {};
        QImage scaled(width, height, QImage::Format_ARGB32_Premultiplied);
        scaled.fill(Qt::transparent);
        {
            QPainter painter(&scaled);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.setOpacity(1.0);
            painter.drawImage(QRectF(0, 0, width, height), image, QRectF(image.rect()));
        }
        data = jpegRepresentation(scaled);
    }
    return data;
}

KVApiTools::ShellServices KVApiTools::defaultShellServices()
{
    ShellServices shell;
    shell.smallImageCacheFolderPath = [] { return KVFunctionTools::smallImageCacheFolderPath(); };
    shell.accessFileWithFilePaths = [](const QStringList &paths, bool isForAllUser) {
        return KVFunctionTools::accessFileWithFilePaths(paths, isForAllUser);
    };
    shell.stopFileAccessWithFilePaths = [](const QStringList &paths, bool isForAllUser) {
        KVFunctionTools::stopFileAccessWithFilePaths(paths, isForAllUser);
    };
    shell.imageNamed = [](const QString &name) { return KVFunctionTools::imageNamed(name); };
    return shell;
}
