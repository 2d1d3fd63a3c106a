#pragma once

#include <QString>
#include <QVariantMap>

namespace kv {

// An error as the system's callers expect one: a domain, a code within it and optional
// details. Errors are values; "no error" is an absent Error (std::optional or a null slot).
struct Error
{
    QString domain;
    qint64 code = 0;
    QVariantMap userInfo;

    // Domains and detail keys the platform's networking reports with.
    static const QString posixDomain;          // codes are errno values
    static const QString networkServicesDomain; // host resolution and socket services
    static const QString addrInfoFailureKey;   // getaddrinfo's own code behind a resolution error
    static const QString descriptionKey;       // a human-readable explanation

    // The "%@" text of the error: Error Domain=<domain> Code=<code> "<description or (null)>"
    // followed by the details when there are any.
    QString description() const;
};

} // namespace kv
