#include "sim/common/SimTls.h"

#include <QSslKey>

namespace kv::sim {

namespace {

const char kAuthority[] = R"(-----BEGIN CERTIFICATE-----
MIIBrDCCAVGgAwIBAgIUU5n55GBzh8X2riCZxxTvL33UuIQwCgYIKoZIzj0EAwIw
IjEgMB4GA1UEAwwXa3ZjbGllbnQgdGVzdCBhdXRob3JpdHkwIBcNMjYxMjEyMjA1
MjQxWhgPMjEyNjExMTgyMDUyNDFaMCIxIDAeBgNVBAMMF2t2Y2xpZW50IHRlc3Qg
YXV0aG9yaXR5MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE87SA9N3dDjtxGlFl
NjfyUEg4UGTRlyNfGlx4TOH55N7lJVFFMhLwESze2sFOAoW+tNqSd6+X+aZ7shep
SaGkh6NjMGEwHQYDVR0OBBYEFHo2/aRUdTJ5lSUURi6n7ooHUrCFMB8GA1UdIwQY
MBaAFHo2/aRUdTJ5lSUURi6n7ooHUrCFMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0P
AQH/BAQDAgEGMAoGCCqGSM49BAMCA0kAMEYCIQCWX8DwsC6rAFxWk5oLsHTJyBQ7
kACIEHH4/pTjCxG4EwIhAIvlaXG7v60t1VnIfkrdv5P0acAPb1dxAesq2GjVKc6F
-----END CERTIFICATE-----
)";

const char kLocalhostCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBuzCCAWGgAwIBAgIUTQaVWUZeGAFjBlYolZSQGyCWlSEwCgYIKoZIzj0EAwIw
IjEgMB4GA1UEAwwXa3ZjbGllbnQgdGVzdCBhdXRob3JpdHkwIBcNMjYxMjEyMjA1
MjQxWhgPMjEyNjExMTgyMDUyNDFaMBQxEjAQBgNVBAMMCTEyNy4wLjAuMTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABDJL80IklodHPbFh3vx5cOYVUjpOFzlHnhUJ
U5ivIOfzzZyHIWyIJdslc8o+0jhrN6gI9PvQ1uExOyhZ9ISoV8ajgYAwfjAJBgNV
HRMEAjAAMA8GA1UdEQQIMAaHBH8AAAEwEwYDVR0lBAwwCgYIKwYBBQUHAwEwCwYD
VR0PBAQDAgeAMB0GA1UdDgQWBBTtTiCmwFFULCGTAfdGo6EsfnnWCjAfBgNVHSME
GDAWgBR6Nv2kVHUyeZUlFEYup+6KB1KwhTAKBggqhkjOPQQDAgNIADBFAiEAn51h
w/HzxjXg5l/wBT7uBh9RYfzActFQ8JtvQhodpVgCIEUWmSdP7vS5zpevWxfjLOXl
aTclEDXoXmWqM0EIPp5y
-----END CERTIFICATE-----
)";
const char kLocalhostKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZk/eejpIaCwcGS4s
7vdFU19YNHUywfRo5SmU0HTCBrehRANCAAQyS/NCJJaHRz2xYd78eXDmFVI6Thc5
R54VCVOYryDn882chyFsiCXbJXPKPtI4azeoCPT70NbhMTsoWfSEqFfG
-----END PRIVATE KEY-----
)";

const char kSelfSignedCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUVGas2e80U9gKEyNeOMqyPrIoBdMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxMjIwNTI0MVoYDzIxMjYxMTE4
MjA1MjQxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASzuajIqlxMPTCX7hempUVWM4WYhk+jQOm66RlifOYmwwOaEdC+HE7v
4gAKOpjM3zISVpF0lt0zYKj/YIn8zZszo2QwYjAdBgNVHQ4EFgQUcIadDxe78wxc
XawRTI1BlI6LL44wHwYDVR0jBBgwFoAUcIadDxe78wxcXawRTI1BlI6LL44wDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDzCzQBDqotbvgKj9HE+DGMdxifQB7G4lkjTALTCysAlgIgDXdXfVyn/6RUIdrB
RoHuQCf5efM9ErJjwQpbYFrl2g8=
-----END CERTIFICATE-----
)";
const char kSelfSignedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgaGTFkD6Y9P8GHJ+I
TPVpZuYkww/dL20esvRKufX+ShihRANCAASzuajIqlxMPTCX7hempUVWM4WYhk+j
QOm66RlifOYmwwOaEdC+HE7v4gAKOpjM3zISVpF0lt0zYKj/YIn8zZsz
-----END PRIVATE KEY-----
)";

QSslConfiguration serverConfiguration(const char *certificate, const char *key)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(QByteArray(certificate)));
    configuration.setPrivateKey(QSslKey(QByteArray(key), QSsl::Ec));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
    return configuration;
}

} // namespace

QSslCertificate SimTls::authority()
{
    return QSslCertificate(QByteArray(kAuthority));
}

QSslConfiguration SimTls::localhostConfiguration()
{
    return serverConfiguration(kLocalhostCertificate, kLocalhostKey);
}

QSslConfiguration SimTls::selfSignedConfiguration()
{
    return serverConfiguration(kSelfSignedCertificate, kSelfSignedKey);
}

void SimTls::trustAuthority()
{
    static const bool added = [] {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(authority());
        QSslConfiguration::setDefaultConfiguration(configuration);
        return true;
    }();
    (void)added;
}

} // namespace kv::sim
