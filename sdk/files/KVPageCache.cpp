/*
 * Stores list answers as JSON text under digest keys and turns them back into answers. A key text
 * is filled from a format and hashed; the save methods queue a write, and the read methods queue a
 * lookup that builds the answer there and posts only the finished response to the main queue. An
 * empty key may be passed along unchecked: saves drop it, and reads treat it as a miss that still
 * answers. readList is a layer over readValue, while readPage has its own rule for what counts as
 * a hit.
 */
#include "sdk/files/KVPageCache.h"

#include "platform/core/MainQueue.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// With a manager the work runs later on its queue, so it must own what it uses; the callers here
// capture by value for that reason. Without one it has already run when this returns.
void onCacheQueue(std::function<void()> work)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (manager)
        manager->safeSaveCacheFileQueue().async(std::move(work));
    else
        work(); // no manager, no queue: the caller's thread is the only one using the store
}

} // namespace

QString KVPageCache::filledFormat(const QString &format, const QStringList &arguments)
{
    // Each "%@" takes the next argument in turn; an argument's own "%@" stays as it is.
    QString text;
    qsizetype from = 0;
    qsizetype next = 0;
    // For "%@_%@" with {"u", "d"}: the hit at 0 adds "u" and sets from to 2, the hit at 3 adds "_"
    // and "d" and sets from to 5, and the empty tail ends the text as "u_d". The search goes on in
    // the format, not in the built text, which is why inserted arguments are not scanned.
    for (qsizetype at = format.indexOf(QLatin1String("%@")); at >= 0; at = format.indexOf(QLatin1String("%@"), from)) {
        text += format.mid(from, at - from);
        // A placeholder with no argument left becomes empty text; surplus arguments are ignored.
        text += next < arguments.size() ? arguments[next++] : QString();
        from = at + 2;
    }
    return text + format.mid(from);
}

QString KVPageCache::renderedParam(const QVariantMap &param)
{
    // QJsonObject keeps its keys sorted, so the text is the same for equal dictionaries
    // however they were built.
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(param)).toJson(QJsonDocument::Compact));
}

QString KVPageCache::cacheKeyWithText(const QString &keyText)
{
    // Only a null text means "no key". An empty but non-null text is still hashed and gives a
    // usable key.
    if (keyText.isNull())
        return QString();
    return KVSDKTools::md5ForString(keyText);
}

QString KVPageCache::cacheKeyWithFormat(const QString &format, const QVariantMap &param)
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    if (!manager)
        return QString();
    const QString userId = manager->cloudAccountUserId();
    const auto device = manager->currentConnectDevice();
    const QString deviceId = device ? device->device_id : QString();
    // Without both, pages of different accounts or boxes would share keys.
    if (userId.isEmpty() || deviceId.isEmpty())
        return QString();
    // The order is fixed by the list formats: user, box, then parameters. Another order would give
    // other digests, and entries already stored would no longer be found.
    return cacheKeyWithText(filledFormat(format, {userId, deviceId, renderedParam(param)}));
}

void KVPageCache::savePage(const QString &key, const QVariantMap &data)
{
    if (key.isEmpty())
        return;
    onCacheQueue([key, data] { KVPPCEngine::cachePageDataWithKey(key, KVSDKTools::convertToJSONData(data)); });
}

void KVPageCache::readPage(const QString &key, PageParser parser, KVResponseBlock completion)
{
    // The job is mutable so that the completion can be moved on into the main queue's closure; in
    // a const closure std::move would only copy it.
    onCacheQueue([key, parser = std::move(parser), completion = std::move(completion)]() mutable {
        auto response = std::make_shared<KVResponseInfo>();
        const std::optional<QString> text = key.isEmpty() ? std::nullopt : KVPPCEngine::acquireCachePageDataWithKey(key);
        const QVariant parsed = text && !text->isEmpty() ? KVSDKTools::jsonToDictionary(*text) : QVariant();
        // Only a JSON object is a hit here. An array stored through saveValue under the same key
        // would count as a miss.
        if (parsed.typeId() == QMetaType::QVariantMap) {
            response->responseCode = 0;
            // The parser runs on the cache queue, so it must not rely on being on the main queue.
            // Without a parser the raw map is the answer.
            response->responseData = parser ? parser(parsed.toMap()) : parsed;
        } else {
            // A missing, empty or damaged entry is a miss: the caller refreshes from the box.
            response->responseCode = -10001;
            response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
        }
        if (!completion)
            return;
        kv::MainQueue::post([completion = std::move(completion), response] { completion(response); });
    });
}

void KVPageCache::saveValue(const QString &key, const QVariant &value)
{
    if (key.isEmpty())
        return;
    onCacheQueue([key, value] { KVPPCEngine::cachePageDataWithKey(key, KVSDKTools::convertToJSONData(value)); });
}

void KVPageCache::readValue(const QString &key, ValueAnswer answer, KVResponseBlock completion)
{
    onCacheQueue([key, answer = std::move(answer), completion = std::move(completion)]() mutable {
        const std::optional<QString> text = key.isEmpty() ? std::nullopt : KVPPCEngine::acquireCachePageDataWithKey(key);
        const QVariant json = text && !text->isEmpty() ? KVSDKTools::jsonToDictionary(*text) : QVariant();
        // Called for hits and misses alike, an invalid value marking the miss, so the answer
        // function must be set and must itself decide which code a miss gets.
        KVResponseInfoPtr response = answer(json);
        if (!completion)
            return;
        kv::MainQueue::post([completion = std::move(completion), response] { completion(response); });
    });
}

void KVPageCache::readList(const QString &key, ListParser parser, KVResponseBlock completion)
{
    readValue(
        key,
        [parser = std::move(parser)](const QVariant &json) {
            auto response = std::make_shared<KVResponseInfo>();
            // The parser is called for a list only, so it need not handle a miss or an object.
            if (json.typeId() == QMetaType::QVariantList) {
                response->responseCode = 0;
                response->responseData = parser(json.toList());
            } else {
                response->responseCode = -10001;
            }
            return response;
        },
        std::move(completion));
}
