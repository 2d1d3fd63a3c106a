#pragma once

#include "config/KVConfig.h"
#include "sdk/core/KVResponseInfo.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <memory>

// Small pieces shared by the calls of the cloud account handles.
namespace kv::login {

inline QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// A query value as it goes into an address built as text.
inline QString queryValue(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(orEmpty(text)));
}

// A time-out setting in seconds (60 when unset), as milliseconds within sane bounds.
inline int timeoutMs(const QString &key)
{
    const double seconds = KVConfig::instance().number(key, 60);
    return seconds > 0 ? static_cast<int>(std::min(seconds * 1000.0, 24.0 * 3600 * 1000)) : 1;
}

// A call whose inputs fail their check sends nothing and answers -10001 at once, on the
// calling thread, before it returns.
inline void failLocally(const KVResponseBlock &responseBlock, qint64 requestCommand = 0)
{
    auto response = std::make_shared<KVResponseInfo>();
    response->responseCode = -10001;
    response->requestCommand = requestCommand;
    if (responseBlock)
        responseBlock(response);
}

} // namespace kv::login
