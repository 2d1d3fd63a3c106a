/*
 * Fetches paged lists of files, types, albums and places from the device over REST, or reads them
 * back from a page cache. Each list has a sending method and a cache twin. Both build their body
 * with the same helper and name the same key builder and parser, which is how the twin finds what
 * the sender stored. Sending goes through sendList, which saves a first page unparsed and then
 * parses it for the caller; the twin goes through readList, which parses on reading. A new list
 * needs all of these parts to agree between its two methods.
 */
#include "sdk/files/KVNormalDataRestApiHandle.h"

#include "sdk/device/DeviceRestSupport.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/files/KVPageCache.h"

#include <mutex>

KVNormalDataRestApiHandle::KVNormalDataRestApiHandle()
    : m_normaDataURL(std::make_unique<KVNormaDataURL>())
{
}

// The handle is created on first use, once even if several threads ask together, and nothing here
// deletes it, so the pointer can be kept.
KVNormalDataRestApiHandle *KVNormalDataRestApiHandle::normalDataHandle()
{
    static KVNormalDataRestApiHandle *handle = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { handle = new KVNormalDataRestApiHandle(); });
    return handle;
}

// ---- sending

void KVNormalDataRestApiHandle::send(const QUrl &url, const QVariantMap &body, KVResponseBlock completion, bool shared)
{
    // The wrapper gives the sender a callable block even when the caller passed an empty
    // completion, so the test for it is needed only here.
    KVResponseBlock block = [completion = std::move(completion)](const KVResponseInfoPtr &response) {
        if (completion)
            completion(response);
    };
    // The request runs either on the shared HTTP handle or on this object, which is itself one
    // through its base class.
    KVHttpHandle *sender = shared ? KVHttpHandle::shareInstance() : static_cast<KVHttpHandle *>(this);
    sender->requestURL(url, 0, body, std::move(block));
}

// Used by the two Pro lists, whose addresses are signed in the query; the other lists here use the
// address as the URL object gives it.
QUrl KVNormalDataRestApiHandle::signedAddress(const QString &address) const
{
    return kv::devicerest::querySignedAddress(*normaDataURL(), address);
}

// Answers a call that cannot be sent, so a caller with a missing argument goes through its
// completion path and no request is made.
void KVNormalDataRestApiHandle::refuse(KVResponseBlock completion)
{
    kv::devicerest::refuseCall(std::move(completion));
}

// Common path of the sending methods. startIndex is passed beside the body just to recognise a
// first page; the offset that the device sees is the one in the body, so the two must be the same
// number.
void KVNormalDataRestApiHandle::sendList(const QUrl &url, const QVariantMap &body, qint64 startIndex, KeyBuilder key,
                                         Parser parser, KVResponseBlock completion)
{
    // The body as sent is the cache's parameter set: the twin rebuilds the same one.
    const QVariantMap cacheParam = body;
    send(url, body, [cacheParam, startIndex, key, parser, completion = std::move(completion)](const KVResponseInfoPtr &response) {
        QVariant parsed;
        // A failed reply, or one whose data is not a dictionary, neither reaches the parser nor
        // replaces a page saved earlier.
        if (response->responseCode == 0 && kv::objc::isDictionary(response->responseData)) {
            const QVariantMap data = response->responseData.toMap();
            // The page is saved as the raw map, before parsing, because readList runs the parser
            // itself. Later pages are delivered but not stored, so the cache holds the start of a
            // list and not its whole length.
            if (KVPageCache::isFirstPage(startIndex))
                KVPageCache::savePage(key(cacheParam), data);
            parsed = QVariant::fromValue(parser(data));
        }
        // The reply object is changed in place: its code and message stay, its data becomes the
        // parsed list. Without usable data the caller finds an invalid value here, not the raw
        // content.
        response->responseData = parsed;
        if (completion)
            completion(response);
    });
}

// Cache side of sendList. The key is made from a body that includes offset and len, so a caller
// must ask with the same start, count and sorting as the earlier request to reach its page.
void KVNormalDataRestApiHandle::readList(const QVariantMap &body, KeyBuilder key, Parser parser,
                                         KVResponseBlock completion)
{
    KVPageCache::readPage(key(body), [parser](const QVariantMap &data) { return QVariant::fromValue(parser(data)); },
                          std::move(completion));
}

// ---- bodies and keys

namespace {

// The path is normalised here, before the body is used for sending or for the key. "docs/" and
// "/docs" therefore produce the same request and share one cached page.
QVariantMap fileListBody(const QString &path, qint32 startIndex, qint32 count, quint32 sortType)
{
    return {{QStringLiteral("path"), KVNormalDataRestApiHandle::normalisedListPath(path)},
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count},
            {QStringLiteral("sort_type"), sortType}};
}

// date and suffixList go into the map as they are, so both callers test them with hasObjects
// first. The size filter is a fixed text, not a number, and is the same in each request.
QVariantMap conditionBody(quint32 types, const QVariant &date, qint64 duration, const QVariant &suffixList,
                          quint32 sortType, qint32 startIndex, qint32 count)
{
    return {{QStringLiteral("type"), types},           {QStringLiteral("date"), date},
            {QStringLiteral("duration"), duration},    {QStringLiteral("suffix_list"), suffixList},
            {QStringLiteral("size_filter"), QStringLiteral("-1")},
            {QStringLiteral("sort_type"), sortType},   {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count}};
}

// Serves the plain and the Pro type list. type is a QVariant because the first passes 64 bits and
// the second 32, and each keeps its own width. The path is taken as given, unlike in fileListBody:
// "/a" and "/a/" make different bodies.
QVariantMap typeBody(const QString &path, qint32 startIndex, qint32 count, const QVariant &type, quint32 sortType)
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("path"), path},
            {QStringLiteral("sort_type"), sortType},
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count}};
}

QVariantMap albumBody(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType)
{
    return {{QStringLiteral("sort_type"), sortType},
            {QStringLiteral("child_count"), childCount},
            {QStringLiteral("offset"), startIndex},
            {QStringLiteral("len"), count}};
}

// Extends the plain album body, so a field added there reaches both album lists and changes the
// parameters of both cache keys.
QVariantMap albumProBody(qint32 childCount, qint32 startIndex, qint32 count, quint32 sortType, qint32 albumFlag)
{
    QVariantMap body = albumBody(childCount, startIndex, count, sortType);
    body.insert(QStringLiteral("album_flag"), albumFlag);
    return body;
}

// The field names are sent exactly as spelt here and are also part of the map the cache key is
// built from, so changing one alters both the request and the lookup.
QVariantMap gpsBody(double startLatitude, double startLongitude, double endLatitude, double endLongitude,
                    qint32 offset, qint32 count)
{
    return {{QStringLiteral("start_latitude"), startLatitude}, {QStringLiteral("start_longtitude"), startLongitude},
            {QStringLiteral("end_latitude"), endLatitude},     {QStringLiteral("end_longtitude"), endLongitude},
            {QStringLiteral("offset"), offset},                {QStringLiteral("len"), count}};
}

// The condition list sends the caller's date and suffix list as objects: nil cannot be one.
bool hasObjects(const QVariant &date, const QVariant &suffixList)
{
    // An empty text or an empty list still counts as an object; just an invalid QVariant, the
    // stand for nil, is turned away.
    return date.isValid() && suffixList.isValid();
}

} // namespace

// Brings a path to one form with a leading slash and without a trailing one. A null path means the
// root, whereas an empty one is kept empty.
QString KVNormalDataRestApiHandle::normalisedListPath(const QString &path)
{
    if (path.isNull())
        return QStringLiteral("/");
    if (path.isEmpty() || path == QLatin1String("/"))
        return path;
    // One trailing slash is removed, not a run of them. "docs/" becomes "docs" here and "/docs"
    // below, while "/a//" ends as "/a/".
    QString normalised = path.endsWith(u'/') ? path.chopped(1) : path;
    if (!normalised.startsWith(u'/'))
        normalised.prepend(u'/');
    return normalised;
}

// Replaces what follows the last slash, so "/a/b.txt" renamed to "c.txt" gives "/a/c.txt". The
// path should come without a trailing slash: "/a/b/" would give "/a/b/c.txt", an entry inside the
// folder.
QString KVNormalDataRestApiHandle::renameTargetPath(const QString &path, const QString &newName)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // A slash at position 0 means the parent is the root, which left(0) would turn into an empty
    // text and so into a relative name.
    const QString parent = slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : path.left(slash));
    // Joining the root in the general way would double the slash: "/b.txt" has to become "/c.txt",
    // not "//c.txt".
    if (parent == QLatin1String("/"))
        return u'/' + newName;
    if (parent.isEmpty())
        return newName;
    return parent + u'/' + newName;
}

// The name in the middle of the format keeps this list's pages apart from those of the other
// lists. Changing it means that pages saved under the former key are no longer found.
QString KVNormalDataRestApiHandle::cachePathFileListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cachePathFileListKeyWithParam_%@"), param);
}

QString KVNormalDataRestApiHandle::cacheConditionListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheConditionListKeyWithParam_%@"), param);
}

QString KVNormalDataRestApiHandle::cacheGpsListKeyWithParams(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheGpsListKeyWithParams_%@"), param);
}

QString KVNormalDataRestApiHandle::cacheAlbumListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheAlbumListKeyWithParam_%@"), param);
}

QString KVNormalDataRestApiHandle::cacheAlbumListProKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheAlbumListProKeyWithParam_%@"), param);
}

QString KVNormalDataRestApiHandle::cacheTypeListKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheTypeListKeyWithParam_%@"), param);
}

// The plain and the Pro type list can have identical bodies, since typeBody serves both. The
// different name in this format is what stops one from reading pages that the other's parser is
// meant for.
QString KVNormalDataRestApiHandle::cacheTypeListProKeyWithParam(const QVariantMap &param)
{
    return KVPageCache::cacheKeyWithFormat(QStringLiteral("%@_%@_cacheTypeListProKeyWithParam_%@"), param);
}

// ---- lists

void KVNormalDataRestApiHandle::dmNasGetFileListWithPath(const QString &path, qint64 buckedId, qint32 startIndex,
                                                         qint32 count, quint32 sortType, bool isPullRefresh,
                                                         KVResponseBlock completion)
{
    // Neither value enters the body or the key, so calls that differ just in them send the same
    // request and share a cached page.
    Q_UNUSED(buckedId);
    Q_UNUSED(isPullRefresh);
    sendList(normaDataURL()->getFileList(), fileListBody(path, startIndex, count, sortType), startIndex,
             &cachePathFileListKeyWithParam, &parserPathFileListDir, std::move(completion));
}

void KVNormalDataRestApiHandle::dmNasGetCacheFileListWithPath(const QString &path, qint64 buckedId,
                                                              qint32 startIndex, qint32 count, quint32 sortType,
                                                              bool isPullRefresh, KVResponseBlock completion)
{
    Q_UNUSED(buckedId);
    Q_UNUSED(isPullRefresh);
    readList(fileListBody(path, startIndex, count, sortType), &cachePathFileListKeyWithParam,
             &parserPathFileListDir, std::move(completion));
}

// Both objects are checked before the body is built. The cache twin applies the same test, so a
// call refused here is refused there as well.
void KVNormalDataRestApiHandle::getConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                                          const QVariant &suffixList, quint32 sortType,
                                                          qint32 startIndex, qint32 count, KVResponseBlock completion)
{
    if (!hasObjects(date, suffixList))
        return refuse(std::move(completion));
    sendList(normaDataURL()->getConditionList(),
             conditionBody(types, date, duration, suffixList, sortType, startIndex, count), startIndex,
             &cacheConditionListKeyWithParam, &parserConditionListDir, std::move(completion));
}

void KVNormalDataRestApiHandle::getCacheConditionListWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                                               const QVariant &suffixList, quint32 sortType,
                                                               qint32 startIndex, qint32 count,
                                                               KVResponseBlock completion)
{
    if (!hasObjects(date, suffixList))
        return refuse(std::move(completion));
    readList(conditionBody(types, date, duration, suffixList, sortType, startIndex, count),
             &cacheConditionListKeyWithParam, &parserConditionListDir, std::move(completion));
}

void KVNormalDataRestApiHandle::getTypeListWithPath(const QString &path, qint32 startIndex, qint32 count,
                                                    quint64 type, quint32 sortType, KVResponseBlock completion)
{
    // Only a null path is refused; an empty one is sent as it is. A numeric type or count is not
    // checked here.
    if (path.isNull())
        return refuse(std::move(completion));
    sendList(normaDataURL()->getTypeList(), typeBody(path, startIndex, count, type, sortType), startIndex,
             &cacheTypeListKeyWithParam, &parserTypeListDir, std::move(completion));
}

void KVNormalDataRestApiHandle::getTypeListFromCacheWithPath(const QString &path, qint32 startIndex, qint32 count,
                                                             quint64 type, quint32 sortType,
                                                             KVResponseBlock completion)
{
    if (path.isNull())
        return refuse(std::move(completion));
    readList(typeBody(path, startIndex, count, type, sortType), &cacheTypeListKeyWithParam, &parserTypeListDir,
             std::move(completion));
}

void KVNormalDataRestApiHandle::getTypeListProWithPath(const QString &path, qint32 startIndex, qint32 count,
                                                       quint32 types, quint32 sortType, KVResponseBlock completion)
{
    if (path.isNull())
        return refuse(std::move(completion));
    // The signature goes into the address and not into the body. The cache key, made from the body
    // alone, is thus the same for the twin, which never signs anything.
    sendList(signedAddress(normaDataURL()->getTypeListPro()), typeBody(path, startIndex, count, types, sortType),
             startIndex, &cacheTypeListProKeyWithParam, &parserTypeListProDir, std::move(completion));
}

void KVNormalDataRestApiHandle::getTypeListProFromCacheWithPath(const QString &path, qint32 startIndex, qint32 count,
                                                                quint32 types, quint32 sortType,
                                                                KVResponseBlock completion)
{
    if (path.isNull())
        return refuse(std::move(completion));
    readList(typeBody(path, startIndex, count, types, sortType), &cacheTypeListProKeyWithParam,
             &parserTypeListProDir, std::move(completion));
}

// The arguments are all plain numbers, so there is no missing object to refuse and the request
// goes straight out.
void KVNormalDataRestApiHandle::getAlbumListWithChildCount(qint32 childCount, qint32 startIndex, qint32 count,
                                                           quint32 sortType, KVResponseBlock completion)
{
    sendList(normaDataURL()->getAlbumList(), albumBody(childCount, startIndex, count, sortType), startIndex,
             &cacheAlbumListKeyWithParam, &parserAlbumListDir, std::move(completion));
}

void KVNormalDataRestApiHandle::getAlbumListFromCacheWithChildCount(qint32 childCount, qint32 startIndex,
                                                                    qint32 count, quint32 sortType,
                                                                    KVResponseBlock completion)
{
    readList(albumBody(childCount, startIndex, count, sortType), &cacheAlbumListKeyWithParam, &parserAlbumListDir,
             std::move(completion));
}

void KVNormalDataRestApiHandle::getAlbumListProWithChildCount(qint32 childCount, qint32 startIndex, qint32 count,
                                                              quint32 sortType, qint32 albumFlag,
                                                              KVResponseBlock completion)
{
    sendList(signedAddress(normaDataURL()->getAlbumListPro()),
             albumProBody(childCount, startIndex, count, sortType, albumFlag), startIndex,
             &cacheAlbumListProKeyWithParam, &parserAlbumListProDir, std::move(completion));
}

// albumFlag is part of the body and so of the key parameters; the twin has to be given the same
// flag as the request whose page it wants.
void KVNormalDataRestApiHandle::getAlbumListProFromCacheWithChildCount(qint32 childCount, qint32 startIndex,
                                                                       qint32 count, quint32 sortType,
                                                                       qint32 albumFlag, KVResponseBlock completion)
{
    readList(albumProBody(childCount, startIndex, count, sortType, albumFlag), &cacheAlbumListProKeyWithParam,
             &parserAlbumListProDir, std::move(completion));
}

// offset takes the place of startIndex, both in the body and in the first-page test of sendList.
// The four corners belong to the key parameters too, so a moved map section counts as a different
// list.
void KVNormalDataRestApiHandle::getGpsListWithStartLatitude(double startLatitude, double startLongitude,
                                                            double endLatitude, double endLongitude, qint32 offset,
                                                            qint32 count, KVResponseBlock completion)
{
    sendList(normaDataURL()->getGpsList(),
             gpsBody(startLatitude, startLongitude, endLatitude, endLongitude, offset, count), offset,
             &cacheGpsListKeyWithParams, &parserGpsListDic, std::move(completion));
}

void KVNormalDataRestApiHandle::getGpsListFromCacheWithStartLatitude(double startLatitude, double startLongitude,
                                                                     double endLatitude, double endLongitude,
                                                                     qint32 offset, qint32 count,
                                                                     KVResponseBlock completion)
{
    // The corners must be in the same order as in the sending method: they are all doubles, and
    // the compiler would not notice two of them swapped.
    readList(gpsBody(startLatitude, startLongitude, endLatitude, endLongitude, offset, count),
             &cacheGpsListKeyWithParams, &parserGpsListDic, std::move(completion));
}
