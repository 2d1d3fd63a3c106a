/*
 * Answers the media windows: collects subtitle files lying around a video, feeds the photo list to
 * the browser, and deletes, saves or opens what the user picks. The media source methods read the
 * list from KVApiTools, which also holds the server requests and the download steps. Disk walks
 * run on the thread pool, while network requests are started on the main queue. Deleting a photo
 * on the device takes a request that yields a task id, then repeated questions about that task
 * until it ends, fails or runs out of tries.
 */
#include "app/webapi/KVApiTools.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/Scheduler.h"
#include "sdk/core/KVSDKTools.h"

#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QThreadPool>

#include <unicode/ucnv.h>

#include <algorithm>
#include <sys/stat.h>
#include <chrono>

namespace {

using kv::media::PhotoBrowser;
using kv::media::XXFileModel;
using kv::media::XXFileModelPtr;
using kv::media::XXSubtitleModel;
using kv::media::XXSubtitleModelPtr;
using namespace std::chrono_literals;

constexpr auto kSubtitleDelay = 200ms;
// The pause between a successful deletion and telling the browser about it; failures are reported
// without it.
constexpr auto kResultDelay = 1000ms;
constexpr auto kPollDelay = 1000ms;
constexpr double kLoadingViewSize = 50;
constexpr double kToastOffset = 120;
// One MiB, 1,048,576 bytes; a longer server answer is cut off and counts as a failure.
constexpr qint64 kCloudAnswerLimit = 1024 * 1024;
constexpr int kCloudTimeoutMs = 60000;

void later(std::chrono::milliseconds delay, std::function<void()> work)
{
    kv::Scheduler::current().schedule(delay, 0ms, std::move(work));
}

// Converts through ICU in one call. If the converter cannot be opened or the conversion fails, the
// bytes are read as UTF-8 instead, so the caller still gets text.
QString gb18030ToText(const QByteArray &data)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter *converter = ucnv_open("GB18030", &status);
    if (U_FAILURE(status) || !converter)
        return QString::fromUtf8(data); // never without text: the replacement characters show
    // At most two UTF-16 units per byte.
    QString text(static_cast<qsizetype>(data.size()) * 2 + 1, Qt::Uninitialized);
    // ICU functions return at once when handed a failing status, so each step starts from a clean
    // one.
    status = U_ZERO_ERROR;
    const int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar *>(text.data()),
                                         static_cast<int32_t>(text.size()), data.constData(),
                                         static_cast<int32_t>(data.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
        return QString::fromUtf8(data);
    // The buffer was sized for the worst case and left uninitialized: 10 bytes get room for 21
    // units. Cutting to the returned length drops the unused tail.
    text.truncate(length);
    return text;
}

} // namespace

// ---- subtitles

QString KVApiTools::decodeSubtitleData(const QByteArray &data)
{
    // Stateless makes a sequence cut short at the end count as an error instead of being held back
    // for a next call that never comes.
    const auto decode = [](QStringConverter::Encoding encoding, const QByteArray &bytes) {
        QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
        return QString(decoder.decode(bytes));
    };
    // Byte order marks are tried first, since they settle the encoding. A UTF-16 file would
    // otherwise fail the UTF-8 test, because FF and FE never occur in UTF-8, and end up read as
    // GB18030.
    if (data.startsWith("\xEF\xBB\xBF"))
        return decode(QStringConverter::Utf8, data.mid(3));
    if (data.startsWith("\xFF\xFE"))
        return decode(QStringConverter::Utf16LE, data.mid(2));
    if (data.startsWith("\xFE\xFF"))
        return decode(QStringConverter::Utf16BE, data.mid(2));
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = utf8.decode(data);
    // Plain ASCII passes here too. One invalid or unfinished sequence is enough to reject UTF-8
    // for the whole file.
    if (!utf8.hasError())
        return text;
    // Not UTF-8: subtitle files made for Chinese players are mostly GB18030 (a superset of GBK
    // and GB2312).
    return gb18030ToText(data);
}

// Works in two passes: the walk gathers matching paths below the video's folder, then the sorted
// paths are read one by one. A file that is too large or unreadable still gets an entry, only
// without text. An empty video path gives an empty list.
QList<XXSubtitleModelPtr> KVApiTools::subtitlesBesideFile(const QString &videoPath)
{
    QList<XXSubtitleModelPtr> subtitles;
    if (videoPath.isEmpty())
        return subtitles;
    const QDir folder = QFileInfo(videoPath).absoluteDir();
    // No symbolic link is followed (a link loop would never end) and the walk is bounded, so a
    // video lying in a huge tree still gets its answer.
    QDirIterator entries(folder.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    qint64 walked = 0;
    QStringList found;
    // Each entry counts towards the limit, folders and unrelated files included. When it is
    // reached, the subtitles found so far are still returned.
    while (entries.hasNext() && walked < kSubtitleWalkLimit) {
        entries.next();
        ++walked;
        const QFileInfo info = entries.fileInfo();
        // Regular files only: a device or a pipe named like a subtitle would hold the reader.
        struct stat status;
        // lstat describes the entry itself and not a link's target, so it agrees with the link
        // test before it.
        if (info.isSymLink() || ::lstat(QFile::encodeName(info.filePath()).constData(), &status) != 0
            || !S_ISREG(status.st_mode))
            continue;
        const QString name = info.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // The dot must not come first: "film.en.srt" gives "srt", while a hidden file named just
        // ".srt" gives no extension and is skipped. Mixed case such as "Srt" does not match
        // either.
        const QString extension = dot > 0 ? name.mid(dot + 1) : QString();
        if (extension == QLatin1String("srt") || extension == QLatin1String("SRT") || extension == QLatin1String("ass")
            || extension == QLatin1String("ASS"))
            found.append(info.filePath());
    }
    // The directory walk promises no order, so sorting keeps the list the same from one request to
    // the next.
    std::sort(found.begin(), found.end());
    for (const QString &path : found) {
        auto subtitle = std::make_shared<XXSubtitleModel>();
        // The name is relative to the video's folder, so files of the same name in different
        // subfolders stay distinguishable, as in "en/film.srt" and "fr/film.srt".
        subtitle->name = folder.relativeFilePath(path);
        const QString extension = path.section(QLatin1Char('.'), -1);
        // 0 marks srt and 1 marks ass; the walk let no other extension through.
        subtitle->type = (extension == QLatin1String("srt") || extension == QLatin1String("SRT")) ? 0 : 1;
        QFile file(path);
        if (QFileInfo(path).size() <= kSubtitleFileLimit && file.open(QIODevice::ReadOnly)) {
            // The file may grow after its size was checked. Asking for one byte more than the
            // limit tells a file of exactly the limit, which is kept, from a longer one, which is
            // not.
            const QByteArray data = file.read(kSubtitleFileLimit + 1);
            if (data.size() <= kSubtitleFileLimit && file.error() == QFileDevice::NoError)
                subtitle->subtitleStr = decodeSubtitleData(data);
        }
        subtitles.append(subtitle);
    }
    return subtitles;
}

void KVApiToolsMediaSource::moviePlayerRequestSubtitleWithModel(const XXFileModelPtr &model, SubtitleBlock completeBlock)
{
    // The path and the stream test are taken now, so the delayed work needs neither the model nor
    // this object.
    const QString path = model ? model->path : QString();
    const auto open = m_tools.openServices();
    const auto isStream = open->isStream;
    later(kSubtitleDelay, [path, isStream, completeBlock] {
        QThreadPool::globalInstance()->start([path, isStream, completeBlock] {
            QList<XXSubtitleModelPtr> subtitles;
            // A stream has no folder to search. It and an empty path are answered with an empty
            // list, and the flag passed to the block is still true.
            if (!path.isEmpty() && !(isStream && isStream(path)))
                subtitles = KVApiTools::subtitlesBesideFile(path);
            kv::MainQueue::post([completeBlock, subtitles] {
                if (completeBlock)
                    completeBlock(true, subtitles);
            });
        });
    });
}

// ---- the photo list

qint64 KVApiToolsMediaSource::numberOfPhotosInNewShowVC(PhotoBrowser *)
{
    return m_tools.allPhotos().size();
}

XXFileModelPtr KVApiToolsMediaSource::newShowVCFileModelForIndex(PhotoBrowser *, qint64 index)
{
    auto model = std::make_shared<XXFileModel>();
    model->fileType = kv::media::kFileTypePhoto;
    // value() gives a null pointer for an index out of range, so the browser then gets a model
    // with just its file type set.
    const KVFileInfoPtr photo = m_tools.allPhotos().value(index);
    if (!photo)
        return model;
    model->name = photo->name;
    model->isSecretFile = photo->isDeviceSecretFile;
    model->fileSize = photo->size;
    model->diskPath = photo->original_path;
    model->path = photo->path;
    // A local copy is shown only from the folders the page may open.
    const auto open = m_tools.openServices();
    if (!photo->original_path.isEmpty() && QFileInfo::exists(photo->original_path) && open
        && open->isInsideAllowedRoots && open->isInsideAllowedRoots(photo->original_path)) {
        model->locationType = 1;
        model->path = photo->original_path;
        // An empty diskPath is how the save button later recognizes a picture that needs no
        // address from the device. For a photo without such a local copy, diskPath keeps the
        // original path, which is the key for asking for that address.
        model->diskPath = QString();
    }
    return model;
}

void KVApiToolsMediaSource::newShowVCWillClose(PhotoBrowser *)
{
    // The list stays until the next opening of pictures replaces it.
}

// ---- deletion

void KVApiTools::removePhoto(const KVFileInfoPtr &photo)
{
    // Later photos move down one place: after removing index 1 of three, the former index 2
    // becomes 1. Work that runs across a delay therefore has to hold the photo itself, not its
    // index.
    m_allPhotos.removeAll(photo);
}

// Where the photo lies decides the way: a path that exists on this computer is removed here, any
// other non-empty path is sent to the server as one on the device. Refusals known at once are
// reported at once.
void KVApiToolsMediaSource::newShowVCConformDeleteBtnDidClickedWithIndex(PhotoBrowser *, qint64 index,
                                                                         DeleteResultBlock deleteResultBlock)
{
    const auto result = [deleteResultBlock](bool deleted) {
        if (deleteResultBlock)
            deleteResultBlock(deleted);
    };
    const KVFileInfoPtr photo = m_tools.allPhotos().value(index);
    if (!photo) {
        result(false);
        return;
    }
    const auto open = m_tools.openServices();
    // Once the path exists here the server is out of the question: a refused or failed removal
    // ends as failed and does not go on to the remote deletion.
    if (!photo->original_path.isEmpty() && QFileInfo::exists(photo->original_path)) {
        // A photo on this computer leaves only from the folders the page may touch.
        if (!open->isInsideAllowedRoots || !open->isInsideAllowedRoots(photo->original_path)
            || !QFile::remove(photo->original_path)) {
            result(false);
            return;
        }
        m_tools.removePhoto(photo);
        later(kResultDelay, [result] { result(true); });
        return;
    }
    if (photo->original_path.isEmpty()) {
        result(false);
        return;
    }
    const QVariantMap body{{QStringLiteral("paths"), QVariantList{photo->original_path}},
                           {QStringLiteral("kid"), open->srcToken ? open->srcToken() : QString()},
                           {QStringLiteral("ssig"), open->ssig ? open->ssig() : QString()}};
    // The callbacks keep the facade by plain pointer, so it has to outlive the requests and timers
    // started here.
    KVApiTools *tools = &m_tools;
    m_tools.postCloudAppServer(QStringLiteral("deleteFileList"), body, [tools, photo, result](const QVariantMap &answer) {
        const QString taskId = kv::objc::stringValue(answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("taskId")));
        // An empty map stands for any failed request. An answer without a task id is a failure
        // too, as there would be nothing to follow.
        if (answer.isEmpty() || taskId.isEmpty()) {
            kv::MainQueue::post([result] { result(false); });
            return;
        }
        tools->listenDeleteProgressWithTaskId(taskId, photo, result);
    });
}

// Asks once about the task and, while it is unfinished, schedules itself again with the count
// raised by one. The block is called once, on the main queue or after the closing delay.
void KVApiTools::listenDeleteProgressWithTaskId(const QString &taskId, const KVFileInfoPtr &willRemoveModel,
                                                std::function<void(bool)> resultBlock, qint64 pollsSoFar)
{
    const auto result = [resultBlock](bool deleted) {
        kv::MainQueue::post([resultBlock, deleted] {
            if (resultBlock)
                resultBlock(deleted);
        });
    };
    const auto open = openServices();
    // Without a configured limit there are 3600 questions at least a second apart, so about an
    // hour or longer.
    const qint64 limit = open->maxProgressPolls ? open->maxProgressPolls() : 3600;
    // The task names itself: its id is the whole question.
    const QVariantMap body{{QStringLiteral("taskId"), taskId}};
    postCloudAppServer(QStringLiteral("queryRecycleProgress"), body,
                       [this, taskId, willRemoveModel, resultBlock, result, pollsSoFar, limit](const QVariantMap &answer) {
                           // One failed question ends the watch as a failed deletion; it is not
                           // repeated.
                           if (answer.isEmpty()) {
                               result(false);
                               return;
                           }
                           const QVariant status = answer.value(QStringLiteral("data")).toMap().value(QStringLiteral("status"));
                           // 2 is taken as finished. Any other status, or none in the answer,
                           // counts as still running and leads to another question.
                           if (status.isValid() && kv::objc::integerValue(status) == 2) {
                               kv::MainQueue::post([this, willRemoveModel, resultBlock] {
                                   // The photo leaves the list before the block runs, so a browser
                                   // that asks for the count afterwards gets the smaller one.
                                   removePhoto(willRemoveModel);
                                   later(kResultDelay, [resultBlock] {
                                       if (resultBlock)
                                           resultBlock(true);
                                   });
                               });
                               return;
                           }
                           // A task that never ends is given up after the limit, as failed.
                           if (pollsSoFar + 1 >= limit) {
                               result(false);
                               return;
                           }
                           later(kPollDelay, [this, taskId, willRemoveModel, resultBlock, pollsSoFar] {
                               listenDeleteProgressWithTaskId(taskId, willRemoveModel, resultBlock, pollsSoFar + 1);
                           });
                       });
}

// Reports through the block alone: an empty map for any failure, the whole object otherwise. A
// successful object holds at least its "error_code", so it is never empty and callers can test
// isEmpty().
void KVApiTools::postCloudAppServer(const QString &operation, const QVariantMap &body,
                                    std::function<void(const QVariantMap &answer)> answer)
{
    const auto open = openServices();
    const QString base = open->cloudAppServerBase ? open->cloudAppServerBase() : QString();
    const auto encoded = [](const std::function<QString()> &value) {
        // Encoding keeps a value from breaking the query apart: "a+b&c" becomes "a%2Bb%26c". A
        // missing provider gives an empty value.
        return QString::fromLatin1(QUrl::toPercentEncoding(value ? value() : QString()));
    };
    const QString address = base + QStringLiteral("/ota/v1/device/") + operation + QStringLiteral("?accessToken=")
        + encoded(open->accessToken) + QStringLiteral("&deviceId=") + encoded(open->deviceId);
    const QUrl url = QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
    const auto data = KVSDKTools::jsonDictionaryToData(body);
    kv::MainQueue::post([url, data, answer, base] {
        const QString scheme = url.scheme().toLower();
        // An empty base would leave a relative address without a scheme or host, and a body that
        // could not be turned into JSON is not sent.
        if (base.isEmpty() || !url.isValid() || !data || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
            answer({});
            return;
        }
        static QNetworkAccessManager *const loader = new QNetworkAccessManager; // GUI thread, kept
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json;charset=UTF-8"));
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setTransferTimeout(kCloudTimeoutMs);
        QNetworkReply *reply = loader->post(request, *data);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            // abort() makes the reply finish with an error, so the handler below still runs and
            // gives the empty answer.
            if (received > kCloudAnswerLimit)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, answer] {
            // The reply is still emitting its signal here, so it is deleted later from the event
            // loop.
            reply->deleteLater();
            // Only a whole JSON object whose "error_code" is 0 counts as an answer.
            const QByteArray bytes = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
            const auto object = bytes.isEmpty() ? std::nullopt : KVSDKTools::jsonDataToDictionary(bytes);
            // The answer's result is "error_code"; an answer without one tells nothing.
            const QVariant code = object ? object->value(QStringLiteral("error_code")) : QVariant();
            // The code must be a JSON number; the text "0" is refused.
            if (!object || !kv::objc::isNumber(code) || kv::objc::integerValue(code) != 0) {
                answer({});
                return;
            }
            answer(*object);
        });
    });
}

// ---- saving a photo

void KVApiToolsMediaSource::newShowVCDownLoadBtnDidClickedWithIndex(PhotoBrowser *viewer, qint64,
                                                                    const XXFileModelPtr &fileModel)
{
    if (!viewer || !fileModel)
        return;
    // The loading view goes up before the path is chosen, so each way out from here has to take it
    // down again.
    viewer->showAmazingLoadingWithMaskViewColor(QColor(Qt::transparent), kLoadingViewSize);
    const auto open = m_tools.openServices();
    // No device path means the model's path can be downloaded as it is, without asking for an
    // address.
    if (fileModel->diskPath.isEmpty()) {
        fileModel->downloadPhotoType = 0;
        m_tools.downloadFileWithModel(fileModel, viewer);
        return;
    }
    // The user may close the browser while the address is being fetched; the pointer then turns
    // null and the answer is dropped.
    QPointer<PhotoBrowser> weakViewer(viewer);
    KVApiTools *tools = &m_tools;
    // Builds the reply handler for both kinds of request, which differ in their failure text.
    const auto answered = [tools, weakViewer, fileModel, open](const QString &failure) {
        return [tools, weakViewer, fileModel, open, failure](const KVResponseInfoPtr &response) {
            if (!weakViewer)
                return;
            const QString address = (response && response->responseCode == 0 && kv::objc::isDictionary(response->responseData))
                ? kv::objc::stringValue(response->responseData.toMap().value(fileModel->diskPath))
                : QString();
            if (address.isEmpty()) {
                weakViewer->hiddenAmazingLoading();
                weakViewer->showToastWithMessage(failure, kToastOffset);
                return;
            }
            // The model is shared, so the address replaces its earlier path for whoever else holds
            // it.
            fileModel->path = address;
            fileModel->downloadPhotoType = 0;
            tools->downloadFileWithModel(fileModel, weakViewer);
        };
    };
    if (fileModel->isSecretFile) {
        const QString accountName = open->lastLoginAccountName ? open->lastLoginAccountName() : QString();
        open->encryptSpaceHttpPaths({fileModel->diskPath}, accountName, 0, true,
                                    answered(open->localizedStringFromKeyString(QStringLiteral("DL_Download_Error"))));
    } else {
        open->fileHttpPaths({fileModel->diskPath}, 0, answered(QStringLiteral("下载失败")));
    }
}

// Downloads the picture, then has it copied to the download folder, and shows the outcome as a
// toast. If the viewer closes meanwhile the copy still goes ahead, just without a message.
void KVApiTools::downloadFileWithModel(const XXFileModelPtr &model, PhotoBrowser *photoVC)
{
    const auto open = openServices();
    const auto factory = open->windowFactory ? open->windowFactory() : nullptr;
    QPointer<PhotoBrowser> viewer(photoVC);
    const auto toast = [viewer, open](const QString &text) {
        if (viewer)
            viewer->showToastWithMessage(text, kToastOffset);
    };
    const QString errorText = open->localizedStringFromKeyString(QStringLiteral("DL_Download_Error"));
    if (!factory || !model) {
        if (viewer)
            viewer->hiddenAmazingLoading();
        toast(errorText);
        return;
    }
    factory->photoDownloader().downLoadImageWithModel(
        model, [](double) {},
        [factory, model, viewer, toast, errorText, open](const QByteArray &data, const std::optional<kv::Error> &, const QString &) {
            // Only whether data arrived is passed on; the copy takes the picture from the cache,
            // not from these bytes.
            kv::MainQueue::post([factory, model, viewer, toast, errorText, open, empty = data.isEmpty()] {
                if (viewer)
                    viewer->hiddenAmazingLoading();
                if (empty) {
                    toast(errorText);
                    return;
                }
                factory->photoFileManager().copyImageDataFromCacheDirToDownloadsDir(
                    model, [toast, errorText, open](bool success) {
                        const QString text = success
                            ? open->localizedStringFromKeyString(QStringLiteral("DL_Image_Save_Location")) + open->downloadArea()
                            : errorText;
                        kv::MainQueue::post([toast, text] { toast(text); });
                    });
            });
        });
}

// ---- the browser

void KVApiTools::openUrlUseSafari(const QString &url, std::function<void(bool)> complateBlock)
{
    const auto open = openServices();
    kv::MainQueue::post([open, url, complateBlock] {
        // Without a desktop service nothing is opened and the block gets false.
        const bool opened = open->desktop && open->desktop->openWebAddress(QUrl(url));
        if (complateBlock)
            complateBlock(opened);
    });
}
