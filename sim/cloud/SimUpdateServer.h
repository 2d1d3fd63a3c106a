#pragma once

#include "sim/common/SimHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace kv::sim {

// The update server: the client's update check (plain HTTP) and the upload of client log
// files (HTTPS in the real world; the TLS configuration is the caller's). The log upload
// takes exactly the form the service reads: the fields "productId", "version" and
// "descrypt" in any order, then the one "file" part, then the closing boundary.
class SimUpdateServer
{
public:
    SimUpdateServer();

    // Serves HTTPS with this configuration; set before start().
    void setTlsConfiguration(const QSslConfiguration &configuration);
    bool start();
    void stop();
    SimHttpServer &http() { return m_http; }
    // "127.0.0.1:PORT", what the client's update host setting holds.
    QString host() const;

    // What the update check answers.
    void setLatestVersion(const QString &version);
    // The status a well-formed upload is answered with (200 unless set).
    void setUploadStatus(int status);

    struct Upload
    {
        QMap<QString, QString> fields;
        QString fileName;
        QString contentType;
        QByteArray data;
    };
    QList<Upload> uploads() const;

    static constexpr const char *kUpdateProduct = "ZEZER-iZE(R.08)";
    static constexpr const char *kLogProduct = "VUREZ-Ade(R.08)";

    // The form of one upload; nullopt (with the reason) when it is not the service's form.
    static std::optional<Upload> parseUpload(const HttpRequest &request, QString *why);

    // The application's own check (product kAppProduct, SimUpdateServerApp.cpp): its
    // answer's "data" carries "status", 0 unless set (1: a newer client exists).
    static constexpr const char *kAppProduct = "VUREZ-Ade(R.08)";
    void setAppStatus(int status);

private:
    HttpResponse answerAppCheck(const HttpRequest &request);
    int m_appStatus = 0;

    SimHttpServer m_http;
    mutable QMutex m_mutex;
    QString m_latestVersion = QStringLiteral("2.0.0");
    int m_uploadStatus = 200;
    QList<Upload> m_uploads;
};

} // namespace kv::sim
