/*
 * Keeps picture data on disk in three tiers, 0 to 2, under a name hashed from the picture's
 * source, and makes thumbnails into tier 2. A record yields a tier path and a source description,
 * and PictureCacheEntry judges from both whether a stored file still counts. m_tierLock keeps
 * readers of tier files apart from writers. Thumbnails run one at a time on their own queue,
 * copies on the global pool, counts and clean-up on the maintenance queue; callbacks are posted to
 * the main queue. Without shell services the tiers have no folders, so stores do nothing and reads
 * come back empty.
 */
#include "media/photo/XXPhotoFileManager.h"

#include "media/common/CrossAssistTool.h"
#include "media/common/MediaServices.h"
#include "media/photo/PhotoReplyReader.h"
#include "media/photo/XXJPEGThumbFileParser.h"
#include "platform/core/MainQueue.h"
#include "platform/core/SerialQueue.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QReadLocker>
#include <QTemporaryFile>
#include <QUrl>
#include <QWriteLocker>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv::media {

namespace {

// One plain path component: not empty, ".", "..", and without separators or control
// characters.
bool isPlainComponent(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

// The copy's "name(N).ext": the counter before the last extension (none when the name has
// none).
QString numberedName(const QString &name, int counter)
{
    // The last dot decides, so "a.tar.gz" with 3 gives "a.tar(3).gz". A dot at the very start does
    // not count as an extension: ".profile" gives ".profile(3)".
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return QStringLiteral("%1(%2)").arg(name).arg(counter);
    return QStringLiteral("%1(%2).%3").arg(name.left(dot)).arg(counter).arg(name.mid(dot + 1));
}

// Taken asks the caller to come back with another name, while Failed ends the attempt.
enum class Placed { Done, Taken, Failed };

// Gives a written temporary its final name unless that name is taken: never replaces, and
// the check and the rename are one step.
Placed placeWithoutReplacing(QTemporaryFile &temporary, const QString &target)
{
    const QByteArray from = QFile::encodeName(temporary.fileName());
    const QByteArray to = QFile::encodeName(target);
    // Looking first and renaming afterwards would leave a gap in which another program could
    // create the target and then lose its file.
    int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system without the flag: a hard link is just as exclusive.
        result = ::link(from.constData(), to.constData());
        // The link leaves the file with two names; dropping the temporary one completes the move.
        if (result == 0)
            ::unlink(from.constData());
    }
    if (result == 0) {
        // The temporary name has been given up, so the object must not try to remove it when it is
        // destroyed.
        temporary.setAutoRemove(false);
        return Placed::Done;
    }
    // errno is that of the last call that failed: the link's when the file system did not know the
    // flag, else the rename's.
    return errno == EEXIST ? Placed::Taken : Placed::Failed;
}

void onMain(std::function<void()> work)
{
    kv::MainQueue::post(std::move(work));
}

} // namespace

XXPhotoFileManager::XXPhotoFileManager()
    : m_ioQueue(std::make_unique<kv::SerialQueue>(QStringLiteral("photoManagerImageCache")))
{
    // One thread makes the requests run one after another, so a single cancel flag is enough for
    // the download in progress.
    m_thumbImgQueue.setMaxThreadCount(1);
    m_thumbImgQueue.setObjectName(QStringLiteral("thumbImgQueue"));
}

XXPhotoFileManager::~XXPhotoFileManager()
{
    // Tasks capture this, so the waiting ones are dropped and the running one is waited for before
    // any member goes.
    cancelAllAcquireThumbImgTask();
    m_thumbImgQueue.waitForDone();
}

XXPhotoFileManager &XXPhotoFileManager::sharePhotoManager()
{
    static XXPhotoFileManager manager;
    return manager;
}

QString XXPhotoFileManager::cacheDirPathForPhotoType(quint64 type)
{
    const auto shell = MediaServices::shellServices();
    // An empty path is the sign for "no such tier" that the other methods test before they touch
    // the disk.
    if (!shell || type > 2)
        return QStringLiteral("");
    switch (type) {
    case 0: return shell->orignImageCacheFolderPath();
    case 1: return shell->middleImageCacheFolderPath();
    default: return shell->smallImageCacheFolderPath();
    }
}

quint64 XXPhotoFileManager::downloadTierOf(qint64 downloadPhotoType)
{
    // Anything but 1 and 2 means tier 0, so -1 or 7 becomes 0 and a negative value never turns
    // into a huge unsigned one.
    return downloadPhotoType == 1 || downloadPhotoType == 2 ? static_cast<quint64>(downloadPhotoType) : 0;
}

QString XXPhotoFileManager::storageNameOf(const XXFileModel &model)
{
    // The disk path wins over the address when both are set. The hash makes 32 hex digits, so
    // whatever characters the source holds, the result is a plain file name, and it is the same in
    // each tier. Changing this rule would orphan everything already stored.
    const QString &source = model.diskPath.isEmpty() ? model.path : model.diskPath;
    return QString::fromLatin1(QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool XXPhotoFileManager::isStream(const QString &text)
{
    return CrossAssistTool::isStream(text);
}

QString XXPhotoFileManager::tierFilePath(quint64 type, const XXFileModel &model) const
{
    const QString folder = cacheDirPathForPhotoType(type);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(storageNameOf(model));
}

void XXPhotoFileManager::cachePhotoWithPhotoStorgeName(const QString &name, quint64 type, const QByteArray &data)
{
    // Nothing known of the source: whatever the tier holds under the name stays.
    cachePhotoWithPhotoStorgeName(name, type, data, PictureCacheEntry::Source{});
}

void XXPhotoFileManager::cachePhotoWithPhotoStorgeName(const QString &name, quint64 type, const QByteArray &data,
                                                       const PictureCacheEntry::Source &source)
{
    // Empty data is refused because readers take an empty result as a miss. The name is checked as
    // it may come straight from a caller, and a separator in it would lead to another folder.
    if (data.isEmpty() || !isPlainComponent(name))
        return;
    const QString folder = cacheDirPathForPhotoType(type);
    if (folder.isEmpty())
        return;
    const QString target = QDir(folder).filePath(name);
    // The write lock spans the check and the write; otherwise two downloads finishing together
    // could both find nothing there and both write.
    QWriteLocker locker(&m_tierLock);
    // Two downloads of one unchanged picture store it once; a picture of a source that nothing
    // is known of keeps whatever picture is there.
    if (QFileInfo(target).size() > 0 && PictureCacheEntry::holds(target, source, unrecordedOf(type)))
        return;
    PictureCacheEntry::write(target, data, source);
}

void XXPhotoFileManager::recordSourceOfTiers(const XXFileModel &model, const PictureCacheEntry::Source &known)
{
    const PictureCacheEntry::Source now = PictureCacheEntry::sourceOf(model);
    // There is nothing to carry over when the earlier source is unknown or has not changed, and a
    // new source that does not agree with it must not inherit its pictures.
    if (!known.known() || now == known || !PictureCacheEntry::agrees(now, known))
        return;
    for (quint64 tier = 0; tier <= 2; ++tier) {
        const QString path = tierFilePath(tier, model);
        if (path.isEmpty())
            continue;
        // The lock is taken for each tier separately, so readers can get in between.
        QWriteLocker locker(&m_tierLock);
        // Only what was stored as `known`: a picture recorded otherwise may show an older
        // version of the file.
        PictureCacheEntry::rerecord(path, known, now);
    }
}

PictureCacheEntry::Unrecorded XXPhotoFileManager::unrecordedOf(quint64 type)
{
    // Storing, probing and reading all take their rule from here. If they differed, a probe could
    // accept a picture that the read then refuses.
    return type == 0 ? PictureCacheEntry::Unrecorded::WholeSource : PictureCacheEntry::Unrecorded::Miss;
}

QByteArray XXPhotoFileManager::readTierFile(quint64 type, const XXFileModel &model)
{
    const QString path = tierFilePath(type, model);
    if (path.isEmpty())
        return {};
    // Readers share the lock with each other and only wait for a store, a re-recording or a
    // removal.
    QReadLocker locker(&m_tierLock);
    return PictureCacheEntry::read(path, PictureCacheEntry::sourceOf(model), unrecordedOf(type));
}

bool XXPhotoFileManager::holdsTierFile(quint64 type, const XXFileModel &model)
{
    const QString path = tierFilePath(type, model);
    if (path.isEmpty())
        return false;
    // The answer is true only for the moment: the lock is released on return, and a clean-up may
    // remove the file before it is read. Callers must still expect empty data from the read that
    // follows.
    QReadLocker locker(&m_tierLock);
    return PictureCacheEntry::holds(path, PictureCacheEntry::sourceOf(model), unrecordedOf(type));
}

bool XXPhotoFileManager::originImgDataIsExistWithFileModel(const XXFileModel &model)
{
    return holdsTierFile(0, model);
}

QByteArray XXPhotoFileManager::acquireOriginImgDataWithFileModel(const XXFileModel &model)
{
    return readTierFile(0, model);
}

bool XXPhotoFileManager::downloadImgDataIsExistWithFileModel(const XXFileModel &model)
{
    return holdsTierFile(downloadTierOf(model.downloadPhotoType), model);
}

QByteArray XXPhotoFileManager::acquireDownloadDataWithFileModel(const XXFileModel &model)
{
    return readTierFile(downloadTierOf(model.downloadPhotoType), model);
}

void XXPhotoFileManager::copyImageDataFromCacheDirToDownloadsDir(const XXFileModelPtr &model,
                                                                 std::function<void(bool success)> complate)
{
    // Each way out goes through here once, so the callback also runs for a null model, and it is
    // posted rather than called from the worker.
    const auto finish = [complate](bool success) {
        if (complate)
            onMain([complate, success] { complate(success); });
    };
    if (!model)
        return finish(false);
    // The task works on its own copy, so later changes to the caller's model do not reach it.
    const XXFileModel record = *model;
    QThreadPool::globalInstance()->start([this, record, finish] {
        QByteArray data;
        // A stream is copied from tier 0 only and is not fetched here: when the original is not
        // cached, the copy fails. Other paths are read from disk as they are.
        if (isStream(record.path)) {
            data = acquireOriginImgDataWithFileModel(record);
        } else {
            QFile file(record.path);
            if (file.open(QIODevice::ReadOnly))
                data = file.readAll();
        }
        if (data.isEmpty())
            return finish(false);
        const auto shell = MediaServices::shellServices();
        const QString folder = shell ? shell->downloadPath() : QString();
        if (folder.isEmpty())
            return finish(false);
        // Only the name's last component is used, so a name never leads out of the folder.
        const QString name = record.name.section(u'/', -1);
        if (!isPlainComponent(name))
            return finish(false);
        const QDir dir(folder);
        // The temporary lies in the target folder itself, since neither a rename nor a hard link
        // can cross file systems.
        QTemporaryFile temporary(dir.filePath(QStringLiteral(".kv-copy-XXXXXX")));
        // The flush pushes buffered bytes out before the file gets its final name, so a write
        // error such as a full disk is noticed while only the temporary exists.
        if (!temporary.open() || temporary.write(data) != data.size() || !temporary.flush())
            return finish(false);
        temporary.close();
        // Each candidate is taken by a rename that never replaces: a file that appears
        // between looking and writing is never overwritten.
        QString candidate = dir.filePath(name);
        // The first round tries the plain name and the later ones a counter from 0: "a.jpg",
        // "a(0).jpg", "a(1).jpg" and so on. The last name tried is "a(9999).jpg", as the one built
        // in the final round is not used.
        for (int counter = 0; counter <= 10000; ++counter) {
            switch (placeWithoutReplacing(temporary, candidate)) {
            case Placed::Done:
                // Temporaries are private to their owner; a downloaded picture is not.
                QFile::setPermissions(candidate, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ReadGroup | QFileDevice::ReadOther);
                return finish(true);
            case Placed::Failed:
                return finish(false); // the folder refuses the name itself
            case Placed::Taken:
                break;
            }
            candidate = dir.filePath(numberedName(name, counter));
        }
        // All names were taken; the temporary still removes itself when it goes out of scope.
        finish(false);
    });
}

QImage XXPhotoFileManager::thumbnailOfData(const QByteArray &data)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // Asking the reader for the reduced size can spare a full decode. With a limit of L, a picture
    // of 4L by 2L is read as L by L/2. A strip one pixel high and wider than L would round down to
    // height 0, which expandedTo lifts back to 1.
    if (size.isValid() && (size.width() > kThumbnailMaxPixelSize || size.height() > kThumbnailMaxPixelSize))
        reader.setScaledSize(size.scaled(kThumbnailMaxPixelSize, kThumbnailMaxPixelSize, Qt::KeepAspectRatio)
                                 .expandedTo(QSize(1, 1)));
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // Catches pictures whose size the reader could not tell beforehand, which were therefore read
    // unscaled.
    if (image.width() > kThumbnailMaxPixelSize || image.height() > kThumbnailMaxPixelSize)
        image = image.scaled(kThumbnailMaxPixelSize, kThumbnailMaxPixelSize, Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    return image;
}

QByteArray XXPhotoFileManager::pngOf(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

void XXPhotoFileManager::thumbImageWithFileModel(const XXFileModelPtr &model, ThumbBlock completeB)
{
    // Nothing is queued for a null model, so completeB does not run in that case.
    if (!model)
        return;
    const XXFileModel record = *model;
    m_thumbImgQueue.start([this, record, completeB = std::move(completeB)] { runThumbnail(record, completeB); });
}

// Goes from the cheapest source to the dearest and stops at the first that yields a picture. A
// local file tries tier 2, then the file itself; a stream tries tier 2, the original in tier 0,
// the thumbnail embedded in a JPEG, and last a full download. When everything fails, completeB
// gets empty data.
void XXPhotoFileManager::runThumbnail(const XXFileModel &record, const ThumbBlock &completeB)
{
    // The posted closure holds its own copy of completeB, because the reference is gone once the
    // task ends.
    const auto hand = [&completeB](const QByteArray &data, int rotation, float scale) {
        if (completeB)
            onMain([completeB, data, rotation, scale] { completeB(data, rotation, scale); });
    };
    const QString name = storageNameOf(record);
    // Taken before the source is read: a source that changes meanwhile leaves a record that
    // no longer matches, so the thumbnail is made again next time.
    const PictureCacheEntry::Source source = PictureCacheEntry::sourceOf(record);
    // A new thumbnail of picture data, stored in tier 2 and handed on.
    const auto fromPicture = [&](const QByteArray &picture) {
        const QByteArray png = pngOf(thumbnailOfData(picture));
        // False tells the caller that nothing was handed on, so it can try the next source or
        // report the failure itself.
        if (png.isEmpty())
            return false;
        cachePhotoWithPhotoStorgeName(name, 2, png, source);
        hand(png, 0, 0);
        return true;
    };
    const QByteArray small = readTierFile(2, record);

    if (!isStream(record.path)) {
        if (!small.isEmpty())
            return hand(small, 0, 0);
        QFile file(record.path);
        const QByteArray picture = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (!fromPicture(picture))
            hand({}, 0, 0);
        return;
    }

    m_thumbTaskCancel = false;
    if (!small.isEmpty())
        return hand(small, 0, 0);
    if (fromPicture(acquireOriginImgDataWithFileModel(record)))
        return;
    // Taking the URL's path first leaves out a query: a path ending in "B.JPG" followed by "?x=1"
    // still gives "jpg".
    const QString extension = QUrl(record.path).path().section(u'.', -1).toLower();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg")) {
        XXJPEGThumbFileParser parser(m_timeoutMs);
        QByteArray embedded = parser.JPEGThumbFileWithOriginFileModel(record);
        // A JFIF thumbnail is raw pixels: tier 2 keeps pictures, so it is encoded first.
        if (const QSize raw = parser.rawThumbnailSize(); !embedded.isEmpty() && raw.isValid()) {
            // The row length is given because QImage otherwise expects rows padded to four bytes:
            // rows 5 pixels wide take 15 bytes here, not 16. The image only borrows the bytes of
            // embedded, which must stay unchanged while it is in use.
            const QImage image(reinterpret_cast<const uchar *>(embedded.constData()), raw.width(), raw.height(),
                               raw.width() * 3, QImage::Format_RGB888);
            embedded = pngOf(image.copy());
        }
        if (!embedded.isEmpty()) {
            cachePhotoWithPhotoStorgeName(name, 2, embedded, source);
            // Only an embedded thumbnail comes with the parser's rotation and scale; the other
            // sources hand on 0 for both.
            return hand(embedded, parser.originImgRotation(), parser.originImgScaleValue());
        }
    }
    // This call stores its result in tier 2 itself, so only the handing on is left.
    const QImage image = downloadImgAndCompressThumbImgWithModel(record);
    hand(pngOf(image), 0, 0);
}

// Blocks the calling thread for the whole transfer and gives a null image on any failure, with
// nothing stored.
QImage XXPhotoFileManager::downloadImgAndCompressThumbImgWithModel(const XXFileModel &model)
{
    PhotoSocketStream stream(m_timeoutMs);
    if (!stream.ask(model.ipAddress, model.portValue, PhotoReplyReader::fullRequest(model.path)))
        return {};
    const auto header = PhotoReplyReader::readReplyHeader(stream);
    if (!header)
        return {};
    const PhotoReplyHead head = PhotoReplyReader::parseReplyHead(*header);
    // The reply must carry the whole picture: a 206 whose range covers all of it, or a 200.
    if (head.status != 200 && head.status != 206)
        return {};
    const qint64 length = head.contentLength;
    // A 200 without a range counts as complete at its own length. A 206 with 1000 bytes out of
    // 5000 gives length 1000 and total 5000 and is refused, as is one that names no total.
    const qint64 total = head.status == 200 && head.rangeTotal < 0 ? length : head.rangeTotal;
    if (length <= 0 || total != length || length > kMaxFullDownloadBytes)
        return {};
    QByteArray data;
    data.reserve(length);
    QByteArray piece(PhotoReplyReader::kWorkingBufferSize, '\0');
    while (data.size() < length) {
        // Never asks for more than is still due, so data cannot grow past the announced length,
        // and a connection that stays open does not hold up the end.
        const qint64 n = stream.readSome(piece.data(), std::min<qint64>(piece.size(), length - data.size()));
        if (n <= 0)
            return {};
        data.append(piece.constData(), n);
        // The flag is looked at between pieces, so a cancel takes effect once the current read
        // returns.
        if (m_thumbTaskCancel)
            return {};
    }
    stream.close();
    const QImage image = thumbnailOfData(data);
    if (!image.isNull())
        cachePhotoWithPhotoStorgeName(storageNameOf(model), 2, pngOf(image), PictureCacheEntry::sourceOf(model));
    return image;
}

void XXPhotoFileManager::cancelAllAcquireThumbImgTask()
{
    // The flag stops a download under way at its next check; clear() drops the requests that have
    // not started, and their callbacks never run.
    m_thumbTaskCancel = true;
    m_thumbImgQueue.clear();
}

// Every entry below the tiers 0 to 2 that the filters let through, on the maintenance queue.
void XXPhotoFileManager::forEachTierEntry(QDir::Filters filters, const std::function<void(const QFileInfo &)> &visit)
{
    m_ioQueue->sync([&] {
        for (quint64 type = 0; type <= 2; ++type) {
            const QString folder = cacheDirPathForPhotoType(type);
            if (folder.isEmpty())
                continue;
            // Hidden entries are let in here, so the size and the count also cover files that the
            // clean-up's own walk passes over.
            QDirIterator it(folder, filters | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                visit(it.fileInfo());
            }
        }
    });
}

quint64 XXPhotoFileManager::getSize()
{
    quint64 size = 0;
    forEachTierEntry(QDir::Files, [&](const QFileInfo &info) { size += static_cast<quint64>(info.size()); });
    return size;
}

quint64 XXPhotoFileManager::getDiskCount()
{
    quint64 count = 0;
    // AllEntries takes in folders too, so this can exceed the number of files that getSize adds
    // up.
    forEachTierEntry(QDir::AllEntries, [&](const QFileInfo &) { ++count; });
    return count;
}

void XXPhotoFileManager::deleteOldFilesWithMaxCacheTime(qint64 maxCacheTime, std::function<void()> completionBlock)
{
    // The folders are looked up before the work is queued, so shell services that change meanwhile
    // do not redirect it. The document cache folder follows the same age rule as the tiers.
    QStringList folders;
    for (quint64 type = 0; type <= 2; ++type)
        folders.append(cacheDirPathForPhotoType(type));
    const auto shell = MediaServices::shellServices();
    folders.append(shell ? shell->documentFileCacheFolderPath() : QString());
    m_ioQueue->async([this, folders, maxCacheTime, completionBlock = std::move(completionBlock)] {
        // The age is in seconds: with 3600 at 12:00 the limit is 11:00, and a file last modified
        // at 11:00 or earlier goes while one from 11:01 stays.
        const QDateTime expiry = QDateTime::currentDateTimeUtc().addSecs(-maxCacheTime);
        for (const QString &folder : folders) {
            if (folder.isEmpty())
                continue;
            // Hidden entries (and what lies below hidden folders) are left alone, but for the
            // record of a picture that goes: it would describe nothing.
            QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QFileInfo info = it.fileInfo();
                if (info.lastModified().toUTC() <= expiry) {
                    // Picture and record go under one lock, so no reader finds one without the
                    // other, and taking it per file keeps the waits short.
                    QWriteLocker locker(&m_tierLock);
                    QFile::remove(info.filePath());
                    QFile::remove(PictureCacheEntry::recordPathOf(info.filePath()));
                }
            }
        }
        if (completionBlock)
            onMain(completionBlock);
    });
}

} // namespace kv::media
