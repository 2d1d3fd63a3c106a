/*
 * Answers the box's routes for tags and favourites and keeps both in memory, in one Shared that
 * the route handlers reach through a weak pointer. A request has its parameters checked, then any
 * path it names looked up among the box's files, and then reads or changes Shared under its mutex.
 * Requests that can grow the data are worked out beside it and put in only when the bounds hold,
 * after which changed() tells the box's state. The mutex is not recursive, so helpers that expect
 * it held and helpers that take it must not be mixed up.
 */
#include "sim/box/SimBoxUserFiles.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxKeptJson.h"
#include "sim/box/SimBoxRequests.h"
#include "sim/box/SimBoxState.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace kv::sim {

using namespace boxrequest;

// The object holds it by a shared pointer and the routes only weakly: a handler already running
// keeps it alive to its end, while a later request finds it gone.
struct SimBoxUserFiles::Shared
{
    // Not owned. The handlers use it unchecked.
    SimBox *box = nullptr;
    mutable QMutex mutex;
    QStringList tags;
    QHash<QString, QStringList> fileTags;
    // Path and time of marking, oldest mark first; markLocked keeps a path in it once.
    QList<QPair<QString, qint64>> favorites;
    // Taken from the front, one for each batch that gets as far as batchRefusal; 0 lets the batch
    // through.
    QList<int> batchCodes;
    int delayMs = 0;
    quint64 changes = 0;
    // Under the lock: what the state file keeps of these changed.
    void changed()
    {
        // noteChange() runs with the mutex held, so nothing it reaches may take this mutex: it
        // would wait for itself.
        ++changes;
        if (box)
            box->state()->noteChange();
    }
    // What the tags (with the tagged files) and the favourites take in the state file.
    qsizetype tagBytes = 0;
    // Both totals move along with each change, so that checking a bound need not walk everything;
    // they have to equal what tagBytesOf and favoriteBytesOf would count.
    qsizetype favoriteBytes = 0;

    // Under the lock.
    static qsizetype tagBytesOf(const QStringList &tags, const QHash<QString, QStringList> &fileTags)
    {
        // A tag counts once for its own entry in the list and again within each file that carries
        // it.
        qsizetype bytes = 0;
        for (const QString &tag : tags)
            bytes += SimBoxKeptJson::bytes(tag);
        for (auto it = fileTags.cbegin(); it != fileTags.cend(); ++it)
            bytes += SimBoxKeptJson::bytes(it.key(), it.value());
        return bytes;
    }
    static qsizetype favoriteBytesOf(const QList<QPair<QString, qint64>> &marks)
    {
        qsizetype bytes = 0;
        for (const auto &mark : marks)
            bytes += SimBoxKeptJson::bytes(SimBoxKeptJson::favorite(mark.first, mark.second));
        return bytes;
    }
    // Takes the paths' marks off and, adding, sets them again as the newest at `time`, when
    // all of it fits the favourites' bounds; false, changing nothing, else.
    bool markLocked(const QStringList &paths, bool adding, qint64 time)
    {
        // The new size is worked out first and the list is touched only after the check. With A
        // marked at 1 and B at 2, adding A and C at 9 counts 2 - 1 + 2 = 3 and leaves B at 2, A at
        // 9, C at 9: a mark set again moves to the newest end.
        const QSet<QString> named(paths.cbegin(), paths.cend());
        qsizetype count = favorites.size();
        qsizetype bytes = favoriteBytes;
        for (const auto &mark : std::as_const(favorites)) {
            if (named.contains(mark.first)) {
                --count;
                bytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::favorite(mark.first, mark.second));
            }
        }
        QList<QPair<QString, qint64>> added;
        if (adding) {
            // A path named twice in the batch is marked and counted once.
            for (const QString &path : paths) {
                if (std::any_of(added.cbegin(), added.cend(), [&](const auto &mark) { return mark.first == path; }))
                    continue;
                added.append({path, time});
                ++count;
                bytes += SimBoxKeptJson::bytes(SimBoxKeptJson::favorite(path, time));
            }
        }
        if (count > SimBoxUserFiles::kMostFavorites || bytes > SimBoxUserFiles::kMostFavoriteBytes)
            return false;
        favorites.removeIf([&](const QPair<QString, qint64> &mark) { return named.contains(mark.first); });
        favorites.append(added);
        favoriteBytes = bytes;
        changed();
        return true;
    }
};

namespace {

using Request = SimBox::RestRequest;
using Shared = SimBoxUserFiles::Shared;

HttpResponse bad(const char *what)
{
    return SimBox::errorAnswer(SimBoxUserFiles::kErrorParameter, QStringLiteral("invalid ") + QLatin1String(what));
}

// A JSON array of texts, at most `limit` of them, none empty.
std::optional<QStringList> texts(const QVariantMap &body, const char *key, qsizetype limit)
{
    // A missing key gives an invalid value, which is no list, so it is refused like a wrong type.
    // An empty array passes: callers that need at least one path check for that themselves.
    const QVariant value = body.value(QLatin1String(key));
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList list;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() != QMetaType::QString || item.toString().isEmpty())
            return std::nullopt;
        list.append(item.toString());
    }
    if (list.size() > limit)
        return std::nullopt;
    return list;
}

bool isPage(const QVariantMap &body)
{
    return isInteger(body, "offset") && isInteger(body, "len");
}

template <typename T>
QList<T> pageOf(const QList<T> &items, const QVariantMap &body)
{
    // Qualified, since the plain name would find this function and not the one it wraps. Callers
    // check isPage first: a missing offset or len would quietly become 0 here.
    return boxrequest::pageOf(items, body.value(QStringLiteral("offset")).toLongLong(),
                              body.value(QStringLiteral("len")).toLongLong());
}

QVariantMap fileRow(const SimBoxFiles::Entry &entry, bool favorite)
{
    QVariantMap row{{QStringLiteral("path"), entry.path},
                    {QStringLiteral("size"), entry.size},
                    {QStringLiteral("mtime"), entry.mtime},
                    {QStringLiteral("is_dir"), entry.isDir ? 1 : 0},
                    {QStringLiteral("is_favorites"), favorite ? 1 : 0}};
    // A folder gets -1 whatever its name looks like, so neither of the extra fields below is put
    // in its row.
    const qint32 type = entry.isDir ? -1 : SimBoxFiles::typeOfName(entry.name);
    if (type == 3)
        row.insert(QStringLiteral("lp_value"), 0);
    if (type == 1)
        row.insert(QStringLiteral("duration"), 0);
    return row;
}

QVariantList tagRows(const QStringList &tags)
{
    QVariantList rows;
    for (const QString &tag : tags)
        rows.append(QVariantMap{{QStringLiteral("tag_name"), tag}});
    return rows;
}

// Under the lock: the tags named put on the files, each made a tag of the user when it is new,
// when all of it fits the bounds; false, changing nothing, else.
bool attachLocked(Shared &shared, const QStringList &paths, const QStringList &tags)
{
    // Everything is built in copies and the bytes are counted as differences: a file that had x
    // and is given x and y adds the size of its entry with both, less the size of its entry with x
    // alone. A file not tagged before has no earlier size to take off. Only once all three bounds
    // hold do the copies replace the live data.
    QStringList allTags = shared.tags;
    qsizetype bytes = shared.tagBytes;
    for (const QString &tag : tags) {
        if (!allTags.contains(tag)) {
            allTags.append(tag);
            bytes += SimBoxKeptJson::bytes(tag);
        }
    }
    QHash<QString, QStringList> changed;
    for (const QString &path : paths) {
        // A path named twice would add its growth to the bytes twice, as its size before is taken
        // from the table not yet changed.
        if (changed.contains(path))
            continue;
        const auto had = shared.fileTags.constFind(path);
        QStringList onFile = had != shared.fileTags.cend() ? *had : QStringList();
        const qsizetype before = had != shared.fileTags.cend() ? SimBoxKeptJson::bytes(path, onFile) : 0;
        for (const QString &tag : tags) {
            if (!onFile.contains(tag))
                onFile.append(tag);
        }
        bytes += SimBoxKeptJson::bytes(path, onFile) - before;
        changed.insert(path, onFile);
    }
    // Only paths without an entry so far raise the count: with 2 tagged files, a batch naming one
    // of them and a new one makes 3.
    qsizetype taggedPaths = shared.fileTags.size();
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        taggedPaths += shared.fileTags.contains(it.key()) ? 0 : 1;
    if (allTags.size() > SimBoxUserFiles::kMostTags || taggedPaths > SimBoxUserFiles::kMostTaggedPaths
        || bytes > SimBoxUserFiles::kMostTagBytes)
        return false;
    shared.tags = allTags;
    for (auto it = changed.cbegin(); it != changed.cend(); ++it)
        shared.fileTags.insert(it.key(), it.value());
    shared.tagBytes = bytes;
    shared.changed();
    return true;
}

HttpResponse tagsFull()
{
    return SimBox::errorAnswer(SimBoxUserFiles::kErrorTagsFull, SimBoxUserFiles::tagsFullWords());
}

// What refuses a batch before it changes anything: a scripted code for this request, then
// a path that names no file.
std::optional<HttpResponse> batchRefusal(Shared &shared, const QStringList &paths)
{
    // Takes the mutex itself, so it has to be called before the handler locks. The scripted code
    // is used up before the paths are looked at, and a single unknown path refuses the whole
    // batch.
    int code = 0;
    {
        QMutexLocker locker(&shared.mutex);
        code = shared.batchCodes.isEmpty() ? 0 : shared.batchCodes.takeFirst();
    }
    if (code != 0)
        return SimBox::errorAnswer(code, QStringLiteral("scripted failure"));
    for (const QString &path : paths) {
        if (!shared.box->state()->files().entry(path))
            return SimBox::errorAnswer(SimBoxUserFiles::kErrorNotFound, QStringLiteral("no such file"));
    }
    return std::nullopt;
}

} // namespace

SimBoxUserFiles::SimBoxUserFiles(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->box = &box;
    // The routes stay registered with the box and may be called after this object is gone; a
    // shared pointer in them would keep the data alive for as long as they stand.
    const std::weak_ptr<Shared> weak = m_shared;

    // Every answer of these services goes through here: held when the test asks for it.
    auto add = [&box, weak](const QString &operation, std::function<HttpResponse(Shared &, const QVariantMap &)> handler) {
        box.restRoute(operation, [weak, handler](const Request &request) {
            const auto shared = weak.lock();
            if (!shared)
                return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("gone"));
            HttpResponse response = handler(*shared, request.body);
            // The handler's own lock ended when it returned, so taking the mutex again cannot
            // deadlock. The delay is read only now, and a handler's refusals are held back like
            // its other answers.
            QMutexLocker locker(&shared->mutex);
            response.delivery.delayMs = shared->delayMs;
            return response;
        });
    };
    auto exists = [](Shared &shared, const QString &path) {
        return shared.box->state()->files().entry(path).has_value();
    };

    auto tagList = [](Shared &shared, const QVariantMap &body) {
        if (!isInteger(body, "sort_type") || !isPage(body))
            return bad("sort_type, offset or len");
        QMutexLocker locker(&shared.mutex);
        // New tags are appended, so the stored order is oldest first; a sort_type of 1 turns it
        // round, 0 or 2 leaves it. The total is of all the tags, not of the page.
        QStringList tags = shared.tags;
        if (body.value(QStringLiteral("sort_type")).toLongLong() % 2 == 1)
            std::reverse(tags.begin(), tags.end());
        return ok(QVariantMap{{QStringLiteral("tag_list"), tagRows(pageOf(tags, body))},
                              {QStringLiteral("total"), shared.tags.size()}});
    };
    // Both forms of the path lead to the same handler.
    add(QStringLiteral("/device/v1/users/user/tags/get"), tagList);
    add(QStringLiteral("/v1/device/users/user/tags/get"), tagList);

    add(QStringLiteral("/device/v1/users/user/tags/tag/get"), [](Shared &shared, const QVariantMap &body) {
        if (!isText(body, "tag_name") || !isInteger(body, "sort_type") || !isPage(body))
            return bad("tag_name, sort_type, offset or len");
        const QString tag = body.value(QStringLiteral("tag_name")).toString();
        QStringList paths;
        QSet<QString> favorites;
        {
            // Paths and marks are copied under the lock, and the box's files are asked only after
            // it is let go.
            QMutexLocker locker(&shared.mutex);
            if (!shared.tags.contains(tag))
                return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such tag"));
            for (auto it = shared.fileTags.constBegin(); it != shared.fileTags.constEnd(); ++it) {
                if (it->contains(tag))
                    paths.append(it.key());
            }
            for (const auto &mark : shared.favorites)
                favorites.insert(mark.first);
        }
        // The hash gives its keys in no fixed order; unsorted, pages asked for one after another
        // could repeat files or miss some.
        paths.sort();
        QVariantList rows;
        qint64 dirs = 0;
        QList<SimBoxFiles::Entry> entries;
        for (const QString &path : paths) {
            // A path whose file is gone is passed over before the page is cut, so it counts in
            // neither total. Both totals cover all pages: with 3 tagged files and 1 tagged folder,
            // a page of 2 rows still answers 3 and 1.
            if (const auto entry = shared.box->state()->files().entry(path)) {
                entries.append(*entry);
                dirs += entry->isDir ? 1 : 0;
            }
        }
        for (const SimBoxFiles::Entry &entry : pageOf(entries, body))
            rows.append(fileRow(entry, favorites.contains(entry.path)));
        return ok(QVariantMap{{QStringLiteral("file_list"), rows},
                              {QStringLiteral("total_file_amount"), entries.size() - dirs},
                              {QStringLiteral("dir_amount"), dirs}});
    });

    add(QStringLiteral("/device/v1/users/user/files/add_tags"), [](Shared &shared, const QVariantMap &body) {
        const auto tags = texts(body, "tag_list", 1000);
        const auto paths = texts(body, "path_list", kMaxBatch);
        if (!tags || !paths || paths->isEmpty())
            return bad("tag_list or path_list");
        // Refusals come before the lock and before any change; attachLocked then puts the tags on
        // all the paths or on none.
        if (auto refusal = batchRefusal(shared, *paths))
            return *refusal;
        QMutexLocker locker(&shared.mutex);
        if (!attachLocked(shared, *paths, *tags))
            return tagsFull();
        return ok();
    });

    // Makes the handler for one direction, fixed when the route is registered. Unlike the batch
    // routes, these use up no scripted code.
    auto fileTagsChange = [exists](bool adding) {
        return [exists, adding](Shared &shared, const QVariantMap &body) {
            const auto tags = texts(body, "tag_list", 1000);
            if (!tags || !isText(body, "path"))
                return bad("tag_list or path");
            const QString path = body.value(QStringLiteral("path")).toString();
            if (!exists(shared, path))
                return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such file"));
            QMutexLocker locker(&shared.mutex);
            if (adding) {
                if (!attachLocked(shared, {path}, *tags))
                    return tagsFull();
            } else if (const auto it = shared.fileTags.find(path); it != shared.fileTags.end()) {
                // The entry's old size comes off before its tags change, and its new size goes
                // back on only if the entry stays; in another order the total would drift. The tag
                // itself remains in the user's list even when no file carries it any more.
                shared.tagBytes -= SimBoxKeptJson::bytes(path, *it);
                for (const QString &tag : *tags)
                    it->removeAll(tag);
                // A file without tags is no tagged file any more.
                if (it->isEmpty())
                    shared.fileTags.erase(it);
                else
                    shared.tagBytes += SimBoxKeptJson::bytes(path, *it);
                // Noted even when the file had none of the tags named; a file with no entry at all
                // notes nothing.
                shared.changed();
            }
            return ok();
        };
    };
    add(QStringLiteral("/device/v1/users/user/files/file/add_tags"), fileTagsChange(true));
    add(QStringLiteral("/device/v1/users/user/files/file/delete_tags"), fileTagsChange(false));

    auto fileTags = [exists](bool tagged) {
        return [exists, tagged](Shared &shared, const QVariantMap &body) {
            if (!isText(body, "path") || !isPage(body))
                return bad("path, offset or len");
            const QString path = body.value(QStringLiteral("path")).toString();
            if (!exists(shared, path))
                return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such file"));
            QMutexLocker locker(&shared.mutex);
            // For the untagged form the answer is the user's tags less the file's, in the user's
            // order: with a, b and c known and b on the file, it is a and c.
            QStringList tags = shared.fileTags.value(path);
            if (!tagged) {
                QStringList others = shared.tags;
                others.removeIf([&tags](const QString &tag) { return tags.contains(tag); });
                tags = others;
            }
            return ok(QVariantMap{{QStringLiteral("tag_list"), tagRows(pageOf(tags, body))}});
        };
    };
    add(QStringLiteral("/device/v1/users/user/files/file/get_tags"), fileTags(true));
    add(QStringLiteral("/device/v1/users/user/files/file/get_untags"), fileTags(false));
    add(QStringLiteral("/v1/device/users/user/files/file/get_tags"), fileTags(true));
    add(QStringLiteral("/v1/device/users/user/files/file/get_untags"), fileTags(false));

    add(QStringLiteral("/device/v1/users/user/tags/add"), [](Shared &shared, const QVariantMap &body) {
        if (!isText(body, "tag_name") || body.value(QStringLiteral("tag_name")).toString().isEmpty())
            return bad("tag_name");
        QMutexLocker locker(&shared.mutex);
        const QString tag = body.value(QStringLiteral("tag_name")).toString();
        // Checked here because attachLocked takes a tag it already knows without complaint.
        if (shared.tags.contains(tag))
            return SimBox::errorAnswer(kErrorExists, QStringLiteral("tag exists"));
        // With no paths, attachLocked only adds the tag to the user's list, under the same bounds.
        if (!attachLocked(shared, {}, {tag}))
            return tagsFull();
        return ok();
    });
    add(QStringLiteral("/device/v1/users/user/tags/delete"), [](Shared &shared, const QVariantMap &body) {
        if (!isText(body, "tag_name"))
            return bad("tag_name");
        QMutexLocker locker(&shared.mutex);
        const QString tag = body.value(QStringLiteral("tag_name")).toString();
        // The removal is also the check: an unknown tag ends the request here with nothing
        // changed.
        if (!shared.tags.removeOne(tag))
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such tag"));
        for (QStringList &tags : shared.fileTags)
            tags.removeAll(tag);
        // Files left without a tag lose their entry, so they no longer count towards
        // kMostTaggedPaths. Erasing ends the old iterator, so the loop goes on from the one erase
        // returns.
        for (auto it = shared.fileTags.begin(); it != shared.fileTags.end();)
            it = it->isEmpty() ? shared.fileTags.erase(it) : std::next(it);
        // Counted afresh, since any number of files may have lost the tag or their whole entry.
        shared.tagBytes = Shared::tagBytesOf(shared.tags, shared.fileTags);
        shared.changed();
        return ok();
    });
    add(QStringLiteral("/v1/device/users/user/tags/edit"), [](Shared &shared, const QVariantMap &body) {
        if (!isText(body, "tag_name") || !isText(body, "old_tag_name")
            || body.value(QStringLiteral("tag_name")).toString().isEmpty())
            return bad("tag_name or old_tag_name");
        const QString name = body.value(QStringLiteral("tag_name")).toString();
        const QString old = body.value(QStringLiteral("old_tag_name")).toString();
        QMutexLocker locker(&shared.mutex);
        const qsizetype at = shared.tags.indexOf(old);
        if (at < 0)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such tag"));
        // A tag may be renamed to itself, but not to the name of another, as the list would then
        // hold that name twice.
        if (name != old && shared.tags.contains(name))
            return SimBox::errorAnswer(kErrorExists, QStringLiteral("tag exists"));
        // A longer name is written on every file it tags: renamed only when all of it fits.
        QStringList tags = shared.tags;
        QHash<QString, QStringList> fileTags = shared.fileTags;
        // The new name takes the old one's place, so the order holds. The numbers of tags and of
        // tagged files stay as they were, which is why only the bytes are checked below.
        tags[at] = name;
        // Anchored at both ends, so that renaming "car" leaves "carpet" alone, and escaped, so
        // that a dot or bracket in the old name stands for itself.
        for (QStringList &onFile : fileTags)
            onFile.replaceInStrings(QRegularExpression(u'^' + QRegularExpression::escape(old) + u'$'), name);
        const qsizetype bytes = Shared::tagBytesOf(tags, fileTags);
        if (bytes > kMostTagBytes)
            return tagsFull();
        shared.tags = tags;
        shared.fileTags = fileTags;
        shared.tagBytes = bytes;
        shared.changed();
        return ok();
    });

    // ---- favourites
    add(QStringLiteral("/device/v1/users/user/favorite_files/get"), [](Shared &shared, const QVariantMap &body) {
        if (!isInteger(body, "sort_type") || !isPage(body))
            return bad("sort_type, offset or len");
        QList<QPair<QString, qint64>> marks;
        {
            QMutexLocker locker(&shared.mutex);
            // Copied, so that turning the list round leaves the stored order alone and the files
            // are looked up without the lock.
            marks = shared.favorites;
        }
        // Newest mark first.
        std::reverse(marks.begin(), marks.end());
        QVariantList rows;
        // The page is cut before the files are looked up: a mark whose file is gone makes its page
        // shorter but still counts in the total. With 3 marks, one of them such, a page of 3 gives
        // 2 rows and a total of 3.
        for (const auto &mark : pageOf(marks, body)) {
            if (const auto entry = shared.box->state()->files().entry(mark.first)) {
                QVariantMap row = fileRow(*entry, true);
                row.insert(QStringLiteral("add_time"), mark.second);
                rows.append(row);
            }
        }
        return ok(QVariantMap{{QStringLiteral("file_list"), rows}, {QStringLiteral("total"), marks.size()}});
    });
    // All marks of one batch get the same time and are appended in the order named, so the
    // listing, newest first, shows the last one named at the top.
    auto favoritesChange = [](bool adding) {
        return [adding](Shared &shared, const QVariantMap &body) {
            const auto paths = texts(body, "file_list", kMaxBatch);
            if (!paths || paths->isEmpty())
                return bad("file_list");
            if (auto refusal = batchRefusal(shared, *paths))
                return *refusal;
            QMutexLocker locker(&shared.mutex);
            // Past the bounds the batch marks nothing, and no earlier mark goes.
            if (!shared.markLocked(*paths, adding, QDateTime::currentSecsSinceEpoch()))
                return SimBox::errorAnswer(kErrorFavoritesFull, favoritesFullWords());
            return ok();
        };
    };
    add(QStringLiteral("/device/v1/users/user/favorite_files/add"), favoritesChange(true));
    add(QStringLiteral("/device/v1/users/user/favorite_files/delete"), favoritesChange(false));
}

QStringList SimBoxUserFiles::tags() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->tags;
}

QStringList SimBoxUserFiles::tagsOf(const QString &path) const
{
    // Empty for a file without tags and for an unknown path alike.
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->fileTags.value(path);
}

QStringList SimBoxUserFiles::favorites() const
{
    // Oldest mark first, the reverse of what the favourites route lists.
    QMutexLocker locker(&m_shared->mutex);
    QStringList paths;
    for (const auto &mark : m_shared->favorites)
        paths.append(mark.first);
    return paths;
}

bool SimBoxUserFiles::setFavorite(const QString &path, qint64 addTime)
{
    // Does not check that the file exists, as the routes do. The mark goes to the newest end
    // whatever `addTime` says, since the list is ordered by when marks were set and not by their
    // times. False when the bounds leave no room for it.
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->markLocked({path}, true, addTime);
}

QString SimBoxUserFiles::tagsFullWords()
{
    // The numbers are grouped the English way whatever the machine's locale, to match the English
    // words around them.
    return QStringLiteral("the box keeps at most %1 tags on %2 files: delete a tag, or take tags off a file, to add "
                          "another")
        .arg(QLocale(QLocale::English).toString(kMostTags), QLocale(QLocale::English).toString(kMostTaggedPaths));
}

QString SimBoxUserFiles::favoritesFullWords()
{
    return QStringLiteral("the box keeps at most %1 favourites: remove one to add another")
        .arg(QLocale(QLocale::English).toString(kMostFavorites));
}

SimBoxUserFiles::Kept SimBoxUserFiles::kept() const
{
    // All three are copied under one lock, so what is saved never mixes the state before a change
    // with the state after it.
    QMutexLocker locker(&m_shared->mutex);
    return {m_shared->tags, m_shared->fileTags, m_shared->favorites};
}

void SimBoxUserFiles::restoreKept(Kept kept)
{
    // Replaces everything and checks no bounds. The totals have to be counted again here, since
    // each later change only adds to them or takes from them. This counts as a change itself, so
    // the box's state is told of it.
    QMutexLocker locker(&m_shared->mutex);
    m_shared->tags = std::move(kept.tags);
    m_shared->fileTags = std::move(kept.fileTags);
    m_shared->favorites = std::move(kept.favorites);
    m_shared->tagBytes = Shared::tagBytesOf(m_shared->tags, m_shared->fileTags);
    m_shared->favoriteBytes = Shared::favoriteBytesOf(m_shared->favorites);
    m_shared->changed();
}

quint64 SimBoxUserFiles::changeCount() const
{
    // Equal readings mean that nothing was noted in between; a higher one need not mean a
    // difference, as taking off a favourite that was not marked is noted too.
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->changes;
}

void SimBoxUserFiles::scriptBatchCodes(const QList<int> &codes)
{
    // Codes not used yet are dropped. Given 0 and 7, the next batch goes through and the one after
    // it is refused with 7; once the list is empty, batches are no longer refused by script.
    QMutexLocker locker(&m_shared->mutex);
    m_shared->batchCodes = codes;
}

void SimBoxUserFiles::setAnswerDelayMs(int delayMs)
{
    // Holds for every route registered in the constructor until it is set again, and also for a
    // request whose handler is still running.
    QMutexLocker locker(&m_shared->mutex);
    m_shared->delayMs = delayMs;
}

} // namespace kv::sim
