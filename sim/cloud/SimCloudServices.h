#pragma once

#include "sim/common/SimHttpServer.h"

#include <QMutex>
#include <QString>
#include <QVariant>

namespace kv::sim {

class SimCloud;

// The cloud's services about the client program: the policy, the server-side version
// check, the notice of an account leaving the operator's shop, and the error-code table
// (its version and its contents, both header-signed GETs).
class SimCloudServices
{
public:
    explicit SimCloudServices(SimCloud &cloud);

    // The error-code table: its version (nil leaves "version" out of the answer) and rows.
    void setErrorCodeTable(const QVariant &version, const QVariantList &rows);
    // The versions the version check reports as under review.
    void setCheckingVersion(const QString &version);
    // Notices received so far.
    int notices() const;

private:
    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QVariant m_errorCodeVersion = QStringLiteral("3");
    QVariantList m_errorCodes;
    QString m_checkingVersion;
    int m_notices = 0;
};

} // namespace kv::sim
