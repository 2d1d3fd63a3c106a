// The simulated engine's recycle bin.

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

// Lists the box's recycle bin, empties it, restores from it and sets how long its entries survive.
// Listing and the survive time are answered directly, while deleting, restoring and clearing go
// through plan with events and an action on the box. Deleting and restoring share recycleTask,
// which differs between them just in the action it runs. Calls that change the bin or its settings
// first ask keepsChanges and plan or store nothing if it refuses.
KVPPCResult SimPeerEngine::ppcAcquireRecycleFileListWithOffset(qint32 offset, qint32 len, qint32 sort)
{
    return answer<KVPPCResult>(op(__func__), {offset, len, sort}, [&] {
        QList<Files::RecycleEntry> entries = m_box->files().recycleEntries();
        if (sort == 1)
            std::reverse(entries.begin(), entries.end()); // oldest first
        const qsizetype start = std::clamp<qsizetype>(offset, 0, entries.size());
        // Offset and len count in the order chosen above, so the reversal has to come before the
        // slice. A len of 0 or less returns all entries from the offset on.
        const qsizetype end = len > 0 ? std::min<qsizetype>(entries.size(), start + len) : entries.size();
        QVariantList list;
        for (qsizetype i = start; i < end; ++i)
            list.append(recycleDictionary(entries[i]));
        return KVPPCResult{0, list};
    });
}

// Runs inside the answer lambda of its two callers, so it returns a bare code and leaves
// remembering the block to them. All paths are checked before anything is planned: one that is not
// a string or not in the bin refuses the whole task.
qint32 SimPeerEngine::recycleTask(const QVariantList &paths, qint32 taskFlag, const KVPPCEventBlock &eventBlock,
                                  bool restore)
{
    QStringList targets;
    const QList<Files::RecycleEntry> entries = m_box->files().recycleEntries();
    for (const QVariant &path : paths) {
        // The text is compared with the entry's path in the bin, not its original path, so callers
        // must pass the path value from the listing.
        const QString text = path.toString();
        if (path.typeId() != QMetaType::QString
            || std::none_of(entries.begin(), entries.end(),
                            [&](const Files::RecycleEntry &entry) { return entry.path == text; }))
            return kNoSuchFile;
        targets.append(text);
    }
    // The bin's entries, and the activity log a restore writes in, are what the box keeps.
    if (QString why; !m_box->keepsChanges(&why))
        return SimBoxState::kErrorNotKept;
    QList<QVariantMap> events;
    // Three targets give 1 of 3 and 2 of 3 with status 1, then 3 of 3 with status 2 after the
    // loop. A single target gives just the final event.
    for (qsizetype i = 0; i + 1 < targets.size(); ++i)
        events.append({{QStringLiteral("status"), 1}, {QStringLiteral("complateNumber"), static_cast<qint32>(i + 1)},
                       {QStringLiteral("totalNumber"), static_cast<qint32>(targets.size())}});
    events.append({{QStringLiteral("status"), 2},
                   {QStringLiteral("complateNumber"), static_cast<qint32>(targets.size())},
                   {QStringLiteral("totalNumber"), static_cast<qint32>(targets.size())}});
    // Captures copies, so the action does not depend on the caller's list or on this call's
    // locals. The user matters for a restore alone, as removing for good takes no user.
    plan(eventBlock, taskFlag, events, [box = m_box, targets, restore, user = currentUserId()] {
        for (const QString &target : targets) {
            if (restore)
                box->files().restore(target, user);
            else
                box->files().deleteRecycled(target);
        }
    });
    return 0;
}

qint32 SimPeerEngine::ppcDeleteRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                        KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {paths, taskFlag, bool(eventBlock)},
                          [&] { return recycleTask(paths, taskFlag, eventBlock, false); });
}

qint32 SimPeerEngine::ppcClearRecycleFileListWithTaskFlag(qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskFlag, bool(eventBlock)}, [&] {
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        // Clearing has a single closing event without counts. The braces nest as a list of events,
        // one map, and one key with its value.
        plan(eventBlock, taskFlag, {{{QStringLiteral("status"), 2}}}, [box = m_box] { box->files().clearRecycle(); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcRestoreRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                         KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {paths, taskFlag, bool(eventBlock)},
                          [&] { return recycleTask(paths, taskFlag, eventBlock, true); });
}

KVPPCResult SimPeerEngine::ppcAcquireRecycleFileSurviveTime()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->files().surviveTime()}; });
}

qint32 SimPeerEngine::ppcSetRecycleFileSurviveTimeWithTime(qint64 time)
{
    return answer<qint32>(op(__func__), {time}, [&] {
        // Zero and negative times are refused first, so a bad argument is reported as such even
        // when the box does not keep changes.
        if (time <= 0)
            return kBadArgument;
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        m_box->files().setSurviveTime(time);
        return 0;
    });
}

} // namespace kv::sim
