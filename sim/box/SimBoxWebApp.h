#pragma once

#include "sim/common/SimHttpServer.h"

namespace kv::sim {

// The box's web application: a small file browser of the user's space with the transfer
// lists the client's socket feeds, served under "/pcweb/web/" ("myspace" and its script and
// style). The cloud's web host hands "/pcweb/" requests to it, so the page's origin is the
// web domain's and its box calls go to the gateway of that same origin. The files are built
// in from sim/box/web.
class SimBoxWebApp
{
public:
    static inline const QString kPagePath = QStringLiteral("/pcweb/web/myspace");

    // Serves the application on a server's "/pcweb/*".
    static void addRoutes(SimHttpServer &http);
    // One request under "/pcweb/": the page, its script or its style; 404 for anything else,
    // 405 for anything but GET and HEAD.
    static HttpResponse serve(const HttpRequest &request);
};

} // namespace kv::sim
