// The simulated engine's share links.

#include "sim/peer/SimPeerEngine.h"

#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

// Answers one page of the share links, narrowed to a user before paging, so startIndex counts that
// user's links and not the box's.
KVPPCResult SimPeerEngine::ppcAcquireShareLinkListWithUserId(const QVariant &userId, qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {userId, startIndex, count}, [&] {
        // A null or non-numeric ID converts to 0, which leaves the links of all users in.
        const quint64 user = userId.toULongLong();
        QList<Files::ShareLink> links = m_box->files().shareLinks();
        if (user != 0)
            links.removeIf([user](const Files::ShareLink &link) { return link.shareUserId != user; });
        // A negative start becomes 0, and one past the end gives an empty page with code 0.
        const qsizetype start = std::clamp<qsizetype>(startIndex, 0, links.size());
        // A count of 0 or less takes all the rest. With 10 links, start 8 and count 5, the end is
        // min(10, 13) = 10, so links 8 and 9 are answered.
        const qsizetype end = count > 0 ? std::min<qsizetype>(links.size(), start + count) : links.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i)
            list.append(shareDictionary(links[i]));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcCreateShareLinkWithFiles(const QVariantList &files, const QString &shareName,
                                                       const QVariant &userId, bool hasPw, qint64 expect, qint32 type)
{
    return answer<KVPPCResult>(op(__func__), {files, shareName, userId, hasPw, expect, type}, [&] {
        const auto paths = entryPaths(files);
        if (!paths || paths->isEmpty())
            return KVPPCResult{kBadArgument, {}};
        // Every path is checked before the link is added, so one bad path means no link at all.
        for (const QString &path : *paths) {
            if (!m_box->files().localPath(path))
                return KVPPCResult{kBadArgument, {}};
            if (!m_box->files().entry(path))
                return KVPPCResult{kNoSuchFile, {}};
        }
        // A link the box could not keep is not made.
        if (QString why; !m_box->keepsChanges(&why))
            return KVPPCResult{SimBoxState::kErrorNotKept, {}};
        // A negative expect is passed as 0; cast directly, it would become a huge unsigned number.
        const auto link = m_box->files().addShareLink(*paths, shareName, userId.toULongLong(), hasPw,
                                                      expect > 0 ? static_cast<quint64>(expect) : 0);
        if (!link)
            return KVPPCResult{Files::kErrorShareLinksFull, {}};
        return KVPPCResult{0, shareDictionary(*link)};
    });
}

qint32 SimPeerEngine::ppcCancelShareLinkFileWithShareId(qint32 shareId, const QString &shareUrl)
{
    return answer<qint32>(op(__func__), {shareId, shareUrl}, [&] {
        // Asked before the removal, so a refused cancel leaves the link in place.
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        return m_box->files().removeShareLink(shareId, shareUrl) ? 0 : kNoSuchFile;
    });
}

} // namespace kv::sim
