#include "sdk/account/KVLoginHandle.h"

KVLoginHandle *KVLoginHandle::loginHandle()
{
    static KVLoginHandle *handle = new KVLoginHandle; // lives for the whole process
    return handle;
}

QString KVLoginHandle::accessToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_accessToken;
}

void KVLoginHandle::setAccessToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_accessToken = token;
}

QString KVLoginHandle::refreshToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_refreshToken;
}

void KVLoginHandle::setRefreshToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_refreshToken = token;
}
