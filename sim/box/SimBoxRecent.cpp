/*
 * Answers four REST calls over the activity log that the box's files state keeps. The constructor
 * registers one lambda for each path; those that take members check them first and only then read
 * or change the log. Both reading calls work from the same filtered view of the log, so a hidden
 * record is neither listed, counted nor opened by its id. The lambdas hold a plain pointer to the
 * box and nothing of the SimBoxRecent object, so it is the box that must outlive the routes.
 */
#include "sim/box/SimBoxRecent.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxRequests.h"
#include "sim/box/SimBoxState.h"

#include <algorithm>

namespace kv::sim {

using namespace boxrequest;

namespace {

using Files = SimBoxFiles;

QVariantMap fileRow(const Files::Entry &entry)
{
    QVariantMap row{{QStringLiteral("name"), entry.name},   {QStringLiteral("path"), entry.path},
                    {QStringLiteral("size"), entry.size},   {QStringLiteral("mtime"), entry.mtime},
                    {QStringLiteral("is_dir"), entry.isDir}};
    // The type comes from the name alone, so the directory test must come first: a directory named
    // like a type 3 file gets no "lp_value".
    if (!entry.isDir && Files::typeOfName(entry.name) == 3)
        row.insert(QStringLiteral("lp_value"), 0);
    return row;
}

QList<Files::RecentRecord> visibleRecords(const SimBox &box)
{
    // Filtering works on a list of its own, so hidden records stay in the log itself; the rest
    // keep their order.
    QList<Files::RecentRecord> records = box.state()->files().recentRecords();
    records.removeIf([](const Files::RecentRecord &record) { return record.hidden; });
    return records;
}

HttpResponse bad(const char *what)
{
    return SimBox::errorAnswer(SimBoxRecent::kErrorParameter, QStringLiteral("invalid ") + QLatin1String(what));
}

} // namespace

SimBoxRecent::SimBoxRecent(SimBox &box)
{
    SimBox *owner = &box;
    box.restRoute(QStringLiteral("/v1/basic/file/get_recent_list"), [owner](const SimBox::RestRequest &request) {
        const QVariantMap &body = request.body;
        if (!isInteger(body, "offset") || !isInteger(body, "len") || !isInteger(body, "aggregation_count"))
            return bad("offset, len or aggregation_count");
        const QList<Files::RecentRecord> records = visibleRecords(*owner);
        // Zero or less is accepted and leaves "aggregation_list" empty, while the counts still
        // cover the whole record.
        const qint64 shown = body.value(QStringLiteral("aggregation_count")).toLongLong();
        QVariantList rows;
        for (const Files::RecentRecord &record : pageOf(records, body.value(QStringLiteral("offset")).toLongLong(),
                                                        body.value(QStringLiteral("len")).toLongLong())) {
            // The log keeps a user id, not a name, so the nickname is looked up for each answer
            // and is empty once no account has that id.
            const auto account = owner->state()->accountById(record.userId);
            QVariantMap row{{QStringLiteral("record_id"), record.logId},
                            {QStringLiteral("cmd"), record.recordType},
                            {QStringLiteral("nick_name"), account ? account->nickname : QString()},
                            {QStringLiteral("record_time"), record.time},
                            {QStringLiteral("is_aggregation"), record.files.size() > 1 ? 1 : 0}};
            if (record.files.size() > 1) {
                QVariantList entries;
                qint32 pictures = 0;
                qint32 videos = 0;
                // The loop runs on after the list is full, because the counts cover every file.
                // With aggregation_count 2 and a record of three type 3 files, one type 1 file and
                // a directory, the list has 2 rows, file_count is 5, picture_count 3 and
                // video_count 1.
                for (const Files::Entry &entry : record.files) {
                    const qint32 type = entry.isDir ? 0 : Files::typeOfName(entry.name);
                    pictures += type == 3 ? 1 : 0;
                    videos += type == 1 ? 1 : 0;
                    if (entries.size() < shown)
                        entries.append(fileRow(entry));
                }
                row.insert(QStringLiteral("aggregation_list"), entries);
                row.insert(QStringLiteral("file_count"), record.files.size());
                row.insert(QStringLiteral("picture_count"), pictures);
                row.insert(QStringLiteral("video_count"), videos);
            } else if (!record.files.isEmpty()) {
                // A single file's members are merged into the record's own row, not nested; a
                // record without files keeps just the five common members.
                row.insert(fileRow(record.files.first()));
            }
            rows.append(row);
        }
        // "total_count" is the number of visible records before paging, so a caller can tell
        // whether more pages follow.
        return ok(QVariantMap{{QStringLiteral("total_count"), records.size()}, {QStringLiteral("record_list"), rows}});
    });
    box.restRoute(QStringLiteral("/v1/basic/file/get_aggregation_list"), [owner](const SimBox::RestRequest &request) {
        const QVariantMap &body = request.body;
        if (!isInteger(body, "record_id") || !isInteger(body, "offset") || !isInteger(body, "len"))
            return bad("record_id, offset or len");
        const qint64 id = body.value(QStringLiteral("record_id")).toLongLong();
        // The search goes through visible records, so the id of a hidden one ends in
        // kErrorNoSuchRecord like an unknown id.
        for (const Files::RecentRecord &record : visibleRecords(*owner)) {
            if (record.logId != id)
                continue;
            QVariantList files;
            for (const Files::Entry &entry : pageOf(record.files, body.value(QStringLiteral("offset")).toLongLong(),
                                                    body.value(QStringLiteral("len")).toLongLong()))
                files.append(fileRow(entry));
            return ok(QVariantMap{{QStringLiteral("file_list"), files}});
        }
        return SimBox::errorAnswer(kErrorNoSuchRecord, QStringLiteral("no such record"));
    });
    box.restRoute(QStringLiteral("/v1/basic/file/hide_recent_record"), [owner](const SimBox::RestRequest &request) {
        const QVariantMap &body = request.body;
        // The box takes the record's id and nothing else of it.
        for (const QString &key : body.keys()) {
            // One unexpected member refuses the whole call before anything is hidden, even beside
            // a valid "record_id"; "kid" and "ssig" are let through but not read here.
            if (key != QLatin1String("record_id") && key != QLatin1String("kid") && key != QLatin1String("ssig"))
                return bad("member");
        }
        if (!isInteger(body, "record_id"))
            return bad("record_id");
        if (!owner->state()->files().hideRecentRecordById(body.value(QStringLiteral("record_id")).toLongLong()))
            return SimBox::errorAnswer(kErrorNoSuchRecord, QStringLiteral("no such record"));
        return ok();
    });
    box.restRoute(QStringLiteral("/v1/basic/file/clear_recent_record"), [owner](const SimBox::RestRequest &) {
        owner->state()->files().clearRecentRecords();
        return ok();
    });
}

} // namespace kv::sim
