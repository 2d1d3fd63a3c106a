// Share-link commands: a page of the user's links, a new link for a set of files, and
// cancelling a link. All are queued and take no task flag.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

KVRequestInfoPtr KVConnectCommandSendEngine::dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count,
                                                                                 const QVariant &userId,
                                                                                 KVResponseBlock completion)
{
    // A list without a user cannot be asked for: refused like a missing argument.
    if (!requireArguments(186, {bool(completion), userId.isValid()}))
        return nullptr;
    auto request = makeRequest(186, {{QStringLiteral("startIndex"), startIndex},
                                     {QStringLiteral("count"), count},
                                     {QStringLiteral("userId"), userId}});
    return runQueued(request, &KVConnectImplementation::dmNasGetShareLinkList, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files,
                                                                        qint64 shareType, qint64 invalidType,
                                                                        const QString &shareName,
                                                                        const QVariant &userId,
                                                                        KVResponseBlock completion)
{
    // A link without a name or a user cannot be made: refused like a missing argument.
    if (!requireArguments(185, {bool(completion), !files.isEmpty(), !shareName.isNull(), userId.isValid()}))
        return nullptr;
    auto request = makeRequest(185, {{QStringLiteral("files"), QVariant::fromValue(files)},
                                     {QStringLiteral("shareType"), shareType},
                                     {QStringLiteral("invalidType"), invalidType},
                                     {QStringLiteral("shareName"), shareName},
                                     {QStringLiteral("userId"), userId},
                                     {QStringLiteral("type"), qint32(0)}});
    return runQueued(request, &KVConnectImplementation::dmCreateShareLink, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile,
                                                                   KVResponseBlock completion)
{
    if (!requireArguments(187, {bool(completion), bool(shareFile)}))
        return nullptr;
    auto request = makeRequest(187, {{QStringLiteral("file"), QVariant::fromValue(shareFile)}});
    return runQueued(request, &KVConnectImplementation::dmCancelShareLinkFile, std::move(completion));
}
