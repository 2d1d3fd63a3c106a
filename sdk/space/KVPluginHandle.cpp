/*
 * Sends the box's plug-in requests and turns two of the answers, the plug-in list and the Baidu
 * task list, into records. Each public call takes an address from the shared KVPluginURL and goes
 * through send, which adds the "kid" member and starts the request. When the answer arrives, an
 * optional parser rewrites it in place before the caller's block runs. Both parsers use rowsOf for
 * the conversion and malformed for a member of the wrong type.
 */
#include "sdk/space/KVPluginHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVPluginModel.h"
#include "sdk/core/KVPluginTaskModel.h"
#include "sdk/device/DeviceRestSupport.h"

#include <array>

using kv::devicerest::orEmpty;
using namespace kv::objc;

namespace {

// The plug-ins this client offers; every other plug-in the box lists stays out of sight.
// The ids are compared exactly, case included.
constexpr std::array<QStringView, 3> kKnownPlugins = {
    u"b58a10e8c3414d79ba77cdca4ad3a6a2",
    u"244E204B7F03517AB5AB68BF952D38E9",
    u"7DB228551936F49A61C6B965886AD840",
};

// The array's size is written out, so keep it in step with the ids: with two ids and a size of 3,
// the last entry would be an empty view and would match an empty plugin_id.
bool isKnownPlugin(const QString &pluginId)
{
    return std::find(kKnownPlugins.begin(), kKnownPlugins.end(), QStringView(pluginId)) != kKnownPlugins.end();
}

// A key the row lacks yields an invalid QVariant, so the field then holds whatever its converter
// makes of that. plugin_id has to be filled here because parsePluginList filters on the finished
// record, not on the row.
KVPluginModelPtr pluginRow(const QVariantMap &row)
{
    auto plugin = std::make_shared<KVPluginModel>();
    plugin->name = stringValue(row.value(QStringLiteral("name")));
    plugin->display_name = stringValue(row.value(QStringLiteral("display_name")));
    plugin->plugin_id = stringValue(row.value(QStringLiteral("plugin_id")));
    plugin->download_url = stringValue(row.value(QStringLiteral("download_url")));
    plugin->pc_homepage = stringValue(row.value(QStringLiteral("pc_homepage")));
    plugin->phone_homepage = stringValue(row.value(QStringLiteral("phone_homepage")));
    plugin->team = stringValue(row.value(QStringLiteral("team")));
    plugin->install_flag = longLongValue(row.value(QStringLiteral("install_flag")));
    plugin->master_only = longLongValue(row.value(QStringLiteral("master_only")));
    plugin->running_flag = longLongValue(row.value(QStringLiteral("running_flag")));
    plugin->upgrade_flag = longLongValue(row.value(QStringLiteral("upgrade_flag")));
    plugin->upgrade_ver = stringValue(row.value(QStringLiteral("upgrade_ver")));
    plugin->version = stringValue(row.value(QStringLiteral("version")));
    plugin->version_code = longLongValue(row.value(QStringLiteral("version_code")));
    return plugin;
}

KVPluginTaskModelPtr taskRow(const QVariantMap &row)
{
    auto task = std::make_shared<KVPluginTaskModel>();
    task->taskType = longLongValue(row.value(QStringLiteral("taskType")));
    task->taskId = stringValue(row.value(QStringLiteral("taskId")));
    task->name = stringValue(row.value(QStringLiteral("name")));
    task->path = stringValue(row.value(QStringLiteral("path")));
    // The flag is folded to exactly 1 or 0, unlike the install and running flags of a plug-in,
    // which keep their number.
    task->isDir = boolValue(row.value(QStringLiteral("isDir"))) ? 1 : 0;
    task->fileType = intValue(row.value(QStringLiteral("fileType")));
    task->status = intValue(row.value(QStringLiteral("status")));
    task->errMsg = stringValue(row.value(QStringLiteral("errMsg")));
    // Sizes are read as 64-bit values so that files above 4 GiB keep their length; speed below
    // uses the narrower unsigned int.
    task->size = unsignedLongLongValue(row.value(QStringLiteral("size")));
    task->completedSize = unsignedLongLongValue(row.value(QStringLiteral("completedSize")));
    task->speed = unsignedIntValue(row.value(QStringLiteral("speed")));
    task->completeDate = stringValue(row.value(QStringLiteral("completeDate")));
    task->icon = stringValue(row.value(QStringLiteral("icon")));
    return task;
}

// A list member that is present but no list: a failure without data, as a failed answer.
KVResponseInfoPtr malformed(const KVResponseInfoPtr &response)
{
    // The response is changed in place, so every holder of this pointer sees the failure. The
    // message is looked up from the same code; change the two together.
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    response->responseData = QVariant();
    return response;
}

// The object rows of a list member, through a converter; anything else in it is skipped.
template <typename Record, typename Convert>
QList<Record> rowsOf(const QVariant &rows, Convert convert)
{
    // toList() on an invalid variant gives an empty list, which lets parseBaiduTaskList pass a
    // missing member straight in. The order of the rows is kept.
    QList<Record> records;
    for (const QVariant &row : rows.toList()) {
        if (isDictionary(row))
            records.append(convert(row.toMap()));
    }
    return records;
}

} // namespace

KVPluginHandle::KVPluginHandle()
    : m_pluginURL(std::make_unique<KVPluginURL>())
{
}

KVPluginHandle *KVPluginHandle::pluginHandle()
{
    // A local static is initialised once, even when two threads arrive here together.
    static KVPluginHandle *instance = new KVPluginHandle; // lives for the whole process
    return instance;
}

void KVPluginHandle::send(const QUrl &url, QVariantMap body, KVResponseBlock responseBlock, Parser parser)
{
    // The body is a by-value copy, so adding the token leaves the caller's map alone. A "kid"
    // already in it would be replaced.
    body.insert(QStringLiteral("kid"), pluginURL()->srcToken());
    requestURL(url, 0, body, [responseBlock = std::move(responseBlock), parser](const KVResponseInfoPtr &response) {
        // The parsers dereference the response, so a null one skips them and reaches the block as
        // null. Without a block nothing is parsed at all.
        if (responseBlock)
            responseBlock(parser && response ? parser(response) : response);
    });
}

void KVPluginHandle::getPluginListWithResponseBlock(KVResponseBlock responseBlock)
{
    // One request asks for rows from offset 0 with a len of 100, and no further page follows. The
    // filter to the known ids works on what this page brought.
    send(pluginURL()->getPluginList(), {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}},
         std::move(responseBlock), &parsePluginList);
}

void KVPluginHandle::installPluginWithPluginID(const QString &pluginId, KVResponseBlock responseBlock)
{
    // The id is not checked against the known plug-ins, and without a parser the answer reaches
    // the block as it came.
    send(pluginURL()->installPlugin(), {{QStringLiteral("plugin_id"), orEmpty(pluginId)}}, std::move(responseBlock));
}

void KVPluginHandle::openPluginWithPluginID(const QString &pluginId, KVResponseBlock responseBlock)
{
    send(pluginURL()->openPlugin(), {{QStringLiteral("plugin_id"), orEmpty(pluginId)}}, std::move(responseBlock));
}

// The Xunlei and Baidu calls pass an empty body, so "kid" is the only member this class puts in.
// Of these answers only the Baidu task list is parsed.
void KVPluginHandle::getXunleiStatusWithResponseBlock(KVResponseBlock responseBlock)
{
    send(pluginURL()->xunleiStatus(), {}, std::move(responseBlock));
}

void KVPluginHandle::getXunleiBindWithResponseBlock(KVResponseBlock responseBlock)
{
    send(pluginURL()->xunleiBind(), {}, std::move(responseBlock));
}

void KVPluginHandle::getXunleiControlWithResponseBlock(KVResponseBlock responseBlock)
{
    send(pluginURL()->xunleiControl(), {}, std::move(responseBlock));
}

void KVPluginHandle::getBaiduBindWithResponseBlock(KVResponseBlock responseBlock)
{
    send(pluginURL()->baiduCheckBind(), {}, std::move(responseBlock));
}

void KVPluginHandle::getBaiduTaskListWithResponseBlock(KVResponseBlock responseBlock)
{
    send(pluginURL()->baiduTaskList(), {}, std::move(responseBlock), &parseBaiduTaskList);
}

// A failed answer keeps its code and message but loses its data. With code 0, a missing or null
// plugin_list leaves the data invalid, while a list without known plug-ins gives an empty QList,
// so callers must allow for both.
KVResponseInfoPtr KVPluginHandle::parsePluginList(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0) {
        response->responseData = QVariant();
        return response;
    }
    const QVariant rows = isDictionary(response->responseData)
        ? response->responseData.toMap().value(QStringLiteral("plugin_list"))
        : QVariant();
    // The first test catches a missing key, the second a null that is present.
    if (!rows.isValid() || isNull(rows)) {
        response->responseData = QVariant();
        return response;
    }
    if (!isArray(rows))
        return malformed(response);
    // Of five rows, one no object and two with known ids, four are converted and two are kept, in
    // the box's order.
    QList<KVPluginModelPtr> plugins;
    for (const KVPluginModelPtr &plugin : rowsOf<KVPluginModelPtr>(rows, pluginRow)) {
        if (isKnownPlugin(plugin->plugin_id))
            plugins.append(plugin);
    }
    response->responseData = QVariant::fromValue(plugins);
    return response;
}

// Unlike the plug-in list, a missing or null taskList is a success with an empty QList, so a
// caller can always read the list when the code is 0.
KVResponseInfoPtr KVPluginHandle::parseBaiduTaskList(const KVResponseInfoPtr &response)
{
    if (response->responseCode != 0) {
        response->responseData = QVariant();
        return response;
    }
    const QVariant rows = isDictionary(response->responseData)
        ? response->responseData.toMap().value(QStringLiteral("taskList"))
        : QVariant();
    // Only a member that is present, not null and not a list is refused; the absent cases fall
    // through to rowsOf.
    if (rows.isValid() && !isNull(rows) && !isArray(rows))
        return malformed(response);
    response->responseData = QVariant::fromValue(rowsOf<KVPluginTaskModelPtr>(rows, taskRow));
    return response;
}
