/*
 * Builds the full address of each plug-in call by putting the cloud base, a fixed gateway path and
 * the gateway's query together in one shared helper.
 */
#include "sdk/space/KVPluginURL.h"

QUrl KVPluginURL::address(const QString &path, bool justOne) const
{
    // The query is read once and used both for the text and for the test below. That test looks at
    // the query alone, so a path passed in must not hold a "?" of its own.
    const QString query = pathQueryString();
    QString text = proServersDomen() + path + query;
    if (justOne)
        text += (query.contains(u'?') ? u'&' : u'?') + QStringLiteral("justOne=1");
    return QUrl(text);
}

QUrl KVPluginURL::getPluginList() const { return address(QStringLiteral("/gateway/api/v1/basic/plugin/get_plugin_list")); }
QUrl KVPluginURL::installPlugin() const { return address(QStringLiteral("/gateway/api/v1/basic/plugin/install")); }
QUrl KVPluginURL::openPlugin() const { return address(QStringLiteral("/gateway/api/v1/basic/plugin/open")); }
QUrl KVPluginURL::xunleiStatus() const { return address(QStringLiteral("/gateway/api/v1/plugin/xunlei/get_status")); }
QUrl KVPluginURL::xunleiBind() const { return address(QStringLiteral("/gateway/api/v1/plugin/xunlei/bind"), true); }
QUrl KVPluginURL::xunleiControl() const
{
    return address(QStringLiteral("/gateway/api/v1/plugin/xunlei/control"), true);
}
QUrl KVPluginURL::baiduCheckBind() const
{
    return address(QStringLiteral("/gateway/api/plugins/baidulinker/v1/checkBind"));
}
QUrl KVPluginURL::baiduTaskList() const
{
    return address(QStringLiteral("/gateway/api/plugins/baidulinker/v1/appTaskList"));
}
