#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QUrl>

// Addresses of the box's plug-in gateway: the cloud base, the path, then the gateway's
// query (the access token and device id when the box is reached through the gateway,
// otherwise nothing). The binding and control addresses also ask for "justOne=1", joined
// with "&" after the gateway's query and with "?" when there is none.
class KVPluginURL : public KVHttpURL
{
public:
    KVPluginURL() = default;

    QUrl getPluginList() const;
    QUrl installPlugin() const;
    QUrl openPlugin() const;
    QUrl xunleiStatus() const;
    QUrl xunleiBind() const;
    QUrl xunleiControl() const;
    QUrl baiduCheckBind() const;
    QUrl baiduTaskList() const;

private:
    QUrl address(const QString &path, bool justOne = false) const;
};
