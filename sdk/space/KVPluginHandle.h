#pragma once

#include "sdk/core/KVHttpHandle.h"
#include "sdk/space/KVPluginURL.h"

#include <QString>

#include <memory>

// The box's plug-ins through the cloud gateway: the list of the plug-ins this client knows,
// installing and opening one, and the Xunlei and Baidu link plug-ins. Every call is a JSON
// POST carrying the box's source token as "kid" ("" without one); completions run on the
// main queue. The list and the Baidu task list answer records (QList<KVPluginModelPtr>,
// QList<KVPluginTaskModelPtr>) on success and no data on failure; the other answers pass
// through unchanged.
class KVPluginHandle : public KVHttpHandle
{
public:
    static KVPluginHandle *pluginHandle();

    KVPluginURL *pluginURL() const { return m_pluginURL.get(); }

    // The plug-ins whose ids are one of this client's three, exactly and with case, in the
    // order of the answer. An answer without "plugin_list" gives no data with code 0.
    void getPluginListWithResponseBlock(KVResponseBlock responseBlock);
    // A missing id is sent as "".
    void installPluginWithPluginID(const QString &pluginId, KVResponseBlock responseBlock);
    void openPluginWithPluginID(const QString &pluginId, KVResponseBlock responseBlock);
    void getXunleiStatusWithResponseBlock(KVResponseBlock responseBlock);
    void getXunleiBindWithResponseBlock(KVResponseBlock responseBlock);
    void getXunleiControlWithResponseBlock(KVResponseBlock responseBlock);
    void getBaiduBindWithResponseBlock(KVResponseBlock responseBlock);
    void getBaiduTaskListWithResponseBlock(KVResponseBlock responseBlock);

    // ---- The answer mappings, public so they can be tested alone.
    static KVResponseInfoPtr parsePluginList(const KVResponseInfoPtr &response);
    static KVResponseInfoPtr parseBaiduTaskList(const KVResponseInfoPtr &response);

private:
    KVPluginHandle();

    using Parser = KVResponseInfoPtr (*)(const KVResponseInfoPtr &);
    void send(const QUrl &url, QVariantMap body, KVResponseBlock responseBlock, Parser parser = nullptr);

    std::unique_ptr<KVPluginURL> m_pluginURL;
};
