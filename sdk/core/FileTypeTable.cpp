/*
 * Classifies a file name by its last extension and cuts the last component from a path. The rows
 * are written as plain tables and turned once into hash indexes, which match() then only reads.
 * The common index is asked first, then one of two archive indexes chosen by the caller.
 */
#include "sdk/core/FileTypeTable.h"

#include <QHash>

#include <initializer_list>

namespace kv::filetype {

namespace {

struct Row
{
    // An initializer_list only refers to its array. The arrays here last because the rows are
    // namespace-scope constants; a Row built inside a function must not outlive it.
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
// Differs from the row above only in lacking ".7z", so "x.7z" matches nothing for callers that
// pass Without7z.
const Row kArchiveWithout7z = {{u".rar", u".zip", u".tar", u".gz", u".tgz", u".a"}, 5, u"file_archive"};

// Every suffix of the table starts with its only dot, so a name ends with a suffix exactly
// when its last extension (from its last dot) is that suffix: one hash lookup of that
// extension replaces a scan of the whole table per name. The first row that holds a suffix
// keeps it, as the rows' order decides.
struct Index
{
    QHash<QString, Match> rows;
    QHash<QString, Match> archiveWith7z;
    QHash<QString, Match> archiveWithout7z;

    // QHash::insert would replace an earlier entry, hence the contains check. Suffixes must be
    // written in lower case, because match() lower-cases the name's extension before looking it
    // up.
    static void add(QHash<QString, Match> &index, const Row &row)
    {
        for (const char16_t *suffix : row.suffixes) {
            const QString key = QString::fromUtf16(suffix);
            if (!index.contains(key))
                index.insert(key, Match{row.code, QString::fromUtf16(row.icon)});
        }
    }

    Index()
    {
        for (const Row &row : kRows)
            add(rows, row);
        add(archiveWith7z, kArchiveWith7z);
        add(archiveWithout7z, kArchiveWithout7z);
    }
};

const Index &index()
{
    // Built on the first call; C++ makes this initialization happen once even when threads race,
    // and the index is constant afterwards.
    static const Index built;
    return built;
}

} // namespace

std::optional<Match> match(const QString &name, ArchiveRow archiveRow)
{
    if (name.isEmpty())
        return std::nullopt;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return std::nullopt;
    // The dot stays in the key: "a.TAR.GZ" looks up ".gz" and gives code 5. A name ending in a dot
    // looks up "." and finds no row.
    const QString extension = QStringView(name).mid(dot).toString().toLower();
    const Index &table = index();
    if (const auto it = table.rows.constFind(extension); it != table.rows.constEnd())
        return *it;
    const QHash<QString, Match> &archive =
        archiveRow == ArchiveRow::With7z ? table.archiveWith7z : table.archiveWithout7z;
    if (const auto it = archive.constFind(extension); it != archive.constEnd())
        return *it;
    return std::nullopt;
}

QString lastPathComponent(const QString &path)
{
    // Without this an empty path would reach the end == 0 case and become "/".
    if (path.isEmpty())
        return path;
    qsizetype end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    if (end == 0)
        return QStringLiteral("/");
    // For "/a/b//" end is 4 and the slash before it is at 2, so start is 3 and the result "b".
    // With no slash, lastIndexOf gives -1 and start becomes 0.
    const qsizetype start = path.lastIndexOf(u'/', end - 1) + 1;
    return path.mid(start, end - start);
}

} // namespace kv::filetype
