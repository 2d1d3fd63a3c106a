/*
 * Converts between the engine's loosely typed QVariant values and the kit's file records. A
 * listing is read from the outside in, from page to list to item, and each level checks the shape
 * of its input before going deeper. A wrong shape fails the whole result with nullopt, while an
 * item with an unusable name or path is only left out and counted. Attributes are read separately,
 * with a type number deciding which group of fields is filled. In the other direction, records are
 * unwrapped or reduced to the path and bucket entries of a request. Nothing is kept between calls.
 */
#include "sdk/engine/EngineFileRecords.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/DMLocationConverter.h"

#include <limits>

namespace kv::engine {

namespace {

using namespace kv::objc;

QString textOf(const QVariantMap &map, const QString &key)
{
    return stringValue(map.value(key));
}

// Fills the fields that only pictures have; fileAttribute calls it for type 0. The keys are looked
// up exactly as spelled, including GPS_longtitude and max_apeture_val, so respelling one on this
// side alone would make its lookup miss.
void readPictureGroup(const QVariantMap &attr, KVFileAttribute &record)
{
    record.width = intValue(attr.value(QStringLiteral("width")));
    record.height = intValue(attr.value(QStringLiteral("height")));
    record.photo_time = longLongValue(attr.value(QStringLiteral("photo_time")));
    record.vendor_name = textOf(attr, QStringLiteral("vendor_name"));
    record.camera_type = textOf(attr, QStringLiteral("camera_type"));
    record.aperture_value = textOf(attr, QStringLiteral("aperture_value"));
    record.exposure_time = textOf(attr, QStringLiteral("exposure_time"));
    record.iso_value = textOf(attr, QStringLiteral("iso_value"));
    record.exposure_bias_val = textOf(attr, QStringLiteral("exposure_bias_val"));
    record.focal_length = textOf(attr, QStringLiteral("focal_length"));
    record.max_apeture_val = textOf(attr, QStringLiteral("max_apeture_val"));
    record.meter_mode = textOf(attr, QStringLiteral("meter_mode"));
    record.flashlight_on = textOf(attr, QStringLiteral("flashlight_on"));
    record.GPS_version_id = textOf(attr, QStringLiteral("GPS_version_id"));
    // Cameras record WGS-84; the maps the kit's callers show expect GCJ-02.
    const DMLocationConverter::Coordinate converted = DMLocationConverter::wgs84ToGcj02(
        {doubleValue(attr.value(QStringLiteral("GPS_latitude"))),
         doubleValue(attr.value(QStringLiteral("GPS_longtitude")))});
    // Both values come from a single conversion because the shift of each coordinate depends on
    // latitude and longitude together; they cannot be converted one at a time.
    record.GPS_latitude = converted.latitude;
    record.GPS_longtitude = converted.longitude;
    record.address = textOf(attr, QStringLiteral("address"));
}

} // namespace

// Tells whether a name is a single path component. The dot names are compared whole, so ".profile"
// and "..." pass while "." and ".." do not. An empty name also passes, so a caller that needs one
// must test for that separately.
bool isPlainName(const QString &name)
{
    return !name.contains(u'/') && !name.contains(QChar(0)) && name != u'.' && name != QStringLiteral("..");
}

// Returns null when the name or path cannot be used, which fileInfosFromList counts as left out.
// Album covers are read only on request.
KVFileInfoPtr fileInfoFromItem(const QVariantMap &item, bool withAlbumCovers)
{
    auto info = std::make_shared<KVFileInfo>();
    info->size = unsignedLongLongValue(item.value(QStringLiteral("size")));
    info->date = unsignedLongLongValue(item.value(QStringLiteral("date")));
    info->name = textOf(item, QStringLiteral("name"));
    info->path = textOf(item, QStringLiteral("path"));
    // The path is tested only for a NUL character, since slashes belong in it, while the name must
    // be a single component. The test comes before the remaining fields are read, so a rejected
    // item costs no further work.
    if (!isPlainName(info->name) || info->path.contains(QChar(0)))
        return nullptr;
    info->subFileCount = intValue(item.value(QStringLiteral("subFileCount")));
    // A folder gets type 6 whatever its name, so a folder called "trip.jpg" is not taken for a
    // picture. Only files are classified by their name, which is why the name has to be read
    // first.
    if (boolValue(item.value(QStringLiteral("isFolder")))) {
        info->fileType = 6;
        info->defaultCoverImgName = QStringLiteral("file_folder");
    } else {
        info->fileType = info->acquireFileTypeWithName(info->name);
    }
    info->bucketId = longLongValue(item.value(QStringLiteral("bucketId")));
    // List items keep the engine's coordinates; only the attribute record converts them.
    info->GPS_latitude = doubleValue(item.value(QStringLiteral("GPS_latitude")));
    info->GPS_longtitude = doubleValue(item.value(QStringLiteral("GPS_longtitude")));
    info->location = textOf(item, QStringLiteral("location"));
    info->videoDuration = unsignedLongLongValue(item.value(QStringLiteral("videoDuration")));
    info->isFavorites = intValue(item.value(QStringLiteral("isFavorites")));
    if (withAlbumCovers) {
        const QVariant covers = item.value(QStringLiteral("albumCovers"));
        // A value that is not an array leaves albumCovers as it was created, and the item is still
        // kept.
        if (isArray(covers))
            info->albumCovers = covers.toList();
    }
    return info;
}

// Distinguishes two kinds of bad input. Of three dictionaries with one named "a/b", two records
// are returned and one is logged as left out; if one of the three items is a number instead, the
// whole list is refused with nullopt.
std::optional<QList<KVFileInfoPtr>> fileInfosFromList(const QVariant &list, bool withAlbumCovers)
{
    if (!isArray(list))
        return std::nullopt;
    const QVariantList items = list.toList();
    QList<KVFileInfoPtr> infos;
    infos.reserve(items.size());
    qsizetype leftOut = 0;
    for (const QVariant &item : items) {
        if (!isDictionary(item))
            return std::nullopt;
        if (KVFileInfoPtr info = fileInfoFromItem(item.toMap(), withAlbumCovers))
            infos.append(std::move(info));
        else
            ++leftOut;
    }
    // Written once per list, after the loop, and with the count alone, so a long list of bad items
    // produces a single line.
    if (leftOut > 0)
        kv::SystemLog::write(QStringLiteral("KVFileList: left out %1 item(s) whose name or path is unusable").arg(leftOut));
    return infos;
}

// Reads one page of a listing. The form decides which optional parts are read: the extra counters
// for Full, the album covers for ShortWithAlbumCovers. Whatever is not read keeps the record's
// initial value.
std::optional<KVFileListResponsePtr> fileListPage(const QVariant &value, PageForm form)
{
    if (!isDictionary(value))
        return std::nullopt;
    const QVariantMap map = value.toMap();
    auto page = std::make_shared<KVFileListResponse>();
    page->count = intValue(map.value(QStringLiteral("count")));
    page->totalCount = intValue(map.value(QStringLiteral("totalCount")));
    page->timeStamp = intValue(map.value(QStringLiteral("timeStamp")));
    if (form == PageForm::Full) {
        page->dirCount = intValue(map.value(QStringLiteral("dirCount")));
        page->childCount = intValue(map.value(QStringLiteral("childCount")));
        page->needSort = intValue(map.value(QStringLiteral("needSort")));
    }
    const auto list = map.constFind(QStringLiteral("fileList"));
    // An absent fileList is accepted and leaves the page's list as created. A key that is present
    // with something other than an array fails the page, which is why the key is looked up instead
    // of just reading its value.
    if (list != map.constEnd()) {
        auto infos = fileInfosFromList(*list, form == PageForm::ShortWithAlbumCovers);
        if (!infos)
            return std::nullopt;
        // The counters stay as the engine sent them. With a count of 3 and one item left out,
        // fileList holds two records, so count must not be used as an index bound.
        page->fileList = std::move(*infos);
    }
    return page;
}

KVFileAttributePtr fileAttribute(const QVariantMap &attr)
{
    auto record = std::make_shared<KVFileAttribute>();
    record->size = unsignedLongLongValue(attr.value(QStringLiteral("size")));
    record->ctime = unsignedLongLongValue(attr.value(QStringLiteral("ctime")));
    record->isFolder = boolValue(attr.value(QStringLiteral("isFolder")));
    const auto type = attr.constFind(QStringLiteral("fileType"));
    // Without a type, only the size, time and folder flag are returned. Stopping here keeps an
    // absent type apart from 0, which selects the picture group.
    if (type == attr.constEnd())
        return record;
    // This numbering differs from KVFileInfo::fileType: a folder in a listing is 6, but 6 here
    // reaches the default, and the folder totals belong to 3.
    switch (longLongValue(*type)) {
    case 0:
        readPictureGroup(attr, *record);
        break;
    case 1:
        record->duration_time = longLongValue(attr.value(QStringLiteral("duration_time")));
        record->bitrate = intValue(attr.value(QStringLiteral("bitrate")));
        record->song_name = textOf(attr, QStringLiteral("song_name"));
        record->album_name = textOf(attr, QStringLiteral("album_name"));
        record->artist_name = textOf(attr, QStringLiteral("artist_name"));
        record->encode_type = textOf(attr, QStringLiteral("encode_type"));
        break;
    case 2:
        record->width = intValue(attr.value(QStringLiteral("width")));
        record->height = intValue(attr.value(QStringLiteral("height")));
        record->bitrate = intValue(attr.value(QStringLiteral("bitrate")));
        record->encode_type = textOf(attr, QStringLiteral("encode_type"));
        record->duration_time = longLongValue(attr.value(QStringLiteral("duration_time")));
        break;
    case 3:
        record->totalFolderCount = intValue(attr.value(QStringLiteral("totalFolderCount")));
        record->totalFileCount = intValue(attr.value(QStringLiteral("totalFileCount")));
        record->totalSize = unsignedLongLongValue(attr.value(QStringLiteral("totalSize")));
        break;
    // An unknown type is not an error; the record is returned with the common fields alone.
    default:
        break;
    }
    return record;
}

// All or nothing: one null record or empty path gives nullopt, so a request is not built for just
// part of the selection. An empty selection gives an empty list, not nullopt.
std::optional<QVariantList> pathAndBucketEntries(const QList<KVFileInfoPtr> &files)
{
    QVariantList entries;
    entries.reserve(files.size());
    for (const KVFileInfoPtr &file : files) {
        if (!file || file->path.isEmpty())
            return std::nullopt;
        entries.append(QVariantMap{{QStringLiteral("path"), file->path},
                                   {QStringLiteral("bucketId"), file->bucketId}});
    }
    return entries;
}

std::optional<QList<KVFileInfoPtr>> fileRecords(const QVariant &value)
{
    if (!value.isValid())
        return QList<KVFileInfoPtr>();
    // Demands the exact type, so a plain QVariantList is refused. Without this test value<T>()
    // would return an empty list for a type it cannot convert, and a wrong payload would look like
    // a result with no files.
    if (value.metaType() != QMetaType::fromType<QList<KVFileInfoPtr>>())
        return std::nullopt;
    return value.value<QList<KVFileInfoPtr>>();
}

// Narrows without wrapping around: 2147483647 is returned, while 2147483648 gives nullopt.
std::optional<qint32> fitInt32(qint64 value)
{
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(value);
}

// A separate unsigned overload is needed because the largest quint64 would turn into -1 if
// converted to qint64, and would then pass the signed check. The limit is cast to unsigned so that
// both sides compare as the same type; no lower bound is needed.
std::optional<qint32> fitInt32(quint64 value)
{
    if (value > static_cast<quint64>(std::numeric_limits<qint32>::max()))
        return std::nullopt;
    return static_cast<qint32>(value);
}

} // namespace kv::engine
