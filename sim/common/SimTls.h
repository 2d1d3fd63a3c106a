#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

namespace kv::sim {

// Certificates of the simulated world's TLS servers. The test authority issues the
// certificate for 127.0.0.1; clients trust it only when a test adds the authority to the
// default TLS configuration. The self-signed certificate for 127.0.0.1 is trusted by
// nothing. Both are for this machine's tests only.
class SimTls
{
public:
    static QSslCertificate authority();
    // A server configuration with the authority's certificate for 127.0.0.1.
    static QSslConfiguration localhostConfiguration();
    // A server configuration with the self-signed certificate.
    static QSslConfiguration selfSignedConfiguration();
    // Adds the authority to the process's default TLS configuration (once).
    static void trustAuthority();
};

} // namespace kv::sim
