// Rows the simulated peer engine answers about the box's files, recycle bin and share links.

#include "sim/peer/SimPeerEngineRows.h"

#include "sim/peer/SimPeerEngine.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

namespace kv::sim::peer {

// The engine's answer code for an outcome of the box's file store.
qint32 codeOf(Files::Result result)
{
    // There is no default case, so a compiler with the usual warnings can point out a result added
    // later without a code. Failed leaves the switch and shares the general failure code below
    // with any value not listed.
    switch (result) {
    case Files::Result::Ok: return 0;
    case Files::Result::BadPath: return SimPeerEngine::kBadArgument;
    case Files::Result::NotFound: return SimPeerEngine::kNoSuchFile;
    case Files::Result::Exists: return SimPeerEngine::kFileExists;
    case Files::Result::Full: return Files::kErrorRecycleFull;
    case Files::Result::Failed: break;
    }
    return SimPeerEngine::kFileFailed;
}

// The bucket is passed in by the caller, as it is not read from the entry. The position, location,
// duration and favourite fields are fixed values, there to give each row the same set of keys.
QVariantMap itemDictionary(const Files::Entry &entry, qint32 bucketId)
{
    return {
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("date"), entry.mtime},
        {QStringLiteral("name"), entry.name},
        {QStringLiteral("path"), entry.path},
        {QStringLiteral("subFileCount"), entry.subFileCount},
        {QStringLiteral("isFolder"), entry.isDir},
        {QStringLiteral("bucketId"), bucketId},
        {QStringLiteral("GPS_latitude"), 0.0},
        {QStringLiteral("GPS_longtitude"), 0.0},
        {QStringLiteral("location"), QString()},
        {QStringLiteral("videoDuration"), 0},
        {QStringLiteral("isFavorites"), 0},
    };
}

// One page of entries: the slice from startIndex of at most count entries (all that follow
// when count is not positive).
QVariantMap pageDictionary(const QList<Files::Entry> &entries, qint32 startIndex, qint32 count, qint32 bucketId,
                           bool full)
{
    // With 120 entries, a start of 100 and a count of 50, the slice runs from 100 to 120 and holds
    // 20 items. A start of 500 is clamped to 120 and gives an empty page. The sum is made in
    // qsizetype.
    const qsizetype start = std::clamp<qsizetype>(startIndex, 0, entries.size());
    const qsizetype end = count > 0 ? std::min<qsizetype>(entries.size(), start + count) : entries.size();
    QVariantList items;
    qint32 dirCount = 0;
    for (qsizetype i = start; i < end; ++i)
        items.append(itemDictionary(entries[i], bucketId));
    // Counts folders over the whole list and not just the slice, so dirCount is the same on each
    // page of one listing.
    for (const Files::Entry &entry : entries)
        dirCount += entry.isDir ? 1 : 0;
    // count is the size of this page and totalCount that of the whole list, which lets a caller
    // tell when to stop paging. The mask on the time keeps the low 31 bits, so the value fits a
    // qint32 and is never negative.
    QVariantMap page{
        {QStringLiteral("count"), static_cast<qint32>(items.size())},
        {QStringLiteral("totalCount"), static_cast<qint32>(entries.size())},
        {QStringLiteral("timeStamp"), static_cast<qint32>(QDateTime::currentSecsSinceEpoch() & 0x7fffffff)},
        {QStringLiteral("fileList"), items},
    };
    if (full) {
        page.insert(QStringLiteral("dirCount"), dirCount);
        page.insert(QStringLiteral("childCount"), static_cast<qint32>(entries.size()));
        page.insert(QStringLiteral("needSort"), 0);
    }
    return page;
}

// Accepts a single string or a list and returns the texts that are not empty. List items that are
// not strings are skipped rather than converted, and a value of any other kind gives an empty
// list.
QStringList textsOf(const QVariant &value)
{
    QStringList texts;
    if (value.typeId() == QMetaType::QString)
        texts.append(value.toString());
    else if (value.canConvert<QVariantList>() && value.typeId() != QMetaType::QString)
        for (const QVariant &item : value.toList())
            if (item.typeId() == QMetaType::QString && !item.toString().isEmpty())
                texts.append(item.toString());
    // Matters for a single string, which was added above without a test. An empty search text thus
    // becomes an empty list, which callers treat as no restriction.
    texts.removeAll(QString());
    return texts;
}

// Accepts one number or a list of them, so callers can pass a plain qint32 or the variant they
// were given. An invalid value gives an empty list, meaning no type filter.
QList<qint32> typesOf(const QVariant &value)
{
    QList<qint32> types;
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        for (const QVariant &item : value.toList())
            types.append(item.toInt());
    } else if (value.isValid()) {
        types.append(value.toInt());
    }
    // Zero stands for no particular type: 0 alone becomes an empty list and accepts everything,
    // while 0 and 3 together become a filter for 3. Items that toInt cannot convert also yield 0
    // and vanish here.
    types.removeAll(0);
    return types;
}

// An empty filter accepts folders too, but any filter rejects them. Callers that want folders
// beside filtered files must let them through themselves.
bool ofType(const Files::Entry &entry, const QList<qint32> &types)
{
    return types.isEmpty() || (!entry.isDir && types.contains(Files::typeOfName(entry.name)));
}

QVariantMap attributeDictionary(const Files &files, const Files::Entry &entry)
{
    QVariantMap attr{
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("ctime"), entry.mtime},
        {QStringLiteral("isFolder"), entry.isDir},
    };
    // A folder's own size stays in size, while totalSize sums the sizes of the entries walk
    // returns below it. This reads the tree on each call, so the cost grows with the folder.
    if (entry.isDir) {
        qint32 folders = 0;
        qint32 fileCount = 0;
        quint64 total = 0;
        for (const Files::Entry &inner : files.walk(entry.path)) {
            folders += inner.isDir ? 1 : 0;
            fileCount += inner.isDir ? 0 : 1;
            total += inner.size;
        }
        attr.insert(QStringLiteral("fileType"), 3);
        attr.insert(QStringLiteral("totalFolderCount"), folders);
        attr.insert(QStringLiteral("totalFileCount"), fileCount);
        attr.insert(QStringLiteral("totalSize"), total);
        return attr;
    }
    // The fileType in the answer is numbered differently from typeOfName: 3 becomes 0, 2 becomes
    // 1, 1 becomes 2, and anything else 4. The answer's 3 is taken by folders above, so the two
    // must not be mixed.
    switch (Files::typeOfName(entry.name)) {
    case 3:
        attr.insert(QStringLiteral("fileType"), 0);
        attr.insert(QStringLiteral("width"), 0);
        attr.insert(QStringLiteral("height"), 0);
        // The picture's time is the entry's mtime, and its width and height are fixed at 0, as the
        // image itself is not opened.
        attr.insert(QStringLiteral("photo_time"), static_cast<qint64>(entry.mtime));
        break;
    case 2:
        attr.insert(QStringLiteral("fileType"), 1);
        attr.insert(QStringLiteral("duration_time"), 0);
        attr.insert(QStringLiteral("song_name"), entry.name);
        break;
    case 1:
        attr.insert(QStringLiteral("fileType"), 2);
        attr.insert(QStringLiteral("duration_time"), 0);
        break;
    default:
        attr.insert(QStringLiteral("fileType"), 4);
    }
    return attr;
}

// path is the key that deleting and restoring match against, so it must be passed on unchanged.
// original_path is given beside it for display and is not accepted by those calls.
QVariantMap recycleDictionary(const Files::RecycleEntry &entry)
{
    return {
        {QStringLiteral("name"), entry.name},
        {QStringLiteral("path"), entry.path},
        {QStringLiteral("original_path"), entry.originalPath},
        {QStringLiteral("size"), entry.size},
        {QStringLiteral("mtime"), entry.mtime},
        {QStringLiteral("dtime"), entry.dtime},
        {QStringLiteral("is_dir"), entry.isDir},
    };
}

// The row gives the number of shared paths but not the paths themselves. The password is part of
// the row as plain text, so whoever receives the row can read it.
QVariantMap shareDictionary(const Files::ShareLink &link)
{
    return {
        {QStringLiteral("shareId"), link.shareId},
        {QStringLiteral("shareUserId"), link.shareUserId},
        {QStringLiteral("shareUrl"), link.shareUrl},
        {QStringLiteral("sharePw"), link.sharePw},
        {QStringLiteral("shareExpect"), link.shareExpect},
        {QStringLiteral("shareCreateTime"), link.shareCreateTime},
        {QStringLiteral("shareHasPw"), link.shareHasPw},
        {QStringLiteral("shareStatus"), link.shareStatus},
        {QStringLiteral("shareName"), link.shareName},
        {QStringLiteral("shareFileCount"), static_cast<qint64>(link.paths.size())},
    };
}

// Paths of a list of path-and-bucket entries; nothing when one is not such an entry.
std::optional<QStringList> entryPaths(const QVariantList &files)
{
    // All or nothing: one bad entry discards the paths gathered so far. An empty input gives an
    // empty list, which is distinct from nullopt.
    QStringList paths;
    for (const QVariant &file : files) {
        const QVariant path = file.toMap().value(QStringLiteral("path"));
        // toMap on something that is not a map yields an empty map, so reading the path first does
        // no harm, and the types are judged here together.
        if (file.typeId() != QMetaType::QVariantMap || path.typeId() != QMetaType::QString)
            return std::nullopt;
        paths.append(path.toString());
    }
    return paths;
}

} // namespace kv::sim::peer
