#pragma once

#include <QMutex>
#include <QString>

// The client of the cloud account server and the process-wide holder of the signed-in
// account's tokens. The tokens live in memory only; the stored account list keeps its
// secrets in the secret store.
class KVLoginHandle
{
public:
    static KVLoginHandle *loginHandle();

    QString accessToken() const;
    void setAccessToken(const QString &token);
    QString refreshToken() const;
    void setRefreshToken(const QString &token);

private:
    KVLoginHandle() = default;

    mutable QMutex m_mutex;
    QString m_accessToken;
    QString m_refreshToken;
};
