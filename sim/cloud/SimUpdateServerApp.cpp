/*
 * Answers the update check for the application's own product, which the route in the constructor
 * passes on once productId has matched. The query is checked first, without the lock; m_mutex is
 * then held to read the status and the version that the answer combines.
 */
#include "sim/cloud/SimUpdateServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace kv::sim {

// The application's update check: productId, a version of digits and dots and a
// two-letter language, each exactly once.
HttpResponse SimUpdateServer::answerAppCheck(const HttpRequest &request)
{
    const QUrlQuery query = request.query();
    // "7" and "2.0.0" match, while "2.", ".5" and an empty version do not.
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    static const QRegularExpression languageForm(QStringLiteral("^[A-Za-z]{1,2}$"));
    for (const char *name : {"productId", "version", "language"}) {
        // Counts the values because queryItemValue() returns just the first one and would hide a
        // repeated item.
        if (query.allQueryItemValues(QLatin1String(name)).size() != 1)
            return HttpResponse::text("bad request: " + QByteArray(name) + " missing or repeated", 400);
    }
    const QString version = query.queryItemValue(QStringLiteral("version"), QUrl::FullyDecoded);
    const QString language = query.queryItemValue(QStringLiteral("language"), QUrl::FullyDecoded);
    if (!versionForm.match(version).hasMatch() || !languageForm.match(language).hasMatch())
        return HttpResponse::text("bad request: version or language malformed", 400);
    QMutexLocker locker(&m_mutex);
    const QJsonObject data{{QStringLiteral("status"), m_appStatus},
                           {QStringLiteral("version"), m_latestVersion},
                           {QStringLiteral("language"), language}};
    const QJsonObject answer{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}};
    return HttpResponse::json(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void SimUpdateServer::setAppStatus(int status)
{
    // Shows in the checks answered from now on; the latest version is set separately with
    // setLatestVersion().
    QMutexLocker locker(&m_mutex);
    m_appStatus = status;
}

} // namespace kv::sim
