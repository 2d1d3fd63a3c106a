/*
 * Sorts file names into music, movie and photo kinds and tells stream addresses from local paths.
 * Each name test goes through inList, which takes the extension from pathExtension and looks it up
 * in that kind's fixed list. The accepts tests try the record's own kind code first and fall back
 * to the name. No state is kept besides the lists, built on first use.
 */
#include "media/common/CrossAssistTool.h"

#include <QStringList>

namespace kv::media {

namespace {

const QStringList &musicTypes()
{
    // Entries must be lower-case and without a dot, since inList compares them whole with a
    // lower-cased extension.
    static const QStringList types = {
        QStringLiteral("aac"), QStringLiteral("m4a"), QStringLiteral("ac3"), QStringLiteral("ape"),
        QStringLiteral("flac"), QStringLiteral("m4r"), QStringLiteral("mp3"), QStringLiteral("ogg"),
        QStringLiteral("wav"), QStringLiteral("wma"), QStringLiteral("dts"), QStringLiteral("ra"),
        QStringLiteral("mid"), QStringLiteral("m3u"), QStringLiteral("ram")};
    return types;
}

const QStringList &movieTypes()
{
    static const QStringList types = {
        QStringLiteral("3gp"), QStringLiteral("avi"), QStringLiteral("flv"), QStringLiteral("mkv"),
        QStringLiteral("mov"), QStringLiteral("mp4"), QStringLiteral("mpg"), QStringLiteral("rm"),
        QStringLiteral("rmvb"), QStringLiteral("wmv"), QStringLiteral("m2ts"), QStringLiteral("ts"),
        QStringLiteral("tp"), QStringLiteral("swf"), QStringLiteral("asf"), QStringLiteral("vob")};
    return types;
}

const QStringList &photoTypes()
{
    static const QStringList types = {
        QStringLiteral("bmp"), QStringLiteral("gif"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
        QStringLiteral("png"), QStringLiteral("ico"), QStringLiteral("tif"), QStringLiteral("heic"),
        QStringLiteral("svg"), QStringLiteral("tga")};
    return types;
}

bool inList(const QStringList &list, const QString &name)
{
    // Lower-casing happens here, so "Song.MP3" is found as "mp3" while pathExtension keeps the
    // letters as given.
    const QString extension = CrossAssistTool::pathExtension(name).toLower();
    return !extension.isEmpty() && list.contains(extension);
}

} // namespace

QString CrossAssistTool::pathExtension(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("");
    // The last component: trailing slashes do not make one, as with a path's components.
    QString last = name;
    // The size test leaves a lone "/" in place; "/a/b.mp4/" becomes "/a/b.mp4" and still gives
    // "mp4".
    while (last.size() > 1 && last.endsWith(u'/'))
        last.chop(1);
    // Without a slash lastIndexOf gives -1, so the cut starts at 0 and keeps the whole name.
    // Cutting before the dot search keeps a folder's dot out: "/a.mp3/b" has no extension.
    last = last.mid(last.lastIndexOf(u'/') + 1);
    // A leading dot counts too: ".mp3" gives "mp3".
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot < 0)
        return QStringLiteral("");
    return last.mid(dot + 1);
}

bool CrossAssistTool::isSupportMusicType(const QString &name)
{
    return inList(musicTypes(), name);
}

bool CrossAssistTool::isSupportMovieType(const QString &name)
{
    return inList(movieTypes(), name);
}

bool CrossAssistTool::isSupportPhotoType(const QString &name)
{
    return inList(photoTypes(), name);
}

bool CrossAssistTool::isStream(const QString &path)
{
    static const char *const kSchemes[] = {"HTTP://", "http://", "https://", "HTTPS://", "rtmp://", "rtsp://", "mms://"};
    for (const char *scheme : kSchemes)
        if (path.contains(QLatin1String(scheme)))
            return true;
    return false;
}

bool CrossAssistTool::acceptsMovie(const XXFileModel &model)
{
    // A matching code wins whatever the name says, so a movie record named "a.mp3" passes both
    // this test and acceptsMusic.
    return model.fileType == kFileTypeMovie || isSupportMovieType(model.name);
}

bool CrossAssistTool::acceptsMusic(const XXFileModel &model)
{
    return model.fileType == kFileTypeMusic || isSupportMusicType(model.name);
}

bool CrossAssistTool::acceptsPhoto(const XXFileModel &model)
{
    return model.fileType == kFileTypePhoto || isSupportPhotoType(model.name);
}

} // namespace kv::media
