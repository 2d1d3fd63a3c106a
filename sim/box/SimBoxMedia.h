#pragma once

#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <memory>

namespace kv::sim {

class SimBox;
class SimBoxThumbnails;

// The box's file server as the media windows meet it: "/file" and the percent-encoded box
// path, or the engine's file URI "/file?path=<percent-encoded box path>&kid=<source token>"
// (the token must be the box's), over GET and HEAD, with single byte ranges (206, 416 past
// the end; a Range it cannot read is ignored, as HTTP allows), and "THUMBNAIL=small" or
// "median" (after "&" or "?") as the stored picture scaled to a JPEG of at most 256 or 1024
// pixels on its longer side, aspect kept, never enlarged (`SimThumbnailMaker`), made on the
// thumbnail workers and answered when ready while the listener serves everything else, and
// kept for the file as it stands (`SimBoxThumbnails`). A file it cannot picture (no picture,
// a corrupt or too large one, a video: this box has no video decoder) has no thumbnail (404)
// unless the test gave one. Requests without Host (HTTP/1.0) are served; a Host that names
// another machine is refused. Scripts per box path change how an answer goes out.
class SimBoxMedia
{
public:
    explicit SimBoxMedia(SimBox &box);
    ~SimBoxMedia();

    struct Script
    {
        int delayMs = 0;
        bool hang = false;
        qint64 closeAfterBodyBytes = -1;
        qint64 trickleBytes = 0;
        int trickleIntervalMs = 10;
        bool ignoreRange = false;
        bool noContentLength = false;
        int times = -1; // how many answers it shapes; -1 for all
    };
    // An empty box path scripts every file.
    void script(const QString &boxPath, Script script);
    void clearScripts();
    // The thumbnail served for a box path and kind ("small", "median"), whatever the file is.
    void setThumbnail(const QString &boxPath, const QString &kind, const QByteArray &jpeg);

    // The file URI of a box path, as the simulated engine gives it.
    static QString fileUri(const QString &boxPath);

    static constexpr int kSmallEdge = 256;
    static constexpr int kMedianEdge = 1024;
    static constexpr qint64 kMaxServedBytes = 1024LL * 1024 * 1024;

    // One file of the box's folder, as this server answers it (ranges, HEAD, scripts).
    HttpResponse serveBoxFile(const HttpRequest &request, const QString &boxPath)
    {
        return serveFile(request, boxPath, QString());
    }

private:
    HttpResponse serve(const HttpRequest &request);
    // The engine's form: "/file?path=…&kid=…", the box's source token required.
    HttpResponse serveQuery(const HttpRequest &request);
    HttpResponse serveFile(const HttpRequest &request, const QString &boxPath, const QString &thumbnail);
    std::optional<Script> takeScript(const QString &boxPath);

    SimBox &m_box;
    QMutex m_mutex;
    QHash<QString, Script> m_scripts;
    QHash<QString, QByteArray> m_thumbnails; // "<kind>:<box path>"
    std::unique_ptr<SimBoxThumbnails> m_made; // the stored pictures' own, made and kept
};

} // namespace kv::sim
