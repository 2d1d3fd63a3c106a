#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace kv::test {

// One HTTP exchange as a test sees it.
struct Fetched
{
    int status = 0;
    QByteArray body;
};

// Fetches an address as it is written (strict parsing, nothing re-encoded): a GET with an
// optional Range, or a JSON POST when a body is given. Gives up after ten seconds.
inline Fetched fetch(const QString &address, const QByteArray &range = {}, const QByteArray &postBody = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(address, QUrl::StrictMode)};
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    QNetworkReply *reply = nullptr;
    if (postBody.isEmpty()) {
        reply = network.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json;charset=UTF-8"));
        reply = network.post(request, postBody);
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched fetched{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return fetched;
}

} // namespace kv::test
