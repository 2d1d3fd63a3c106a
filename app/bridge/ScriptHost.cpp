#include "app/bridge/ScriptHost.h"

#include "sdk/core/KVHttpURL.h"

const QString ScriptHost::errorDomain = QStringLiteral("KVScriptErrorDomain");

namespace {

int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme == u"https" || scheme == u"wss")
        return url.port(443);
    if (scheme == u"http" || scheme == u"ws")
        return url.port(80);
    return url.port(-1);
}

} // namespace

bool ScriptHost::sameOrigin(const QUrl &a, const QUrl &b)
{
    if (!a.isValid() || !b.isValid() || a.scheme().isEmpty() || a.host().isEmpty())
        return false;
    return a.scheme() == b.scheme() && a.host() == b.host() && effectivePort(a) == effectivePort(b);
}

bool ScriptHost::showsBoxPage() const
{
    // Read on every use: the web domain follows the SDK environment, which may change while
    // a view lives.
    const QUrl boxOrigin(KVHttpURL::shareInstance()->webDomain());
    return sameOrigin(boxOrigin, currentUrl());
}
