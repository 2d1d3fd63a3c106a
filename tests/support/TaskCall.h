#pragma once

#include "tests/support/LocalPorts.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv::test {

// One call of the transfer service's task API on 127.0.0.1:`port`: the operation `opt`
// POSTed with `body` as JSON, and the JSON object it answered (empty when the service gave
// no answer or none that parses). `waitMs` is how long a silence is waited out, as rawHttp's.
inline QJsonObject taskCall(quint16 port, const QByteArray &opt, const QJsonObject &body = {}, int waitMs = 3000)
{
    return QJsonDocument::fromJson(rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=" + opt,
                                           "127.0.0.1:" + QByteArray::number(port),
                                           QJsonDocument(body).toJson(QJsonDocument::Compact), {}, waitMs)
                                       .body)
        .object();
}

} // namespace kv::test
