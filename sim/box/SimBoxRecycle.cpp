/*
 * Registers the REST calls that list the box's recycle bin page by page and read or set its
 * survive time. The bin and the time live in the box's files state, and nothing is kept here, so
 * the handlers share just a pointer to the box, which must outlive them. Members are checked
 * before the state is touched, so a refused call changes nothing.
 */
#include "sim/box/SimBoxRecycle.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxRequests.h"

namespace kv::sim {

using namespace boxrequest;

namespace {

HttpResponse bad(const char *what)
{
    return SimBox::errorAnswer(SimBoxRecycle::kErrorParameter, QStringLiteral("invalid ") + QLatin1String(what));
}

QVariantMap recycleRow(const SimBoxFiles::RecycleEntry &entry)
{
    // "is_dir" goes out as the number 1 or 0 here, while the rows of the recent list carry a bool.
    return {{QStringLiteral("name"), entry.name},          {QStringLiteral("path"), entry.path},
            {QStringLiteral("original_path"), entry.originalPath}, {QStringLiteral("size"), entry.size},
            {QStringLiteral("mtime"), entry.mtime},        {QStringLiteral("dtime"), entry.dtime},
            {QStringLiteral("is_dir"), entry.isDir ? 1 : 0}};
}

} // namespace

void SimBoxRecycle::addRoutes(SimBox &box)
{
    SimBox *b = &box;
    box.restRoute(QStringLiteral("/v1/basic/file/get_recycle_file_list"), [b](const SimBox::RestRequest &request) {
        const QVariantMap &body = request.body;
        if (!isInteger(body, "offset") || !isInteger(body, "len") || !isInteger(body, "sort_type"))
            return bad("body");
        const qint64 offset = body.value(QStringLiteral("offset")).toLongLong();
        const qint64 len = body.value(QStringLiteral("len")).toLongLong();
        // A negative offset would index before the start of the list below; a "len" of 0 is
        // allowed and gives an empty page.
        if (offset < 0 || len < 0)
            return bad("range");
        const QList<SimBoxFiles::RecycleEntry> entries = b->state()->files().recycleEntries();
        QVariantList rows;
        // Counting rows avoids adding offset and len, a sum that could overflow. With 6 entries,
        // offset 3 and len 5, entries 3 to 5 are taken, so "count" is 3 and "total_count" 6; an
        // offset past the end gives no rows but still succeeds.
        for (qint64 i = offset; i < entries.size() && rows.size() < len; ++i)
            rows.append(recycleRow(entries[i]));
        // How many more items the bin takes: a deletion it has no room for is refused whole,
        // and whoever asked for one can tell why nothing went.
        return ok(QVariantMap{{QStringLiteral("count"), rows.size()},
                              {QStringLiteral("total_count"), entries.size()},
                              {QStringLiteral("room"), b->state()->files().recycleRoom()},
                              {QStringLiteral("file_list"), rows}});
    });
    box.restRoute(QStringLiteral("/v1/basic/file/get_recycle_survive_time"), [b](const SimBox::RestRequest &) {
        return ok(QVariantMap{{QStringLiteral("survive_time"), b->state()->files().surviveTime()}});
    });
    box.restRoute(QStringLiteral("/v1/basic/file/set_recycle_survive_time"), [b](const SimBox::RestRequest &request) {
        // The integer test comes first because toLongLong() turns an unreadable value into 0,
        // which the range test would accept as a survive time.
        if (!isInteger(request.body, "survive_time") || request.body.value(QStringLiteral("survive_time")).toLongLong() < 0)
            return bad("survive_time");
        b->state()->files().setSurviveTime(request.body.value(QStringLiteral("survive_time")).toLongLong());
        return ok();
    });
}

} // namespace kv::sim
