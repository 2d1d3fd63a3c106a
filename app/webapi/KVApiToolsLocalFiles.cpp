#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/UserDefaults.h"
#include "sdk/account/KVLoginHandle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>

#include <cerrno>

namespace {

QString localized(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

// Why a path is left alone: it names nothing this client may change.
const QString kRefusedPathText = QStringLiteral("path not allowed");

// A path the page may name: absolute, free of NUL, "." and ".." components, and a name the
// file system can hold as it is.
bool isPlainAbsolutePath(const QString &path)
{
    if (!path.startsWith(u'/') || path.contains(QChar(0)) || QFile::decodeName(QFile::encodeName(path)) != path)
        return false;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// Whether the page may delete what lies at the path: something strictly inside one of the
// download folders the client uses or used, never a folder the user merely picked around
// them. A symbolic link is judged where it lies, since only the link goes.
bool mayDelete(const QString &path, const QFileInfo &info)
{
    if (info.isSymLink()) {
        QString parent = KVFunctionTools::deletingLastPathComponent(path);
        return KVFunctionTools::isInsideDownloadFolders(parent);
    }
    if (!KVFunctionTools::isInsideDownloadFolders(path))
        return false;
    const QString real = info.canonicalFilePath();
    const QStringList roots = KVFunctionTools::usedDownloadFolders();
    for (const QString &root : roots) {
        if (QFileInfo(root).canonicalFilePath() == real)
            return false;
    }
    return true;
}

// Removes a link or file, or a folder with its contents (links inside are removed, never
// followed). Null on success, else the reason.
QString removeItem(const QString &path, const QFileInfo &info)
{
    if (info.isDir() && !info.isSymLink()) {
        errno = 0;
        if (QDir(path).removeRecursively())
            return {};
        return qt_error_string(errno != 0 ? errno : EIO);
    }
    QFile file(path);
    if (file.remove())
        return {};
    return file.errorString();
}

// Writes of the store run one after another, reads after the writes queued before them.
kv::SerialQueue &storeQueue()
{
    static kv::SerialQueue queue(QStringLiteral("webOnlyFlag.store"));
    return queue;
}

QNetworkAccessManager &urlLoader()
{
    // Made and used on the main thread only.
    static QNetworkAccessManager *const manager = new QNetworkAccessManager();
    return *manager;
}

} // namespace

void KVApiTools::deleteLocalFiles(const QVariant &filePaths, ComplateBlock complateBlock)
{
    const QVariantList paths = kv::objc::isArray(filePaths) ? filePaths.toList() : QVariantList();
    if (paths.isEmpty()) {
        KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Least_Selete_One")));
        return;
    }
    QThreadPool::globalInstance()->start([paths, complateBlock = std::move(complateBlock)] {
        QString failures;
        const auto fail = [&failures](const QString &path, const QString &why) {
            failures += QStringLiteral("path==%1,%2;").arg(path, why);
        };
        for (const QVariant &entry : paths) {
            if (!kv::objc::isString(entry)) {
                fail(kv::objc::description(entry), kRefusedPathText);
                continue;
            }
            const QString path = entry.toString();
            if (!isPlainAbsolutePath(path)) {
                fail(path, kRefusedPathText);
                continue;
            }
            const QFileInfo info(path);
            // Outside the download folders a path answers as a missing one, so the page
            // cannot learn what exists elsewhere on this computer.
            if ((!info.exists() && !info.isSymLink()) || !mayDelete(path, info)) {
                fail(path, localized(QStringLiteral("DL_File_Not_Exist")));
                continue;
            }
            const QString why = removeItem(path, info);
            if (!why.isNull())
                fail(path, why);
        }
        kv::MainQueue::post([failures, complateBlock] {
            if (failures.isEmpty())
                KVApiReply::replySuccess(complateBlock);
            else
                KVApiReply::replyFailure(complateBlock, failures);
        });
    });
}

void KVApiTools::localFileIsExistWithPath(const QString &path, ComplateBlock complateBlock)
{
    if (path.isEmpty()) {
        KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Least_Selete_One")));
        return;
    }
    QThreadPool::globalInstance()->start([path, complateBlock = std::move(complateBlock)] {
        // Only what the page may open is said to exist; anything else answers as missing.
        const bool exists = !path.contains(QChar(0)) && QFile::decodeName(QFile::encodeName(path)) == path
            && QFileInfo::exists(path) && KVFunctionTools::isInsideAllowedRoots(path);
        kv::MainQueue::post([exists, complateBlock] {
            KVApiReply::replySuccess(complateBlock, QVariantMap{{QStringLiteral("is_exist"), exists ? 1 : 0}});
        });
    });
}

void KVApiTools::showMainWindowSettingViewWithComplateBlock(ComplateBlock complateBlock)
{
    kv::MainQueue::post([complateBlock = std::move(complateBlock)] { KVApiReply::replySuccess(complateBlock); });
}

void KVApiTools::jumpToDeviceListWithComplateBlock(ComplateBlock complateBlock)
{
    const PageServices services = pageServices();
    auto finish = [services, complateBlock = std::move(complateBlock)] {
        kv::MainQueue::post([services, complateBlock] {
            KVApiReply::replySuccess(complateBlock);
            if (services.didFailedWithErrorMsg)
                services.didFailedWithErrorMsg(kJumpToDeviceListMessage);
        });
    };
    if (services.destoryTransmitModule)
        services.destoryTransmitModule(false, std::move(finish));
    else
        finish();
}

QString KVApiTools::webOnlyFlagKey()
{
    return QStringLiteral("webOnlyFlag_") + KVFunctionTools::appInfoWithType(1);
}

void KVApiTools::getUserDefaultWithKey(const QString &key, ComplateBlock complateBlock)
{
    if (key.isEmpty()) {
        KVApiReply::replyFailure(complateBlock, QStringLiteral("key not exist"));
        return;
    }
    storeQueue().async([key, complateBlock = std::move(complateBlock)] {
        const QVariant stored = kv::UserDefaults::standard().value(webOnlyFlagKey());
        // A store of another shape (a hand-edited file) holds nothing readable.
        const QVariant entry = kv::objc::isDictionary(stored) ? stored.toMap().value(key) : QVariant();
        const QString value = kv::objc::isString(entry) ? entry.toString() : QStringLiteral("");
        kv::MainQueue::post([value, complateBlock] {
            KVApiReply::replySuccess(complateBlock, QVariantMap{{QStringLiteral("value"), value}});
        });
    });
}

void KVApiTools::updateUserDefaultWithKey(const QString &key, const QVariant &value, ComplateBlock complateBlock)
{
    if (key.isEmpty()) {
        KVApiReply::replyFailure(complateBlock, QStringLiteral("key not exist"));
        return;
    }
    // The store holds texts only; anything else is no value for it.
    if (!kv::objc::isString(value) || value.toString().isEmpty()) {
        KVApiReply::replyFailure(complateBlock, QStringLiteral("value not exist"));
        return;
    }
    storeQueue().async([key, text = value.toString(), complateBlock = std::move(complateBlock)] {
        kv::UserDefaults &defaults = kv::UserDefaults::standard();
        const QString storeKey = webOnlyFlagKey();
        const QVariant stored = defaults.value(storeKey);
        QVariantMap dictionary = kv::objc::isDictionary(stored) ? stored.toMap() : QVariantMap();
        dictionary.insert(key, text);
        defaults.setValue(storeKey, dictionary);
        defaults.synchronize();
        kv::MainQueue::post([complateBlock] { KVApiReply::replySuccess(complateBlock); });
    });
}

QUrl KVApiTools::latestVersionURL()
{
    const auto encoded = [](const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
    const QString address =
        QStringLiteral("http://%1/ota/latestVersion?productId=%2&version=%3&language=%4")
            .arg(KVLoginHandle::updateHost(), encoded(kAppProductId), encoded(KVFunctionTools::appInfoWithType(1)),
                 encoded(KVFunctionTools::appInfoWithType(3)));
    return QUrl(address, QUrl::StrictMode);
}

void KVApiTools::weatherHasNewAppWithComplateBlock(ComplateBlock complateBlock)
{
    const QUrl url = latestVersionURL();
    kv::MainQueue::post([url, complateBlock = std::move(complateBlock)] {
        const auto answer = [complateBlock](const QByteArray &data) {
            const QVariant object = data.isEmpty() ? QVariant() : KVFunctionTools::jsonDataToObject(data);
            const QVariant inner =
                kv::objc::isDictionary(object) ? object.toMap().value(QStringLiteral("data")) : QVariant();
            const QVariant status =
                kv::objc::isDictionary(inner) ? inner.toMap().value(QStringLiteral("status")) : QVariant();
            // Only a number or a numeric text is a status; anything else is no answer.
            if (!kv::objc::isNumber(status) && !kv::objc::isString(status)) {
                KVApiReply::replyFailure(complateBlock, QStringLiteral("request error"));
                return;
            }
            KVApiReply::replySuccess(
                complateBlock, QVariantMap{{QStringLiteral("hasNewVersion"), kv::objc::integerValue(status) != 0}});
        };
        if (!url.isValid() || url.host().isEmpty()) {
            answer({});
            return;
        }
        QNetworkRequest request(url);
        request.setTransferTimeout(kUpdateTimeoutMs);
        QNetworkReply *reply = urlLoader().get(request);
        auto tooLong = std::make_shared<bool>(false);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, tooLong](qint64 received, qint64 total) {
                             if (received > kMaxUpdateAnswerBytes || total > kMaxUpdateAnswerBytes) {
                                 *tooLong = true;
                                 reply->abort();
                             }
                         });
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLong, answer] {
            reply->deleteLater();
            answer(*tooLong ? QByteArray() : reply->readAll());
        });
    });
}
