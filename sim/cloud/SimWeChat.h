#pragma once

#include "sim/common/SimHttpServer.h"

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <optional>

namespace kv::sim {

// A stand-in for the WeChat public interface, over HTTPS on 127.0.0.1 with a certificate of
// the tests' authority: the access token of an application ("GET /cgi-bin/token", only for
// the applications it is given, by id and secret) and the mini-program code of a scene
// ("POST /wxa/getwxacodeunlimit?access_token=…", a PNG picture for a token it gave out).
// Refusals are WeChat's JSON errors ("errcode", "errmsg").
class SimWeChat
{
public:
    struct App
    {
        QString appId;
        QString secret;
    };

    SimWeChat();
    ~SimWeChat();

    bool start();
    void stop();
    SimHttpServer &http() { return m_http; }
    // "https://127.0.0.1:PORT", what the client's WeChat base setting holds.
    QString baseUrl() const { return m_http.baseUrl(); }

    void setApps(const QList<App> &apps);
    // The access tokens given out so far, in order.
    QStringList issuedTokens() const;
    // The next code request, whatever it carries, answers this WeChat error instead of a
    // picture.
    void failNextCode(int errcode, const QString &errmsg);

    // The picture every code request with a valid token gets.
    static QByteArray codePicture();

    static constexpr int kErrorAppId = 40013;
    static constexpr int kErrorSecret = 40125;
    static constexpr int kErrorToken = 40001;
    static constexpr int kErrorParameter = 47001;

private:
    HttpResponse token(const HttpRequest &request);
    HttpResponse code(const HttpRequest &request);

    SimHttpServer m_http;
    mutable QMutex m_mutex;
    QList<App> m_apps;
    QStringList m_tokens;
    std::optional<QPair<int, QString>> m_codeFailure;
};

} // namespace kv::sim
