// Answer parsers of the file REST calls: list pages, search rows, attributes and dates. Every
// value comes from the box, so each is read by kind: a missing or mistyped key reads as 0,
// false or nothing for its field, and a row that is not a dictionary is left out.

#include "sdk/files/KVNormalDataRestApiHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/DMLocationConverter.h"
#include "sdk/device/DeviceRestSupport.h"

namespace objc = kv::objc;

namespace {

// Lets the helpers below take field names as plain char pointers; QStringLiteral accepts only a
// literal and could not be used on a parameter. Names must stay within Latin-1.
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// A missing key gives an invalid QVariant, which the typed readers turn into their zero value, so
// callers need no contains() test unless absence itself matters.
QVariant at(const QVariantMap &map, const char *name)
{
    return map.value(key(name));
}

// Returns an empty map when the field is missing or of another kind. Nested reads can therefore be
// chained without checks: a missing "advanced_attr" makes "video_info" empty too, and its width
// reads as 0.
QVariantMap mapAt(const QVariantMap &map, const char *name)
{
    const QVariant value = at(map, name);
    return objc::isDictionary(value) ? value.toMap() : QVariantMap();
}

// A missing or mistyped field gives an empty list, so the loops over rows simply do not run.
QVariantList listAt(const QVariantMap &map, const char *name)
{
    const QVariant value = at(map, name);
    return objc::isArray(value) ? value.toList() : QVariantList();
}

// A text field: texts as they are, numbers as their decimal text, anything else empty.
QString textAt(const QVariantMap &map, const char *name)
{
    const QString text = objc::stringValue(at(map, name));
    // Replaces a null string by an empty, non-null one. Parsed paths and names therefore pass
    // later isNull() checks, such as the one guarding the single-file calls, even when the box
    // sent none.
    return text.isNull() ? QStringLiteral("") : text;
}

// Also used for times and durations, not only for byte sizes, so these fields share one unsigned
// 64-bit reading.
quint64 sizeAt(const QVariantMap &map, const char *name)
{
    return kv::devicerest::unsignedSize(at(map, name));
}

// Positions arrive in WGS-84 and are stored in GCJ-02, the shifted system used by maps in China.
// Converting a stored position again would shift it twice. A missing coordinate enters the
// conversion as 0.
kv::LocationCoordinate2D gcj02At(const QVariantMap &map, const char *latitude, const char *longitude)
{
    return DMLocationConverter::wgs84ToGcj02({objc::doubleValue(at(map, latitude)), objc::doubleValue(at(map, longitude))});
}

// One number feeds both fields: 2 gives a live photo of subtype 2, while 0 gives none. A negative
// value also counts as no live photo but is still kept as the subtype.
void setLivePhoto(KVFileInfo &file, const QVariantMap &row)
{
    const qint32 value = objc::intValue(at(row, "lp_value"));
    file.isLivePhoto = value > 0;
    file.livePhotoSubType = value;
}

// Selects which optional fields a row reads. page() uses it to choose between albumRow and
// fileRow, and those use it to pick the extras, so a new kind has to be considered in all three.
enum class Row { File, FileWithDuration, Gps, Album, AlbumPro };

// Builds one file or folder entry. The order matters: the name must be read before the type is
// derived from it, and the type must be known before the live-photo and duration fields are
// considered.
KVFileInfoPtr fileRow(const QVariantMap &row, Row kind)
{
    auto file = std::make_shared<KVFileInfo>();
    file->name = textAt(row, "name");
    file->size = sizeAt(row, "size");
    file->date = sizeAt(row, "mtime");
    file->path = textAt(row, "path");
    // The folder flag is tested before the name, because a folder called "trip.mp4" would
    // otherwise get its type from its name. GPS rows ignore the flag and always take their type
    // from the name.
    if (kind != Row::Gps && objc::boolValue(at(row, "is_dir"))) {
        file->fileType = 6;
        file->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        file->fileType = file->acquireFileTypeWithName(file->name);
    }
    // Reduced to 0 or 1 here, whereas album and search rows keep the integer as sent.
    file->isFavorites = objc::boolValue(at(row, "is_favorites")) ? 1 : 0;
    if (file->fileType == 3)
        setLivePhoto(*file, row);
    // Only path and condition lists ask for a duration, and only type 1 entries get one. Elsewhere
    // videoDuration keeps its initial value.
    if (kind == Row::FileWithDuration && file->fileType == 1)
        file->videoDuration = sizeAt(row, "duration");
    if (kind == Row::Gps) {
        // "longtitude" is the spelling of the key in the answer; correcting it here would make
        // every longitude read as 0.
        const auto position = gcj02At(row, "latitude", "longtitude");
        file->GPS_latitude = position.latitude;
        file->GPS_longtitude = position.longitude;
        file->location = textAt(row, "location");
    }
    return file;
}

KVFileInfoPtr albumRow(const QVariantMap &row, Row kind)
{
    auto album = std::make_shared<KVFileInfo>();
    album->path = textAt(row, "path");
    // Tests for presence, not content: a "name" that is there but empty stays empty and does not
    // fall back to the path.
    if (row.contains(key("name"))) {
        album->name = textAt(row, "name");
    } else {
        // Takes the last path component: for "/photos/Trip" the slash is at 7 and mid(8) gives
        // "Trip". Without a slash lastIndexOf returns -1, so mid(0) keeps the whole path.
        const qsizetype slash = album->path.lastIndexOf(u'/');
        album->name = album->path.mid(slash + 1);
    }
    album->mtime = sizeAt(row, "mtime");
    album->subFileCount = objc::intValue(at(row, "total"));
    album->isFavorites = objc::intValue(at(row, "is_favorites"));
    // Each cover entry adds one text, even when it is not a dictionary or has no path; it then
    // adds an empty one. The covers thus keep the number and order the box sent.
    for (const QVariant &cover : listAt(row, "cover_file_list")) {
        const QVariantMap entry = objc::isDictionary(cover) ? cover.toMap() : QVariantMap();
        album->albumCovers.append(textAt(entry, "path"));
    }
    if (kind == Row::AlbumPro)
        album->isHide = objc::boolValue(at(row, "is_hide"));
    return album;
}

// Common body of the seven list parsers, which differ in the key of the rows, the key of the total
// and the row kind. It always returns a response object; an answer without rows gives an empty
// fileList.
KVFileListResponsePtr page(const QVariantMap &data, const char *rowsKey, const char *totalKey, Row kind)
{
    auto response = std::make_shared<KVFileListResponse>();
    // Taken from the answer, not from the rows kept below. If the box reports 3 and one row is
    // named ".cache", count stays 3 while fileList holds 2, so the two must not be assumed equal.
    response->count = objc::intValue(at(data, "count"));
    // GPS lists pass no total key, which leaves totalCount at its initial value.
    if (totalKey)
        response->totalCount = objc::intValue(at(data, totalKey));
    QList<KVFileInfoPtr> rows;
    for (const QVariant &value : listAt(data, rowsKey)) {
        if (!objc::isDictionary(value))
            continue;
        const QVariantMap row = value.toMap();
        // Album rows are filtered by the same name test as files, including a name derived from
        // the path: "/photos/.tmp" without a "name" becomes ".tmp" and is dropped.
        const bool album = kind == Row::Album || kind == Row::AlbumPro;
        KVFileInfoPtr file = album ? albumRow(row, kind) : fileRow(row, kind);
        // Hidden entries of the box ("." names) never show in a list.
        if (file->name.startsWith(u'.'))
            continue;
        rows.append(std::move(file));
    }
    response->fileList = std::move(rows);
    return response;
}

} // namespace

KVFileListResponsePtr KVNormalDataRestApiHandle::parserPathFileListDir(const QVariantMap &data)
{
    return page(data, "file_list", "total_count", Row::FileWithDuration);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserConditionListDir(const QVariantMap &data)
{
    return page(data, "file_list", "total_count", Row::FileWithDuration);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserTypeListDir(const QVariantMap &data)
{
    return page(data, "file_list", "total_count", Row::File);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserTypeListProDir(const QVariantMap &data)
{
    return page(data, "file_list", "total_count", Row::File);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserGpsListDic(const QVariantMap &data)
{
    return page(data, "file_list", nullptr, Row::Gps);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserAlbumListDir(const QVariantMap &data)
{
    return page(data, "album_list", "total", Row::Album);
}

KVFileListResponsePtr KVNormalDataRestApiHandle::parserAlbumListProDir(const QVariantMap &data)
{
    return page(data, "album_list", "total", Row::AlbumPro);
}

// Builds its rows separately from fileRow because a search carries extra fields and keeps hidden
// names. A change to how folders or live photos are recognised has to be made in both places.
QList<KVFileInfoPtr> KVNormalDataRestApiHandle::parserSearchList(const QVariantMap &data)
{
    // Sent once for the whole answer and copied into every row, so a single entry can be displayed
    // without the list it came from.
    const QString highlight = textAt(data, "high_light_character");
    QList<KVFileInfoPtr> files;
    // A search shows every match, hidden names included.
    for (const QVariant &value : listAt(data, "file_list")) {
        if (!objc::isDictionary(value))
            continue;
        const QVariantMap row = value.toMap();
        auto file = std::make_shared<KVFileInfo>();
        // Search rows fill both time fields from the same value, whereas fileRow sets only date
        // and albumRow only mtime.
        file->mtime = sizeAt(row, "mtime");
        file->date = file->mtime;
        file->size = sizeAt(row, "size");
        file->path = textAt(row, "path");
        file->name = textAt(row, "name");
        file->location = textAt(row, "location");
        file->isFavorites = objc::intValue(at(row, "is_favorites"));
        file->fileTagList = listAt(row, "tag_name_list");
        file->highlight_name = textAt(row, "highlight_name");
        file->text_type = objc::integerValue(at(row, "text_type"));
        file->high_light_character = highlight;
        if (objc::boolValue(at(row, "is_dir"))) {
            file->fileType = 6;
            file->defaultCoverImgName = QStringLiteral("file_folder");
        } else {
            file->fileType = file->acquireFileTypeWithName(file->name);
        }
        if (file->fileType == 3)
            setLivePhoto(*file, row);
        files.append(std::move(file));
    }
    return files;
}

// Reads the common fields first, then either the folder totals or one media section. Fields of the
// sections not chosen keep their initial values, so a reader should check isFolder before relying
// on the rest.
KVFileAttributePtr KVNormalDataRestApiHandle::parserFileAttribute(const QVariantMap &data)
{
    auto attribute = std::make_shared<KVFileAttribute>();
    attribute->size = sizeAt(data, "size");
    attribute->ctime = sizeAt(data, "mtime");
    attribute->fileTagList = listAt(data, "tag_list");
    attribute->isFolder = objc::boolValue(at(data, "is_dir"));
    if (attribute->isFolder) {
        // A folder ends here: its totals come from "folder_info", and "file_type" and
        // "advanced_attr" are not looked at.
        const QVariantMap folder = mapAt(data, "folder_info");
        attribute->totalFolderCount = objc::intValue(at(folder, "total_folder_count"));
        attribute->totalFileCount = objc::intValue(at(folder, "total_file_count"));
        attribute->totalSize = sizeAt(folder, "total_size");
        return attribute;
    }
    const QVariantMap advanced = mapAt(data, "advanced_attr");
    // The kind comes from the answer's own "file_type", not from the file name as in the list
    // rows. A missing value reads as 0 and lands in default, leaving just the common fields.
    switch (objc::intValue(at(data, "file_type"))) {
    case 1: {
        const QVariantMap video = mapAt(advanced, "video_info");
        attribute->width = objc::intValue(at(video, "width"));
        attribute->height = objc::intValue(at(video, "height"));
        attribute->bitrate = objc::intValue(at(video, "bitrate"));
        attribute->encode_type = textAt(video, "encode_type");
        attribute->duration_time = objc::longLongValue(at(video, "duration_time"));
        break;
    }
    case 2: {
        const QVariantMap audio = mapAt(advanced, "audio_info");
        attribute->duration_time = objc::longLongValue(at(audio, "duration_time"));
        attribute->bitrate = objc::intValue(at(audio, "bitrate"));
        attribute->song_name = textAt(audio, "song_name");
        attribute->album_name = textAt(audio, "album_name");
        attribute->artist_name = textAt(audio, "artist_name");
        attribute->encode_type = textAt(audio, "encode_type");
        break;
    }
    case 3: {
        const QVariantMap image = mapAt(advanced, "image_info");
        attribute->width = objc::intValue(at(image, "width"));
        attribute->height = objc::intValue(at(image, "height"));
        attribute->photo_time = objc::longLongValue(at(image, "photo_time"));
        attribute->vendor_name = textAt(image, "vendor_name");
        attribute->camera_type = textAt(image, "camera_type");
        attribute->aperture_value = textAt(image, "aperture_value");
        attribute->exposure_time = textAt(image, "exposure_time");
        attribute->iso_value = textAt(image, "iso_value");
        attribute->exposure_bias_val = textAt(image, "exposure_bias_val");
        attribute->focal_length = textAt(image, "focal_length");
        attribute->max_apeture_val = textAt(image, "max_apeture_val");
        attribute->meter_mode = textAt(image, "meter_mode");
        attribute->flashlight_on = textAt(image, "flashlight_on");
        attribute->GPS_version_id = textAt(image, "GPS_version_id");
        // Converted like the GPS list rows, so both positions are in the same system. The keys
        // differ from those of the rows by their "GPS_" prefix.
        const auto position = gcj02At(image, "GPS_latitude", "GPS_longtitude");
        attribute->GPS_latitude = position.latitude;
        attribute->GPS_longtitude = position.longitude;
        attribute->address = textAt(image, "location_str");
        break;
    }
    default:
        break;
    }
    return attribute;
}

// Flattens the answer into year and month pairs in the order received. Values are copied as they
// came, without conversion, so their kind is whatever the box sent.
QVariantMap KVNormalDataRestApiHandle::parserDateList(const QVariantMap &data)
{
    const QVariantList years = listAt(data, "year_list");
    QVariantList dates;
    for (const QVariant &value : years) {
        if (!objc::isDictionary(value))
            continue;
        const QVariantMap entry = value.toMap();
        // An entry that names no month cannot be shown; it is left out.
        if (!entry.contains(key("year")) || !entry.contains(key("month")))
            continue;
        dates.append(QVariantMap{{key("year"), entry.value(key("year"))}, {key("month"), entry.value(key("month"))}});
    }
    QVariantMap result;
    // Counts the entries received, not those kept: three entries of which one lacks a month give a
    // count of 3 and a "dateList" of 2.
    result.insert(key("count"), static_cast<qint64>(years.size()));
    // Passed on unconverted when present; without "total_count" it is 0, so the key exists in
    // every result.
    result.insert(key("total"), data.contains(key("total_count")) ? data.value(key("total_count")) : QVariant(0));
    result.insert(key("dateList"), dates);
    return result;
}
