// The simulated engine's file operations.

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

// Answers file requests against the simulated box: listings, searches, attributes, changes and
// album views. Each method hands its operation name, its arguments and a lambda to answer, and the
// lambda does the work on m_box->files(). Lookups check their input first, then shape entries with
// the row helpers and return them at once. Searching, listing attributes and deleting instead
// build a list of event maps and give it to plan under the caller's taskFlag, so their return
// value says just whether the task was accepted. Methods that change files ask keepsChanges before
// they touch anything.
KVPPCResult SimPeerEngine::ppcAcquireFileListWithPathPullRefresh(const QString &path, qint32 buckedId,
                                                                 qint32 startIndex, qint32 count, qint32 sortType,
                                                                 bool pullRefresh)
{
    // op(__func__) has to stay outside the lambda: here __func__ is the method's own name, while
    // inside the lambda it would name the lambda's call operator.
    return answer<KVPPCResult>(op(__func__), {path, buckedId, startIndex, count, sortType, pullRefresh}, [&] {
        if (!m_box->isBucket(buckedId))
            return KVPPCResult{kNoSuchBucket, {}};
        // Checked ahead of list so that a path the box cannot map gives kBadArgument, while a
        // valid path with nothing to list gives kNoSuchFile below.
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        const auto entries = m_box->files().list(path, sortType);
        if (!entries)
            return KVPPCResult{kNoSuchFile, {}};
        return KVPPCResult{0, pageDictionary(*entries, startIndex, count, bucketOfBox(), true)};
    });
}

// Lists like the pull-refresh variant, then filters by type before the page is cut, so totalCount
// and startIndex refer to the filtered entries. The page is asked for without the extra folder
// counts.
KVPPCResult SimPeerEngine::ppcAcquireFileListWithPathFileType(const QString &path, qint32 buckedId, qint32 startIndex,
                                                              qint32 count, qint32 sortType, qint32 fileType)
{
    return answer<KVPPCResult>(op(__func__), {path, buckedId, startIndex, count, sortType, fileType}, [&] {
        if (!m_box->isBucket(buckedId))
            return KVPPCResult{kNoSuchBucket, {}};
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        auto entries = m_box->files().list(path, sortType);
        if (!entries)
            return KVPPCResult{kNoSuchFile, {}};
        const QList<qint32> types = typesOf(fileType);
        // Folders stay whatever the type filter, so a filtered listing still shows the way down to
        // deeper files. A fileType of 0 leaves types empty, and then ofType accepts everything.
        entries->removeIf([&](const Files::Entry &entry) { return !entry.isDir && !ofType(entry, types); });
        return KVPPCResult{0, pageDictionary(*entries, startIndex, count, bucketOfBox(), false)};
    });
}

// Searches the whole box from the root instead of one folder, so no path or bucket is checked.
// Folders never appear in the result. A missing suffixList and a searchTypes of 0 both mean no
// restriction.
KVPPCResult SimPeerEngine::ppcAcquireFileListByCondtion(const QVariantMap &condition, qint32 searchTypes,
                                                        qint32 sortType, qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {condition, searchTypes, sortType, startIndex, count}, [&] {
        QList<Files::Entry> entries = m_box->files().walk(QStringLiteral("/"));
        const QList<qint32> types = typesOf(searchTypes);
        QStringList suffixes = textsOf(condition.value(QStringLiteral("suffixList")));
        for (QString &suffix : suffixes)
            suffix = suffix.toLower();
        entries.removeIf([&](const Files::Entry &entry) {
            if (entry.isDir || !ofType(entry, types))
                return true;
            // Both sides are in lower case, and QFileInfo's suffix is the text after the last dot:
            // "a.tar.GZ" gives "gz". Suffixes must therefore come without a dot, and once a list
            // is given a file without a suffix is dropped.
            return !suffixes.isEmpty() && !suffixes.contains(QFileInfo(entry.name).suffix().toLower());
        });
        // Sort type 3 puts the newest first and any other value sorts by name. The sort is stable,
        // so files with equal keys keep the order walk gave them and paging does not shuffle them.
        std::stable_sort(entries.begin(), entries.end(), [sortType](const Files::Entry &a, const Files::Entry &b) {
            return sortType == 3 ? a.mtime > b.mtime : a.name < b.name;
        });
        return KVPPCResult{0, pageDictionary(entries, startIndex, count, bucketOfBox(), false)};
    });
}

// Finds the matches below path during the call, but the result reaches the caller as planned
// events, and the return value is a plain code. A refusal returns before plan, so it produces no
// events. An entry must match at least one of the words, ignoring case, and also the types.
qint32 SimPeerEngine::ppcSearchFileWithPath(const QString &path, qint32 bucketId, qint32 sortType,
                                            const QVariant &searchList, const QVariant &searchTypes, qint32 taskFlag,
                                            KVPPCEventBlock eventBlock)
{
    // Runs ahead of answer, so the block is remembered even when the call is then refused. The
    // argument list below carries just whether a block was given.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(
        op(__func__), {path, bucketId, sortType, searchList, searchTypes, taskFlag, bool(eventBlock)}, [&] {
            if (!m_box->isBucket(bucketId))
                return kNoSuchBucket;
            if (!m_box->files().localPath(path))
                return kBadArgument;
            const QStringList words = textsOf(searchList);
            const QList<qint32> types = typesOf(searchTypes);
            QVariantList found;
            for (const Files::Entry &entry : m_box->files().walk(path)) {
                const bool named = words.isEmpty()
                    || std::any_of(words.begin(), words.end(), [&](const QString &word) {
                           return entry.name.contains(word, Qt::CaseInsensitive);
                       });
                // With types given, ofType rejects folders, so folders are found only by a search
                // without a type filter.
                if (named && ofType(entry, types))
                    found.append(itemDictionary(entry, bucketOfBox()));
            }
            // Results go out in batches as they are found, then the end.
            constexpr qsizetype kBatch = 50;
            QList<QVariantMap> events;
            // With 120 matches this makes batches of 50, 50 and 20, since mid stops at the end of
            // the list. With no match the loop adds nothing and the closing event stands alone.
            for (qsizetype i = 0; i < found.size(); i += kBatch)
                events.append({{QStringLiteral("taskStatus"), 1}, {QStringLiteral("fileList"), found.mid(i, kBatch)}});
            // The closing event is the one with taskStatus 2. Its file list is empty and it alone
            // carries the total.
            events.append({{QStringLiteral("taskStatus"), 2}, {QStringLiteral("fileList"), QVariantList()},
                           {QStringLiteral("totalNumber"), static_cast<qint32>(found.size())}});
            plan(eventBlock, taskFlag, events);
            return 0;
        });
}


// The key passed to cancelTask must be the one the search's own events use for their state, here
// taskStatus. The attribute task uses status instead.
qint32 SimPeerEngine::ppcCancelSearchFileWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("taskStatus")); });
}

KVPPCResult SimPeerEngine::ppcAcquireFileAttributeWithPath(const QString &path, qint32 flag)
{
    return answer<KVPPCResult>(op(__func__), {path, flag}, [&] {
        if (!m_box->files().localPath(path))
            return KVPPCResult{kBadArgument, {}};
        // Looked up after localPath has accepted the path, which keeps a malformed path apart from
        // one where nothing exists.
        const auto entry = m_box->files().entry(path);
        if (!entry)
            return KVPPCResult{kNoSuchFile, {}};
        return KVPPCResult{0, attributeDictionary(m_box->files(), *entry)};
    });
}

// Builds one event per path and plans them only when all paths are good. A single item that is not
// a string, or that names nothing in the box, refuses the whole task with kNoSuchFile and no event
// goes out.
qint32 SimPeerEngine::ppcAcquireFileListAttributeWithTaskFlag(qint32 taskFlag, const QVariantList &paths, qint32 flag,
                                                              KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskFlag, paths, flag, bool(eventBlock)}, [&] {
        QList<QVariantMap> events;
        for (const QVariant &path : paths) {
            const auto entry = m_box->files().entry(path.toString());
            if (path.typeId() != QMetaType::QString || !entry)
                return kNoSuchFile;
            events.append({{QStringLiteral("status"), 1},
                           {QStringLiteral("path"), entry->path},
                           {QStringLiteral("attr"), attributeDictionary(m_box->files(), *entry)}});
        }
        // An empty path list is refused here. The check also guards the call to last below, which
        // needs a list that is not empty.
        if (events.isEmpty())
            return kBadArgument;
        // There is no separate closing event: the last attribute event itself is marked as the
        // end. Three paths give the states 1, 1, 2, and a single path gives just 2.
        events.last().insert(QStringLiteral("status"), 2);
        plan(eventBlock, taskFlag, events);
        return 0;
    });
}

qint32 SimPeerEngine::ppcCancelAcquireFileListAttributeWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("status")); });
}

// Checks all paths, then the bin's room, then whether changes are kept, and plans the deletion
// only after that, so a refused call moves nothing. On success the answer holds the task flag as
// text, not a file list.
KVPPCResult SimPeerEngine::ppcDeleteDiskFileWithFileInfoArray(const QVariantList &files, qint32 taskFlag,
                                                              KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(op(__func__), {files, taskFlag, bool(eventBlock)}, [&] {
        const auto paths = entryPaths(files);
        if (!paths)
            return KVPPCResult{kBadArgument, {}};
        for (const QString &path : *paths) {
            // The second test refuses the root: "/" splits into no parts once empty ones are
            // skipped, and so would "//".
            if (!m_box->files().localPath(path) || path.split(u'/', Qt::SkipEmptyParts).isEmpty())
                return KVPPCResult{kBadArgument, {}};
            if (!m_box->files().entry(path))
                return KVPPCResult{kNoSuchFile, {}};
        }
        // A bin without room for all of them takes none: the deletion is refused before it
        // begins, every item where it was. So does a bin whose entries would not be kept.
        if (!m_box->files().recycleTakes(*paths))
            return KVPPCResult{Files::kErrorRecycleFull, {}};
        if (QString why; !m_box->keepsChanges(&why))
            return KVPPCResult{SimBoxState::kErrorNotKept, {}};
        const auto total = static_cast<qint32>(paths->size());
        QList<QVariantMap> events;
        // Progress counts from 1 and stops short of the total, as the event after the loop reports
        // the last item. Three files give 1 of 3 and 2 of 3 here, then 3 of 3 with taskStatus 2.
        for (qint32 i = 1; i < total; ++i)
            events.append({{QStringLiteral("taskStatus"), 1}, {QStringLiteral("complateNumber"), i},
                           {QStringLiteral("totalNumber"), total}});
        events.append({{QStringLiteral("taskStatus"), 2}, {QStringLiteral("complateNumber"), total},
                       {QStringLiteral("totalNumber"), total}});
        // The action captures copies, not references, so it does not depend on this call's locals.
        // The user is fixed now, so a later change of user does not alter who the deletion is
        // recorded for.
        plan(eventBlock, taskFlag, events, [box = m_box, paths = *paths, user = currentUserId()] {
            for (const QString &path : paths)
                box->files().remove(path, user);
        });
        return KVPPCResult{0, QString::number(taskFlag)};
    });
}

qint32 SimPeerEngine::ppcCancelDeleteDiskFilesTaskWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return cancelTask(taskFlag, QStringLiteral("taskStatus")); });
}

qint32 SimPeerEngine::ppcRenameFileWithPath(const QString &path, qint64 buckId, const QString &newName)
{
    return answer<qint32>(op(__func__), {path, buckId, newName}, [&] {
        if (!m_box->isBucket(buckId))
            return kNoSuchBucket;
        // A rename is written in the activity log the box keeps.
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        // codeOf turns the store's outcome into an engine code, so an existing name or a bad path
        // is reported from here without a check of its own.
        return codeOf(m_box->files().rename(path, newName, currentUserId()));
    });
}

qint32 SimPeerEngine::ppcCreateFileWithPath(const QString &path, qint64 bucketId)
{
    return answer<qint32>(op(__func__), {path, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        // So is a folder made.
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        return codeOf(m_box->files().createFolder(path, currentUserId()));
    });
}

// Answers 0 for a file and a folder alike. Absence is reported as kNoSuchFile, not as a separate
// kind of negative answer.
qint32 SimPeerEngine::ppcJudgeFileExistWithPath(const QString &path, qint64 bucketId)
{
    return answer<qint32>(op(__func__), {path, bucketId}, [&] {
        if (!m_box->isBucket(bucketId))
            return kNoSuchBucket;
        if (!m_box->files().localPath(path))
            return kBadArgument;
        return m_box->files().entry(path) ? 0 : kNoSuchFile;
    });
}

// Counts pictures per day over the whole box, with the day taken in UTC, so a picture near
// midnight can fall on a different day than local time shows. A month of 0 takes the whole year.
KVPPCResult SimPeerEngine::ppcAcquirePicDateWithYear(qint32 year, qint32 month, qint32 offset, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {year, month, offset, count}, [&] {
        QMap<QString, qint32> days;
        for (const Files::Entry &entry : m_box->files().walk(QStringLiteral("/"))) {
            if (entry.isDir || Files::typeOfName(entry.name) != 3)
                continue;
            const QDate date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(entry.mtime), Qt::UTC).date();
            if (date.year() == year && (month == 0 || date.month() == month))
                ++days[date.toString(QStringLiteral("yyyy-MM-dd"))];
        }
        QVariantList list;
        qint32 index = 0;
        // The map sorts its keys as text, and yyyy-MM-dd text sorts by date, so walking backwards
        // gives descending days. The iterator starts past the end and must step back before it is
        // read.
        for (auto it = days.constEnd(); it != days.constBegin();) {
            --it; // newest first
            // Offset and count are in days, not pictures. With four days, offset 1 and count 2,
            // the newest is skipped and the next two are returned. A count of 0 or less returns
            // all that remain.
            if (index++ < offset)
                continue;
            if (count > 0 && list.size() >= count)
                break;
            list.append(QVariantMap{{QStringLiteral("date"), it.key()}, {QStringLiteral("count"), it.value()}});
        }
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireFolderListWithFileType(qint32 fileType, qint32 startIndex, qint32 count,
                                                            qint32 sortType)
{
    return answer<KVPPCResult>(op(__func__), {fileType, startIndex, count, sortType}, [&] {
        // Albums: the folders that hold files of the type, each with up to three of them.
        const QList<qint32> types = typesOf(fileType);
        QList<Files::Entry> folders;
        QHash<QString, QVariantList> covers;
        const QList<Files::Entry> all = m_box->files().walk(QStringLiteral("/"));
        for (const Files::Entry &entry : all) {
            if (entry.isDir || !ofType(entry, types))
                continue;
            // The parent folder alone is credited with the file, so a folder whose matching files
            // all lie deeper down is not an album.
            const QString folder = QFileInfo(entry.path).path();
            QVariantList &list = covers[folder];
            if (list.size() < 3)
                list.append(entry.path);
        }
        // A second pass over the walk picks out the folder entries. It also gives the albums a
        // steady order, which the keys of the hash would not.
        for (const Files::Entry &entry : all) {
            if (entry.isDir && covers.contains(entry.path))
                folders.append(entry);
        }
        QVariantMap page = pageDictionary(folders, startIndex, count, bucketOfBox(), false);
        QVariantList items = page.value(QStringLiteral("fileList")).toList();
        // A QVariant hands out a copy of its map, so the covers are added to the copy and written
        // back. The same holds for the list, which is put into the page again afterwards.
        for (QVariant &item : items) {
            QVariantMap map = item.toMap();
            map.insert(QStringLiteral("albumCovers"), covers.value(map.value(QStringLiteral("path")).toString()));
            item = map;
        }
        page.insert(QStringLiteral("fileList"), items);
        return KVPPCResult{0, page};
    });
}

} // namespace kv::sim
