#include "sdk/core/FileTypeTable.h"

#include <initializer_list>

namespace kv::filetype {

namespace {

struct Row
{
    std::initializer_list<const char16_t *> suffixes;
    quint64 code;
    const char16_t *icon;
};

// Order matters: the first row whose suffix matches decides.
const Row kRows[] = {
    {{u".ds_store"}, 0, u"file_unknown"},
    {{u".heic", u".jpg", u".png", u".gif", u".jpeg", u".bmp", u".tiff", u".ico", u".tif", u".tga", u".j2k", u".pcx",
      u".svg", u".jp2", u".dng", u".raw", u".arw", u".webp"},
     3, u"file_image"},
    {{u".wav", u".mp3", u".mid", u".m3u", u".ram", u".ra", u".ac3", u".wma", u".flac", u".aac", u".m4a", u".ape",
      u".dts", u".m4r", u".mmf", u".mp2", u".ogg"},
     2, u"file_music"},
    {{u".mpeg", u".asf", u".avi", u".mp4", u".3gp", u".mkv", u".flv", u".mov", u".rmvb", u".ts", u".wmv", u".vob",
      u".swf", u".m2ts", u".dat", u".rm", u".tp", u".mpg"},
     1, u"file_movie"},
    {{u".doc", u".docx", u".wps"}, 4, u"file_doc"},
    {{u".xls", u".xlsx"}, 4, u"file_xls"},
    {{u".ppt", u".pptx"}, 4, u"file_ppt"},
    {{u".pdf"}, 4, u"file_pdf"},
    {{u".txt", u".rtf"}, 4, u"file_txt"},
    {{u".apk"}, 4, u"file_apk"},
    {{u".ipa"}, 4, u"file_ipa"},
    {{u".psd"}, 4, u"file_psd"},
    {{u".torrent"}, 4, u"file_bt"},
    {{u".c", u".m", u".cp", u".cpp", u".c++", u".cc", u".cxx", u".mm", u".h", u".hpp", u".h++", u".hxx", u".java",
      u".jav", u".s", u".r", u".defs", u".mig", u".exp", u".js", u".jscript", u".css", u".html", u".sh"},
     4, u"file_code"},
    {{u".exe", u".dll", u".class", u".jar", u".qtz", u".log", u".bat", u".bin", u".ini", u".pem"}, 4, u"file_unknown"},
};

const Row kArchiveWith7z = {{u".rar", u".zip", u".tar", u".gz", u".tgz", u".7z", u".a"}, 5, u"file_archive"};
const Row kArchiveWithout7z = {{u".rar", u".zip", u".tar", u".gz", u".tgz", u".a"}, 5, u"file_archive"};

bool matches(const Row &row, const QString &lowerName)
{
    for (const char16_t *suffix : row.suffixes) {
        if (lowerName.endsWith(QStringView(suffix)))
            return true;
    }
    return false;
}

} // namespace

std::optional<Match> match(const QString &name, ArchiveRow archiveRow)
{
    if (name.isEmpty())
        return std::nullopt;
    const QString lower = name.toLower();
    for (const Row &row : kRows) {
        if (matches(row, lower))
            return Match{row.code, QString::fromUtf16(row.icon)};
    }
    const Row &archive = archiveRow == ArchiveRow::With7z ? kArchiveWith7z : kArchiveWithout7z;
    if (matches(archive, lower))
        return Match{archive.code, QString::fromUtf16(archive.icon)};
    return std::nullopt;
}

QString lastPathComponent(const QString &path)
{
    if (path.isEmpty())
        return path;
    qsizetype end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    if (end == 0)
        return QStringLiteral("/");
    const qsizetype start = path.lastIndexOf(u'/', end - 1) + 1;
    return path.mid(start, end - start);
}

} // namespace kv::filetype
