#pragma once

#include "sdk/core/KVHttpURL.h"

// Addresses of the box's basic file REST interface. Every getter builds its address afresh
// from the current route.
class KVNormaDataURL : public KVHttpURL
{
public:
    KVNormaDataURL() = default;

    // The box's file address service: "%@/v1/file%@downloadUrls%@" with the REST base, the
    // option string and the query string. The sender recognises this service by the prefix.
    QString acquireFileHttpPaths() const;
};
