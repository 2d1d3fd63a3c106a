#include "sdk/files/KVNormaDataURL.h"

QString KVNormaDataURL::acquireFileHttpPaths() const
{
    return restApiProtocalAndDomain() + QStringLiteral("/v1/file") + optionString() + QStringLiteral("downloadUrls")
        + pathQueryString();
}
