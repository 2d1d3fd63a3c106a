#pragma once

#include "sim/cloud/SimCloud.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace kv::sim {

// The box's plug-in gateway and HDMI output, reached through the cloud gateway
// ("/gateway/api/…?accessToken=…&deviceId=…"): the plug-in list, install and open, the
// Xunlei plug-in (status, binding, control; the last two want "justOne=1" in the query),
// the Baidu link plug-in (binding check, task list), and the nine HDMI calls, which are
// recorded with their bodies. Each call wants a valid access token, the box's device id and
// the box's source token as "kid" in a JSON object body; answers are the box's
// ("error_code", "data").
class SimCloudPlugins
{
public:
    SimCloudPlugins(SimCloud &cloud, std::function<QString()> deviceId, std::function<QString()> sourceToken);

    // The rows the plug-in list answers, in order. At first: ten plug-ins, among them the
    // three the client offers and one of those again with its id in upper case.
    void setPlugins(const QVariantList &rows);
    QVariantList plugins() const;
    // The ids installed and opened so far.
    QStringList installed() const;
    QStringList opened() const;
    // The rows of the Baidu link task list.
    void setBaiduTasks(const QVariantList &rows);

    // One HDMI call as the box received it: the operation ("image", "video", …) and the
    // body's own members ("kid" and "ssig" left out).
    struct HdmiCall
    {
        QString operation;
        QVariantMap body;
    };
    QList<HdmiCall> hdmiCalls() const;

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorSourceToken = 10401;
    static constexpr int kErrorNoSuchPlugin = 10405;

    // The three plug-ins the client offers, as the box names them.
    static const QStringList &offeredPluginIds();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
