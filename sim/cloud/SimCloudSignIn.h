#pragma once

#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

namespace kv::sim {

class SimCloud;

// The cloud's sign-in service for the simulated account (SimCloudAccount): registration
// check, password and SMS-code logins, sending and checking SMS codes, one-tap login with
// an access code, password reset, logout and the QR-code login. Sending a code opens a
// session whose cookie the code check, the SMS-code login and the reset must carry; a
// wrong code, password or captcha answer gets its own code. Area codes are digits only
// where the real service strips the "+", and may carry it where the client sends it as
// held.
class SimCloudSignIn
{
public:
    explicit SimCloudSignIn(SimCloud &cloud);

    // The account's password; "" refuses every password login.
    void setPassword(const QString &password);
    QString password() const;
    // The picture captcha the code sending demands; "" demands none (an empty answer).
    void setImageCode(const QString &imageCode);
    // A one-tap access code the quick login accepts once.
    void addAccessCode(const QString &accessCode);
    // The state of a QR client id ("0" waiting, "1" scanned, "2" confirmed).
    QString clientStatus(const QString &clientId) const;

    static constexpr int kErrorPassword = 28101;
    static constexpr int kErrorImageCode = 28102;
    static constexpr int kErrorNoSession = 28016;
    static constexpr int kErrorVerifyCode = 28017;
    static constexpr int kErrorAccessCode = 28103;
    static constexpr int kErrorClientId = 28104;

private:
    HttpResponse sendCode(const HttpRequest &request);
    bool hasSession(const HttpRequest &request) const;
    HttpResponse loginTokens(bool withAccessToken);

    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QString m_password = QStringLiteral("pass-word-1");
    QString m_imageCode;
    QSet<QString> m_accessCodes;
    QSet<QByteArray> m_sessions; // "SESSION=…" cookies of sent codes
    QHash<QString, QString> m_clients; // QR client id -> status
    quint64 m_serial = 0;
};

} // namespace kv::sim
