// Share links: the user's links page by page, a new link for a set of files, and cancelling
// a link.

#include "sdk/engine/KVConnectImplementation.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/engine/EngineFileRecords.h"

namespace {

using namespace kv::objc;

// A link's expiry when the caller asks for the limited kind: seven days, in seconds.
constexpr qint64 kSevenDays = 604800;

// Both the link list and a newly created link are read through here, so the two answers give the
// same fields from the same keys. A key missing from the map reaches its converter as an invalid
// QVariant.
KVLinkShareFilePtr shareLink(const QVariantMap &map)
{
    auto link = std::make_shared<KVLinkShareFile>();
    link->shareId = unsignedLongLongValue(map.value(QStringLiteral("shareId")));
    link->shareUserId = unsignedLongLongValue(map.value(QStringLiteral("shareUserId")));
    link->shareUrl = stringValue(map.value(QStringLiteral("shareUrl")));
    link->sharePw = stringValue(map.value(QStringLiteral("sharePw")));
    link->shareExpect = unsignedLongLongValue(map.value(QStringLiteral("shareExpect")));
    link->shareCreateTime = unsignedLongLongValue(map.value(QStringLiteral("shareCreateTime")));
    link->shareHasPw = boolValue(map.value(QStringLiteral("shareHasPw")));
    link->shareStatus = intValue(map.value(QStringLiteral("shareStatus")));
    link->shareName = stringValue(map.value(QStringLiteral("shareName")));
    link->shareFileCount = longLongValue(map.value(QStringLiteral("shareFileCount")));
    return link;
}

} // namespace

KVResponseInfoPtr KVConnectImplementation::dmNasGetShareLinkList(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // startIndex and count go to the engine as the request gives them; no range check is made
    // here.
    const KVPPCResult result = engine->ppcAcquireShareLinkListWithUserId(
        parameter(request, QStringLiteral("userId")), intParameter(request, QStringLiteral("startIndex")),
        intParameter(request, QStringLiteral("count")));
    // No value means the engine sent only a code, so that code is reported. A value of the wrong
    // shape is a different case and becomes a failure response below.
    if (!result.value.isValid())
        return codeResponse(request, result.result, Message::Always);
    if (!isArray(result.value))
        return failureResponse(request);
    QList<KVLinkShareFilePtr> links;
    for (const QVariant &element : result.value.toList()) {
        // One element that is not a dictionary fails the whole page, so a caller does not take a
        // shortened list for the full one.
        if (!isDictionary(element))
            return failureResponse(request);
        links.append(shareLink(element.toMap()));
    }
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = QVariant::fromValue(links);
    return response;
}

KVResponseInfoPtr KVConnectImplementation::dmCreateShareLink(const KVRequestInfo &request)
{
    // Each step passes "nothing" on to the next: a bad files parameter leaves entries empty too,
    // and the one check below catches both cases along with a missing engine.
    const auto files = kv::engine::fileRecords(parameter(request, QStringLiteral("files")));
    const auto entries = files ? kv::engine::pathAndBucketEntries(*files) : std::nullopt;
    const auto engine = ppcEngine();
    if (!entries || !engine)
        return failureResponse(request);
    const bool hasPw = intParameter(request, QStringLiteral("shareType")) == 1;
    // An invalidType of 0 gives 7 * 24 * 3600 = 604800 seconds; other values send 0 as the expiry.
    const qint64 expect = intParameter(request, QStringLiteral("invalidType")) == 0 ? kSevenDays : 0;
    const KVPPCResult result = engine->ppcCreateShareLinkWithFiles(
        *entries, textParameter(request, QStringLiteral("shareName")), parameter(request, QStringLiteral("userId")),
        hasPw, expect, intParameter(request, QStringLiteral("type")));
    if (!result.value.isValid())
        return codeResponse(request, result.result, Message::Always);
    if (!isDictionary(result.value))
        return failureResponse(request);
    auto response = codeResponse(request, result.result, Message::Always);
    response->responseData = QVariant::fromValue(shareLink(result.value.toMap()));
    return response;
}

KVResponseInfoPtr KVConnectImplementation::dmCancelShareLinkFile(const KVRequestInfo &request)
{
    const QVariant file = parameter(request, QStringLiteral("file"));
    // The type must match exactly; a parameter holding something else counts as no link, so the
    // request fails instead of cancelling with a made-up record.
    const KVLinkShareFilePtr link =
        file.metaType() == QMetaType::fromType<KVLinkShareFilePtr>() ? file.value<KVLinkShareFilePtr>() : nullptr;
    // The engine names a link by 32 bits: a longer id would cancel some other link.
    const auto shareId = link ? kv::engine::fitInt32(link->shareId) : std::nullopt;
    const auto engine = ppcEngine();
    // shareId has a value only when link is set, so this check also covers reading link->shareUrl
    // below.
    if (!shareId || !engine)
        return failureResponse(request);
    return codeResponse(request, engine->ppcCancelShareLinkFileWithShareId(*shareId, link->shareUrl), Message::Always);
}
