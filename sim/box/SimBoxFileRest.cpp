/*
 * Answers the box's file calls over REST: folder and type listings, albums, search, attributes,
 * folder creation, renaming, download addresses and bit rates. The constructor registers the
 * routes, and the work happens later, when a request arrives. A handler first checks the fields of
 * the body, then reads or changes the box's file tree, and usually turns the entries found into
 * rows and pages through shared helpers. The routes that ask for a signature check it before they
 * look at the body. The one state kept here is the set of hidden album paths, shared by the
 * handlers and the object under a mutex.
 */
#include "sim/box/SimBoxFileRest.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxRequests.h"
#include "sim/box/SimThumbnailMaker.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QUrlQuery>

namespace kv::sim {

// Held jointly by the object and by the handlers that capture it, so it stays valid for a handler
// even after the object is gone. The box is a bare pointer and must outlive every call of a
// handler.
struct SimBoxFileRest::Shared
{
    SimBox *box = nullptr;
    // Guards the hidden set only; the box pointer is set once, before the first route is
    // registered.
    mutable QMutex mutex;
    // Album paths exactly as the client sent them, not checked against the tree. The album listing
    // compares them letter by letter, so "/a/" does not hide the album "/a".
    QSet<QString> hidden;
};

using namespace boxrequest;

namespace {

using Request = SimBox::RestRequest;

// Takes the name of the refused field, or "body" when several fields are checked together.
HttpResponse bad(const char *what)
{
    return SimBox::errorAnswer(SimBoxFileRest::kErrorParameter, QStringLiteral("invalid ") + QLatin1String(what));
}

// A missing key gives an empty string and a number gives its digits, so handlers that need a real
// string test it with isText first.
QString text(const QVariantMap &body, const char *key)
{
    return body.value(QLatin1String(key)).toString();
}

// A missing or unreadable value gives 0, the same as a real 0, so the field has to be checked
// before this result can be relied on.
qint64 integer(const QVariantMap &body, const char *key)
{
    return body.value(QLatin1String(key)).toLongLong();
}

// Goes by the stored type and not by whether the value converts, so a number sent as a string is
// refused.
bool isNumber(const QVariantMap &body, const char *key)
{
    const QVariant value = body.value(QLatin1String(key));
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int;
}

bool areIntegers(const QVariantMap &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (!isInteger(body, key))
            return false;
    }
    return true;
}

// Builds the row that every file listing shares; a field added here appears in all of them.
QVariantMap fileRow(const SimBoxFiles::Entry &entry)
{
    QVariantMap row;
    row.insert(QStringLiteral("name"), entry.name);
    row.insert(QStringLiteral("path"), entry.path);
    row.insert(QStringLiteral("size"), entry.size);
    row.insert(QStringLiteral("mtime"), entry.mtime);
    row.insert(QStringLiteral("is_dir"), entry.isDir);
    row.insert(QStringLiteral("is_favorites"), false);
    // A folder gets -1, which matches none of the types below, so a folder with a name like a
    // picture's does not pick up a file's fields.
    const qint32 type = entry.isDir ? -1 : SimBoxFiles::typeOfName(entry.name);
    if (type == 3)
        row.insert(QStringLiteral("lp_value"), 0);
    if (type == 1)
        row.insert(QStringLiteral("duration"), 0);
    return row;
}

// One page of rows, with the count of the page and of everything.
QVariantMap pageOf(const QList<SimBoxFiles::Entry> &entries, qint64 offset, qint64 len, const char *totalKey = "total_count")
{
    // With 6 entries, offset 4 and len 3, the rows are entries 4 and 5, count is 2 and the total
    // is 6. A negative offset starts at the first entry, an offset past the end gives no rows but
    // the full total, and a len of 0 or less gives no rows.
    QVariantList rows;
    for (qint64 i = std::max<qint64>(0, offset); i < entries.size() && rows.size() < len; ++i)
        rows.append(fileRow(entries[i]));
    QVariantMap data;
    data.insert(QStringLiteral("count"), rows.size());
    data.insert(QLatin1String(totalKey), entries.size());
    data.insert(QStringLiteral("file_list"), rows);
    return data;
}

// Type 0 takes every file; folders are left out whatever the type. The order is that of the walk.
QList<SimBoxFiles::Entry> filesOfType(const SimBoxFiles &files, const QString &folder, qint64 type)
{
    QList<SimBoxFiles::Entry> found;
    for (const SimBoxFiles::Entry &entry : files.walk(folder)) {
        if (!entry.isDir && (type == 0 || SimBoxFiles::typeOfName(entry.name) == type))
            found.append(entry);
    }
    return found;
}

// "/a/b.jpg" gives "/a" and "/b.jpg" gives "/". A path with no slash also gives "/", so a caller
// that must tell the two apart has to look for the slash itself.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The folders that hold pictures, with their pictures.
QList<QPair<SimBoxFiles::Entry, QList<SimBoxFiles::Entry>>> albums(const SimBoxFiles &files)
{
    // The map keeps the albums sorted by path, so an offset means the same album from one page to
    // the next while the tree is unchanged. A picture counts only for the folder it lies in
    // directly: "/a/b/x" belongs to "/a/b" and not to "/a".
    QMap<QString, QList<SimBoxFiles::Entry>> byFolder;
    for (const SimBoxFiles::Entry &picture : filesOfType(files, QStringLiteral("/"), 3))
        byFolder[parentOf(picture.path)].append(picture);
    QList<QPair<SimBoxFiles::Entry, QList<SimBoxFiles::Entry>>> result;
    for (auto it = byFolder.constBegin(); it != byFolder.constEnd(); ++it) {
        // When the tree has no entry for the folder, the album still appears with default values,
        // and its path is then set from the key.
        SimBoxFiles::Entry folder = files.entry(it.key()).value_or(SimBoxFiles::Entry{});
        folder.path = it.key();
        result.append({folder, it.value()});
    }
    return result;
}

// Turns the outcome of a change to the tree into an answer. The switch has no default, so the
// compiler can point out a new result that is not handled; Failed leaves the switch for the
// general answer at the end.
HttpResponse answerFor(SimBoxFiles::Result result)
{
    switch (result) {
    case SimBoxFiles::Result::Ok: return ok();
    case SimBoxFiles::Result::BadPath: return bad("path");
    case SimBoxFiles::Result::NotFound: return SimBox::errorAnswer(SimBoxFileRest::kErrorNotFound, QStringLiteral("not found"));
    case SimBoxFiles::Result::Exists: return SimBox::errorAnswer(SimBoxFileRest::kErrorExists, QStringLiteral("exists"));
    case SimBoxFiles::Result::Full:
        return SimBox::errorAnswer(SimBoxFiles::kErrorRecycleFull, SimBoxFiles::recycleFullWords());
    case SimBoxFiles::Result::Failed: break;
    }
    return SimBox::errorAnswer(SimBoxFileRest::kErrorFailed, QStringLiteral("failed"));
}

} // namespace

// Copies the set under the lock and sorts the copy, since a QSet has no fixed order. The caller
// gets a list of its own and holds no lock.
QStringList SimBoxFileRest::hiddenAlbums() const
{
    QMutexLocker locker(&m_shared->mutex);
    QStringList list(m_shared->hidden.begin(), m_shared->hidden.end());
    list.sort();
    return list;
}

// The handlers capture the shared state and not the object itself, so the object may be destroyed
// while its routes remain registered.
SimBoxFileRest::SimBoxFileRest(SimBox &box)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->box = &box;
    const std::shared_ptr<Shared> s = m_shared;
    // Asks the box for its files at each use, so no handler keeps a reference to them from one
    // request to the next.
    const auto files = [s]() -> SimBoxFiles & { return s->box->state()->files(); };
    // Routes need the source token unless another access is named; only the download addresses
    // below name one.
    const auto route = [&box](const char *operation, SimBox::RestHandler handler,
                              SimBox::Access access = SimBox::Access::SourceToken) {
        box.restRoute(QLatin1String(operation), std::move(handler), access);
    };

    // The only listing here that hands sort_type on to the files; the others just require it to be
    // an integer. A folder that cannot be listed is an error, unlike one that is empty.
    route("/v1/basic/file/get_list", [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "path") || !areIntegers(body, {"offset", "len", "sort_type"}))
            return bad("body");
        const auto entries = files().list(text(body, "path"), static_cast<qint32>(integer(body, "sort_type")));
        if (!entries)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("no such folder"));
        return ok(pageOf(*entries, integer(body, "offset"), integer(body, "len")));
    });
    // Date, suffix list and duration must be present but do not narrow the answer; only the type
    // does. The size filter must read "-1", as a number or as text, so a missing one is refused
    // too.
    route("/v1/basic/file/get_condition_list", [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!areIntegers(body, {"type", "duration", "sort_type", "offset", "len"}) || !body.contains(QStringLiteral("date"))
            || !body.contains(QStringLiteral("suffix_list")) || text(body, "size_filter") != QLatin1String("-1"))
            return bad("body");
        return ok(pageOf(filesOfType(files(), QStringLiteral("/"), integer(body, "type")), integer(body, "offset"),
                         integer(body, "len")));
    });
    // Shared by the plain route and the signed one, so both give the same page for the same body.
    const auto typeList = [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "path") || !areIntegers(body, {"type", "sort_type", "offset", "len"}))
            return bad("body");
        return ok(pageOf(filesOfType(files(), text(body, "path"), integer(body, "type")), integer(body, "offset"),
                         integer(body, "len")));
    };
    route("/v1/basic/file/get_type_list", typeList);
    route("/v1/basic/file/get_type_list_pro", [typeList](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        return typeList(request);
    });
    // Serves both album routes. With pro set, the body must also carry album_flag and each row
    // tells whether the album is hidden; hidden albums are marked, not left out. Here offset and
    // len count albums, while child_count limits the covers within one.
    const auto albumList = [s, files](const Request &request, bool pro) {
        const QVariantMap &body = request.body;
        if (!areIntegers(body, {"sort_type", "child_count", "offset", "len"}) || (pro && !isInteger(body, "album_flag")))
            return bad("body");
        const auto all = albums(files());
        QVariantList rows;
        const qint64 offset = std::max<qint64>(0, integer(body, "offset"));
        for (qint64 i = offset; i < all.size() && rows.size() < integer(body, "len"); ++i) {
            const auto &[folder, pictures] = all[i];
            QVariantMap row;
            // The root has no name of its own, so its row goes without one and is known by its
            // path.
            if (folder.path != QLatin1String("/"))
                row.insert(QStringLiteral("name"), folder.name);
            row.insert(QStringLiteral("path"), folder.path);
            row.insert(QStringLiteral("mtime"), folder.mtime);
            row.insert(QStringLiteral("total"), pictures.size());
            row.insert(QStringLiteral("is_favorites"), 0);
            QVariantList covers;
            // An album of 7 pictures with child_count 3 reports a total of 7 and lists 3 covers;
            // child_count 0 gives an empty cover list.
            for (qsizetype c = 0; c < pictures.size() && c < integer(body, "child_count"); ++c)
                covers.append(QVariantMap{{QStringLiteral("path"), pictures[c].path}});
            row.insert(QStringLiteral("cover_file_list"), covers);
            if (pro) {
                // Locked for this one lookup only, so a hide request handled meanwhile may show in
                // later rows of the same answer.
                QMutexLocker locker(&s->mutex);
                row.insert(QStringLiteral("is_hide"), s->hidden.contains(folder.path));
            }
            rows.append(row);
        }
        return ok(QVariantMap{{QStringLiteral("count"), rows.size()},
                              {QStringLiteral("total"), all.size()},
                              {QStringLiteral("album_list"), rows}});
    };
    route("/v1/basic/file/get_album_list", [albumList](const Request &request) { return albumList(request, false); });
    route("/v1/basic/file/get_album_list_pro", [albumList](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        return albumList(request, true);
    });
    // One flag applies to every path in the list, and it must be a real boolean: 0, 1 or "true" is
    // refused.
    route("/v1/basic/file/hide_album_list", [s](const Request &request) {
        if (auto refusal = signatureRefusal(request))
            return *refusal;
        const QVariant list = request.body.value(QStringLiteral("path_list"));
        if (list.typeId() != QMetaType::QVariantList || request.body.value(QStringLiteral("is_hide")).typeId() != QMetaType::Bool)
            return bad("body");
        const bool hide = request.body.value(QStringLiteral("is_hide")).toBool();
        // Held through the whole loop, so hiddenAlbums() cannot copy the set while the loop is
        // changing it.
        QMutexLocker locker(&s->mutex);
        for (const QVariant &path : list.toList()) {
            if (path.typeId() != QMetaType::QString)
                return bad("path_list");
            // Hiding a path that is already hidden, or showing one that is not, changes nothing,
            // so a request may be repeated.
            if (hide)
                s->hidden.insert(path.toString());
            else
                s->hidden.remove(path.toString());
        }
        return ok();
    });
    // Places every picture at the start corner of the requested area. The end corner is checked to
    // be numeric but filters nothing out. The spelling "longtitude" is part of the keys read and
    // written here, so it must stay.
    route("/v1/basic/file/get_gps_list", [files](const Request &request) {
        const QVariantMap &body = request.body;
        for (const char *key : {"start_latitude", "start_longtitude", "end_latitude", "end_longtitude"}) {
            if (!isNumber(body, key))
                return bad(key);
        }
        if (!areIntegers(body, {"offset", "len"}))
            return bad("body");
        // The page is cut first and the location added after, so only the rows that are sent get
        // one.
        QVariantMap data = pageOf(filesOfType(files(), QStringLiteral("/"), 3), integer(body, "offset"), integer(body, "len"));
        QVariantList rows;
        // The rows come out of the variant map as copies, so the changed list has to be put back
        // in place of the old one below.
        for (const QVariant &row : data.value(QStringLiteral("file_list")).toList()) {
            QVariantMap located = row.toMap();
            located.insert(QStringLiteral("latitude"), body.value(QStringLiteral("start_latitude")));
            located.insert(QStringLiteral("longtitude"), body.value(QStringLiteral("start_longtitude")));
            located.insert(QStringLiteral("location"), QStringLiteral("simulated"));
            rows.append(located);
        }
        data.insert(QStringLiteral("file_list"), rows);
        data.remove(QStringLiteral("total_count"));
        return ok(data);
    });
    // Matches the entry's own name and not its path, without regard to case. Folders are found as
    // well as files, and the key is returned for the client to highlight.
    route("/v1/basic/file/search", [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "path") || !isText(body, "search_key") || !areIntegers(body, {"search_type", "offset", "len"}))
            return bad("body");
        const QString key = text(body, "search_key");
        QList<SimBoxFiles::Entry> found;
        for (const SimBoxFiles::Entry &entry : files().walk(text(body, "path"))) {
            if (entry.name.contains(key, Qt::CaseInsensitive))
                found.append(entry);
        }
        QVariantMap data = pageOf(found, integer(body, "offset"), integer(body, "len"));
        data.insert(QStringLiteral("high_light_character"), key);
        return ok(data);
    });
    // Serves two routes. A folder is answered with totals over what the walk finds inside it, a
    // file with its type and, for a picture on request, its dimensions.
    const auto attributes = [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "path") || !isInteger(body, "advanced"))
            return bad("body");
        const auto entry = files().entry(text(body, "path"));
        if (!entry)
            return SimBox::errorAnswer(kErrorNotFound, QStringLiteral("not found"));
        QVariantMap data;
        data.insert(QStringLiteral("size"), entry->size);
        data.insert(QStringLiteral("mtime"), entry->mtime);
        data.insert(QStringLiteral("is_dir"), entry->isDir);
        data.insert(QStringLiteral("tag_list"), QVariantList());
        if (entry->isDir) {
            // Folders add to their own count and nothing to the size: one subfolder and two files
            // of 10 and 20 bytes give 1, 2 and 30.
            qint64 folders = 0, count = 0;
            quint64 total = 0;
            for (const SimBoxFiles::Entry &inner : files().walk(entry->path)) {
                inner.isDir ? ++folders : ++count;
                total += inner.isDir ? 0 : inner.size;
            }
            data.insert(QStringLiteral("folder_info"), QVariantMap{{QStringLiteral("total_folder_count"), folders},
                                                                   {QStringLiteral("total_file_count"), count},
                                                                   {QStringLiteral("total_size"), total}});
            // Leaves before the type is worked out, so a folder's answer has no file_type.
            return ok(data);
        }
        const qint32 type = SimBoxFiles::typeOfName(entry->name);
        data.insert(QStringLiteral("file_type"), type == 4 ? 4 : type);
        if (integer(body, "advanced") != 0 && type == 3) {
            // Stays invalid, -1 by -1, when the file has no local path, does not open or its size
            // cannot be read; those numbers then go out as width and height.
            QSize size;
            if (const auto local = files().localPath(entry->path)) {
                QFile file(*local);
                if (file.open(QIODevice::ReadOnly))
                    size = SimThumbnailMaker::pictureSize(file.read(256 * 1024)).value_or(QSize());
            }
            // Only the dimensions come from the picture itself: the photo time is the file's
            // modification time, and the vendor, position and location are fixed values.
            data.insert(QStringLiteral("advanced_attr"),
                        QVariantMap{{QStringLiteral("image_info"),
                                     QVariantMap{{QStringLiteral("width"), size.width()},
                                                 {QStringLiteral("height"), size.height()},
                                                 {QStringLiteral("photo_time"), entry->mtime},
                                                 {QStringLiteral("vendor_name"), QStringLiteral("SimCam")},
                                                 {QStringLiteral("GPS_latitude"), 0.0},
                                                 {QStringLiteral("GPS_longtitude"), 0.0},
                                                 {QStringLiteral("location_str"), QStringLiteral("")}}}});
        }
        return ok(data);
    };
    route("/v1/basic/file/get_file_attr", attributes);
    route("/v1/basic/file/get_attr", attributes);
    route("/v1/basic/file/get_date_list", [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!areIntegers(body, {"offset", "len"}))
            return bad("body");
        // Holds each year and month once, in the order the pictures are met: pictures from
        // January, March and January again give two rows. The paging below therefore counts
        // months, and so does total_count.
        QList<QPair<int, int>> months;
        for (const SimBoxFiles::Entry &picture : filesOfType(files(), QStringLiteral("/"), 3)) {
            // Taken in UTC, so a picture near midnight at a month's end falls in the same month
            // whatever the time zone of the machine.
            const QDate date = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(picture.mtime), Qt::UTC).date();
            if (!months.contains({date.year(), date.month()}))
                months.append({date.year(), date.month()});
        }
        QVariantList rows;
        for (qint64 i = std::max<qint64>(0, integer(body, "offset")); i < months.size() && rows.size() < integer(body, "len"); ++i)
            rows.append(QVariantMap{{QStringLiteral("year"), months[i].first}, {QStringLiteral("month"), months[i].second}});
        return ok(QVariantMap{{QStringLiteral("year_list"), rows}, {QStringLiteral("total_count"), months.size()}});
    });
    // A path that is not there is a normal answer of false; only a body without a proper path is
    // an error.
    route("/v1/basic/file/is_exist", [files](const Request &request) {
        if (!isText(request.body, "path"))
            return bad("path");
        return ok(QVariantMap{{QStringLiteral("is_exist"), files().entry(text(request.body, "path")).has_value()}});
    });
    route("/v1/basic/file/mkdir", [files](const Request &request) {
        if (!isText(request.body, "path"))
            return bad("path");
        return answerFor(files().createFolder(text(request.body, "path")));
    });
    // The client sends two full paths, but the tree's rename takes the source and a bare name.
    // From "/a/x" to "/a/y" passes on "y", while "/b/y" as the target is refused.
    route("/v1/basic/file/rename", [files](const Request &request) {
        const QVariantMap &body = request.body;
        if (!isText(body, "src_path") || !isText(body, "des_path"))
            return bad("body");
        const QString source = text(body, "src_path");
        const QString target = text(body, "des_path");
        // A rename stays in its folder: the target differs from the source in its name only.
        const QString sourceParent = source.contains(u'/') ? parentOf(source) : QString();
        // A name without a slash gets an empty parent and not "/", so "x" and "/x" do not count as
        // being in the same folder.
        const QString targetParent = target.contains(u'/') ? parentOf(target) : QString();
        if (sourceParent != targetParent)
            return bad("des_path");
        // For a target without a slash, lastIndexOf gives -1 and the cut starts at 0, which keeps
        // the whole name.
        return answerFor(files().rename(source, target.mid(target.lastIndexOf(u'/') + 1)));
    });
    route(
        "/v1/file/downloadUrls",
        [s, files](const Request &request) {
            // One element that is not a string refuses the whole request, while a path that does
            // not exist is merely left out of the map.
            const QVariant paths = request.body.value(QStringLiteral("paths"));
            if (paths.typeId() != QMetaType::QVariantList)
                return bad("paths");
            const QString base = s->box->http().baseUrl();
            QVariantMap pathMap;
            for (const QVariant &path : paths.toList()) {
                if (path.typeId() != QMetaType::QString)
                    return bad("paths");
                if (!files().entry(path.toString()))
                    continue; // no address for what is not there
                const QString address =
                    base + QStringLiteral("/file?path=") + path.toString() + QStringLiteral("&kid=") + s->box->sourceToken();
                // Keyed by the path as the client wrote it, so a path asked for twice has one
                // address in the answer.
                pathMap.insert(path.toString(), address);
            }
            return ok(QVariantMap{{QStringLiteral("pathMap"), pathMap}});
        },
        SimBox::Access::Open);
    route("/v1/device/users/user/files/file/get_bit_rate", [files](const Request &request) {
        if (!isText(request.body, "path"))
            return bad("path");
        const QString path = text(request.body, "path");
        const auto entry = files().entry(path);
        // A missing file and a file of another type both get an empty list and not an error; files
        // of type 1 all get the same two fixed rates.
        if (!entry || SimBoxFiles::typeOfName(entry->name) != 1)
            return ok(QVariantMap{{QStringLiteral("bit_rate_list"), QVariantList()}});
        return ok(QVariantMap{{QStringLiteral("bit_rate_list"), QVariantList{QStringLiteral("1080P"), QStringLiteral("720P")}}});
    });
}

} // namespace kv::sim
