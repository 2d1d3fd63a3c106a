/*
 * Answers the box's REST calls that make, list and cancel share links. A handler first checks the
 * JSON body member by member, then works on the links in SimBoxFiles, reached through the shared
 * state, and wraps the outcome with ok() or an error code. Nothing is kept here between calls.
 * Wrong or missing members answer 10400, a file or link that does not exist 10405.
 */
#include "sim/box/SimBoxShares.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxRequests.h"

#include <QJsonDocument>

namespace kv::sim {

namespace {

using Request = SimBox::RestRequest;
using namespace boxrequest;

HttpResponse refuse(const QString &why)
{
    return SimBox::errorAnswer(kShareErrorParameter, why);
}

// A whole JSON number of the body, or nothing.
std::optional<qint64> integer(const QVariantMap &body, const char *key)
{
    // A value of 3 or 3.0 gives 3; 3.5, "3", true and a missing member give nothing, so callers
    // need one test for both absent and mistyped.
    if (!isInteger(body, key))
        return std::nullopt;
    return body.value(QLatin1String(key)).toLongLong();
}

// What a list row and a create answer both say of a link.
QVariantMap linkFields(const SimBoxFiles::ShareLink &link)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("url"), link.shareUrl);
    fields.insert(QStringLiteral("password"), link.sharePw);
    fields.insert(QStringLiteral("expire"), link.shareExpect);
    fields.insert(QStringLiteral("create_time"), link.shareCreateTime);
    fields.insert(QStringLiteral("have_pwd"), link.shareHasPw);
    fields.insert(QStringLiteral("name"), link.shareName);
    return fields;
}

// The pro listing adds type and share_key; a plain row leaves them out rather than sending them
// empty.
QVariantMap row(const SimBoxFiles::ShareLink &link, bool pro)
{
    QVariantMap row = linkFields(link);
    row.insert(QStringLiteral("shareId"), link.shareId);
    row.insert(QStringLiteral("status"), link.shareStatus);
    row.insert(QStringLiteral("file_count"), link.paths.size());
    if (pro) {
        row.insert(QStringLiteral("type"), link.type);
        row.insert(QStringLiteral("share_key"), link.shareKey);
    }
    return row;
}

HttpResponse list(const std::shared_ptr<SimBoxState> &state, const Request &request, bool pro)
{
    const auto offset = integer(request.body, "offset");
    const auto len = integer(request.body, "len");
    if (!offset || !len || *offset < 0 || *len < 0)
        return refuse(QStringLiteral("offset or len missing"));
    const QList<SimBoxFiles::ShareLink> links = state->files().shareLinks();
    QVariantList rows;
    // Both bounds are tested before each row, so an offset past the end or a len of 0 gives an
    // empty share_list, not an error. With 4 links, offset 2 and len 3 give the rows at 2 and 3.
    for (qsizetype i = *offset; i < links.size() && rows.size() < *len; ++i)
        rows.append(row(links[i], pro));
    return ok(QVariantMap{{QStringLiteral("share_list"), rows}});
}

} // namespace

void addShareRoutes(SimBox &box)
{
    const std::shared_ptr<SimBoxState> state = box.state();

    box.restRoute(QStringLiteral("/v1/basic/file/create_share"), [state](const Request &request) {
        const QVariantMap &body = request.body;
        const auto hasPwd = integer(body, "have_pwd");
        const auto expire = integer(body, "expire");
        const auto type = integer(body, "type");
        const QVariant fileList = body.value(QStringLiteral("file_list"));
        // A negative expire is refused because the value is cast to an unsigned number below,
        // where -1 would become 18446744073709551615.
        if (!isText(body, "share_name") || !hasPwd || !expire || !type || *expire < 0
            || fileList.typeId() != QMetaType::QVariantList)
            return refuse(QStringLiteral("share_name, file_list, have_pwd, expire or type missing"));
        // Counted before the loop, so an overlong list costs no lookup in the file store; 1000
        // paths pass, 1001 do not.
        if (fileList.toList().size() > kMostShareFiles)
            return refuse(QStringLiteral("file_list names more than %1 paths").arg(kMostShareFiles));
        QStringList paths;
        for (const QVariant &path : fileList.toList()) {
            // localPath() decides whether the text is a path of the box at all (else 10400),
            // entry() whether something is there (else 10405). The whole list is checked before
            // addShareLink() runs, so one bad path means no link is made.
            if (path.typeId() != QMetaType::QString || !state->files().localPath(path.toString()))
                return refuse(QStringLiteral("a path of file_list is not a box path"));
            if (!state->files().entry(path.toString()))
                return SimBox::errorAnswer(kShareErrorNoSuchFile, QStringLiteral("no such file"));
            paths.append(path.toString());
        }
        if (paths.isEmpty())
            return refuse(QStringLiteral("file_list is empty"));
        const auto link = state->files().addShareLink(paths, body.value(QStringLiteral("share_name")).toString(), 0,
                                                      *hasPwd != 0, static_cast<quint64>(*expire),
                                                      static_cast<qint32>(*type));
        if (!link)
            return SimBox::errorAnswer(SimBoxFiles::kErrorShareLinksFull, SimBoxFiles::shareLinksFullWords());
        QVariantMap data = linkFields(*link);
        data.insert(QStringLiteral("share_file_count"), link->paths.size());
        return ok(data);
    });
    box.restRoute(QStringLiteral("/v1/basic/file/get_share"),
                  [state](const Request &request) { return list(state, request, false); });
    box.restRoute(QStringLiteral("/v1/basic/file/get_share_pro"),
                  [state](const Request &request) { return list(state, request, true); });
    box.restRoute(QStringLiteral("/v1/basic/file/cancel_share"), [state](const Request &request) {
        if (!isText(request.body, "url"))
            return refuse(QStringLiteral("url missing"));
        if (!state->files().removeShareLinkByUrl(request.body.value(QStringLiteral("url")).toString()))
            return SimBox::errorAnswer(kShareErrorNoSuchFile, QStringLiteral("no such share"));
        return ok(QVariantMap());
    });
}

} // namespace kv::sim
