/*
 * Answers requests under "/pcweb/" from a fixed table that pairs each served path with a built-in
 * Qt resource and its content type. No state is kept between requests, and the resource is read
 * anew for each answer.
 */
#include "sim/box/SimBoxWebApp.h"

#include <QFile>

namespace kv::sim {

namespace {

struct Asset
{
    const char *path;
    const char *resource;
    const char *contentType;
};

// A path is served only if it equals a row's path in full, so "/pcweb/web/myspace/" finds nothing.
// A new file needs a row here as well as its resource.
const Asset kAssets[] = {
    {"/pcweb/web/myspace", ":/sim/box/web/myspace.html", "text/html; charset=utf-8"},
    {"/pcweb/web/myspace.js", ":/sim/box/web/myspace.js", "text/javascript; charset=utf-8"},
    {"/pcweb/web/myspace.css", ":/sim/box/web/myspace.css", "text/css; charset=utf-8"},
    {"/pcweb/web/myspace-ops.js", ":/sim/box/web/myspace-ops.js", "text/javascript; charset=utf-8"},
    {"/pcweb/web/myspace-note.js", ":/sim/box/web/myspace-note.js", "text/javascript; charset=utf-8"},
    {"/pcweb/web/myspace-note.css", ":/sim/box/web/myspace-note.css", "text/css; charset=utf-8"},
};

// Empty bytes stand for a resource that can't be opened as well as for an empty one; serve()
// answers 500 for both.
QByteArray resourceBytes(const char *name)
{
    QFile file(QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

void SimBoxWebApp::addRoutes(SimHttpServer &http)
{
    http.route({}, QStringLiteral("/pcweb/*"), [](const HttpRequest &request) { return serve(request); });
}

HttpResponse SimBoxWebApp::serve(const HttpRequest &request)
{
    // Checked before the path, so a POST to an unknown path gets 405, not 404.
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refused = HttpResponse::text("method not allowed", 405);
        refused.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
        return refused;
    }
    for (const Asset &asset : kAssets) {
        if (request.path != QLatin1String(asset.path))
            continue;
        HttpResponse response;
        response.body = resourceBytes(asset.resource);
        if (response.body.isEmpty())
            return HttpResponse::text("the web application is missing from this build", 500);
        response.contentType = asset.contentType;
        response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
        // Browsers then hold to the declared type, so a wrong contentType in the table would stop
        // a script or style from loading.
        response.headers.append(qMakePair(QByteArray("X-Content-Type-Options"), QByteArray("nosniff")));
        // The body is loaded for HEAD too, so a missing resource gives 500 for either method.
        response.delivery.headOnly = request.method == "HEAD";
        return response;
    }
    return HttpResponse::text("not found", 404);
}

} // namespace kv::sim
