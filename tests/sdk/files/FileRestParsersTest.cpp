// The file answer parsers, the path rules and the address helpers, without a box.

#include "sdk/core/DMLocationConverter.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using H = KVNormalDataRestApiHandle;

// Text that does not parse, or whose top level is not an object, becomes an empty map without
// complaint. A typing slip in one of the literals therefore shows up as a parser that finds
// nothing.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).toVariant().toMap();
}

TEST(FileRestPathRules, DirectoryPathsAreNormalised)
{
    const struct { QString in; QString out; } cases[] = {
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("Photos/"), QStringLiteral("/Photos")},
        {QString(), QStringLiteral("/")},
        {QStringLiteral(""), QStringLiteral("")},
        {QStringLiteral("/a/b"), QStringLiteral("/a/b")},
        {QStringLiteral("/a/b/"), QStringLiteral("/a/b")},
        {QStringLiteral("a"), QStringLiteral("/a")},
    };
    for (const auto &c : cases) {
        const QString out = H::normalisedListPath(c.in);
        EXPECT_EQ(out, c.out) << c.in.toStdString();
        // QString's comparison treats a null text as equal to an empty one, so the line above
        // cannot tell them apart. This one can: a null path becomes "/", and an empty one stays
        // empty but not null.
        EXPECT_EQ(out.isNull(), false);
    }
}

TEST(FileRestPathRules, RenameTargetsStayInTheirFolder)
{
    // The last part of the old path is replaced and what comes before it is kept, including the
    // lack of a slash: x.txt gives y.txt, where a directory path would have gained one.
    EXPECT_EQ(H::renameTargetPath(QStringLiteral("/x.txt"), QStringLiteral("y.txt")), QStringLiteral("/y.txt"));
    EXPECT_EQ(H::renameTargetPath(QStringLiteral("x.txt"), QStringLiteral("y.txt")), QStringLiteral("y.txt"));
    EXPECT_EQ(H::renameTargetPath(QStringLiteral("/a/b/x.txt"), QStringLiteral("y.txt")), QStringLiteral("/a/b/y.txt"));
}

TEST(FileRestParsers, DirectoryRowsSkipHiddenNamesAndReadEachKind)
{
    // Eight entries go in and five rows come out: the name starting with a dot is dropped, and so
    // are the text and the number 7, which are not objects. The counts are taken as sent, 4 and 9,
    // and not made to agree with the rows.
    const auto page = H::parserPathFileListDir(json(R"({"count": 4, "total_count": 9, "file_list": [
        {"name": ".hidden.jpg", "path": "/.hidden.jpg"},
        {"name": "Pics", "path": "/Pics", "is_dir": true, "size": 0, "mtime": 5},
        {"name": "a.jpg", "path": "/a.jpg", "size": 10, "mtime": 7, "lp_value": 2, "is_favorites": true},
        {"name": "b.jpg", "path": "/b.jpg", "lp_value": 0},
        {"name": "m.mp4", "path": "/m.mp4", "duration": 61},
        "not a row", 7, {"name": 5, "size": "oops", "path": []}]})"));
    EXPECT_EQ(page->count, 4);
    EXPECT_EQ(page->totalCount, 9);
    ASSERT_TRUE(page->fileList);
    const auto &rows = *page->fileList;
    ASSERT_EQ(rows.size(), 5);
    // is_dir gives type 6; the rows without it get their type from the name, 3 for .jpg and 1 for
    // .mp4.
    EXPECT_EQ(rows[0]->fileType, 6u);
    EXPECT_EQ(rows[0]->defaultCoverImgName, QStringLiteral("file_folder"));
    EXPECT_EQ(rows[0]->date, 5u);
    EXPECT_EQ(rows[1]->fileType, 3u);
    // A non-zero lp_value marks a live photo and is kept as its subtype; the 0 of the next row
    // leaves both unset.
    EXPECT_TRUE(rows[1]->isLivePhoto);
    EXPECT_EQ(rows[1]->livePhotoSubType, 2);
    EXPECT_EQ(rows[1]->isFavorites, 1);
    EXPECT_EQ(rows[1]->size, 10u);
    EXPECT_FALSE(rows[2]->isLivePhoto);
    EXPECT_EQ(rows[2]->livePhotoSubType, 0);
    EXPECT_EQ(rows[3]->fileType, 1u);
    EXPECT_EQ(rows[3]->videoDuration, 61u);
    // A row of wrong types keeps its place with empty fields.
    EXPECT_EQ(rows[4]->name, QStringLiteral("5"));
    // Wrong types are converted, not rejected: the number 5 becomes the text "5", "oops" becomes 0
    // and the empty array an empty path.
    EXPECT_EQ(rows[4]->size, 0u);
    EXPECT_EQ(rows[4]->path, QStringLiteral(""));
}

TEST(FileRestParsers, VideoDurationOnlyInDirectoryAndConditionLists)
{
    const QVariantMap data = json(R"({"file_list": [{"name": "m.mp4", "path": "/m.mp4", "duration": 61}]})");
    using Parser = KVFileListResponsePtr (*)(const QVariantMap &);
    // The same row goes through five parsers, so a difference in duration comes from the parser.
    // The last three leave out the 61 that was sent and report 0.
    const struct { Parser parser; quint64 duration; const char *name; } cases[] = {
        {&H::parserPathFileListDir, 61, "directory"}, {&H::parserConditionListDir, 61, "condition"},
        {&H::parserTypeListDir, 0, "type"},           {&H::parserTypeListProDir, 0, "type pro"},
        {&H::parserGpsListDic, 0, "gps"},
    };
    for (const auto &c : cases) {
        const auto page = c.parser(data);
        ASSERT_EQ(page->fileList->size(), 1) << c.name;
        EXPECT_EQ(page->fileList->at(0)->videoDuration, c.duration) << c.name;
    }
}

TEST(FileRestParsers, GpsRowsAreInGcj02AndCountsWithoutTotal)
{
    const auto page = H::parserGpsListDic(json(R"({"count": 1, "total_count": 8, "file_list": [
        {"name": "a.jpg", "path": "/a.jpg", "latitude": 39.9, "longtitude": 116.4, "location": "Beijing", "is_dir": true}]})"));
    // The expected values come from the converter itself, so this test shows that the conversion
    // is applied, not that its formula is right. The check against 39.9 further down keeps a
    // converter that returns its input from passing.
    const auto expected = DMLocationConverter::wgs84ToGcj02({39.9, 116.4});
    ASSERT_EQ(page->fileList->size(), 1);
    const auto &row = page->fileList->at(0);
    EXPECT_DOUBLE_EQ(row->GPS_latitude, expected.latitude);
    EXPECT_DOUBLE_EQ(row->GPS_longtitude, expected.longitude);
    EXPECT_NE(row->GPS_latitude, 39.9);
    EXPECT_EQ(row->location, QStringLiteral("Beijing"));
    EXPECT_EQ(row->fileType, 3u); // by its name: a GPS row is never a folder
    EXPECT_EQ(page->totalCount, 0);
}

TEST(FileRestParsers, AlbumRowsTakeNamesFromPathsAndKeepEmptyCovers)
{
    // The overall number of albums arrives as total, not total_count; inside a row the same word
    // fills subFileCount.
    const QVariantMap data = json(R"({"count": 3, "total": 12, "album_list": [
        {"path": "/a/Summer", "mtime": 3, "total": 4, "is_favorites": 1, "is_hide": true,
         "cover_file_list": [{"path": "/a/Summer/1.jpg"}, {}, "junk"]},
        {"name": ".cache", "path": "/a/.cache"},
        {"name": "Named", "path": "/b/x"}]})");
    const auto plain = H::parserAlbumListDir(data);
    EXPECT_EQ(plain->count, 3);
    EXPECT_EQ(plain->totalCount, 12);
    // Three albums are sent, and .cache is dropped for its dot. The first has no name and takes
    // the last part of its path, Summer; the third has one and keeps it, although its path ends in
    // x.
    ASSERT_EQ(plain->fileList->size(), 2);
    const auto &summer = plain->fileList->at(0);
    EXPECT_EQ(summer->name, QStringLiteral("Summer"));
    EXPECT_EQ(summer->subFileCount, 4);
    EXPECT_EQ(summer->mtime, 3u);
    // The cover list keeps its length: an entry without a path and one that is not an object
    // become empty texts, so the positions do not shift.
    EXPECT_EQ(summer->albumCovers, (QVariantList{QStringLiteral("/a/Summer/1.jpg"), QStringLiteral(""), QStringLiteral("")}));
    // is_hide was sent as true. The plain parser leaves it out, and the pro parser below reads it
    // from the same data.
    EXPECT_FALSE(summer->isHide);
    EXPECT_EQ(summer->fileType, 0u);
    EXPECT_EQ(plain->fileList->at(1)->name, QStringLiteral("Named"));
    EXPECT_TRUE(H::parserAlbumListProDir(data)->fileList->at(0)->isHide);
}

TEST(FileRestParsers, SearchKeepsHiddenNamesAndSharesTheHighlight)
{
    const auto rows = H::parserSearchList(json(R"({"high_light_character": "ab", "file_list": [
        {"name": ".ab.jpg", "path": "/.ab.jpg", "mtime": 9, "lp_value": 1, "tag_name_list": ["t"], "text_type": 2},
        {"name": 12, "path": 34, "is_dir": 1},
        {"name": "doc.pdf"}]})"));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->name, QStringLiteral(".ab.jpg"));
    EXPECT_EQ(rows[0]->date, 9u);
    EXPECT_EQ(rows[0]->mtime, 9u);
    EXPECT_TRUE(rows[0]->isLivePhoto);
    EXPECT_EQ(rows[0]->fileTagList, QVariantList{QStringLiteral("t")});
    EXPECT_EQ(rows[0]->text_type, 2);
    EXPECT_EQ(rows[1]->name, QStringLiteral("12"));
    // Numbers sent as name or path are turned into text, so the row stays in the result.
    EXPECT_EQ(rows[1]->path, QStringLiteral("34"));
    EXPECT_EQ(rows[1]->fileType, 6u);
    EXPECT_EQ(rows[2]->path, QStringLiteral(""));
    EXPECT_EQ(rows[2]->location, QStringLiteral(""));
    // The highlight text sits beside the list in the answer and is copied into the rows, so a row
    // carries it without the answer.
    for (const auto &row : rows)
        EXPECT_EQ(row->high_light_character, QStringLiteral("ab"));
    EXPECT_TRUE(H::parserSearchList({}).isEmpty());
}

TEST(FileRestParsers, AttributesFollowTheFileType)
{
    // Two blocks are sent with different widths. file_type 3 selects image_info, so the width must
    // be 4000 and not the 1 of video_info.
    const auto image = H::parserFileAttribute(json(R"({"size": 5, "mtime": 6, "is_dir": false, "tag_list": ["x"],
        "file_type": 3, "advanced_attr": {"image_info": {"width": 4000, "height": 3000, "photo_time": 77,
        "vendor_name": "Cam", "GPS_latitude": 31.2, "GPS_longtitude": 121.5, "location_str": "Shanghai"},
        "video_info": {"width": 1}}})"));
    const auto expected = DMLocationConverter::wgs84ToGcj02({31.2, 121.5});
    EXPECT_EQ(image->width, 4000);
    EXPECT_EQ(image->photo_time, 77);
    EXPECT_EQ(image->vendor_name, QStringLiteral("Cam"));
    EXPECT_DOUBLE_EQ(image->GPS_latitude, expected.latitude);
    EXPECT_DOUBLE_EQ(image->GPS_longtitude, expected.longitude);
    EXPECT_EQ(image->address, QStringLiteral("Shanghai"));

    const auto video = H::parserFileAttribute(json(R"({"file_type": 1, "advanced_attr": {"video_info":
        {"width": 1920, "height": 1080, "bitrate": 800, "encode_type": "h264", "duration_time": 90}}})"));
    EXPECT_EQ(video->height, 1080);
    EXPECT_EQ(video->bitrate, 800);
    EXPECT_EQ(video->encode_type, QStringLiteral("h264"));
    EXPECT_EQ(video->duration_time, 90);

    const auto audio = H::parserFileAttribute(json(R"({"file_type": 2, "advanced_attr": {"audio_info":
        {"duration_time": 200, "song_name": "S", "album_name": "A", "artist_name": "R"}}})"));
    EXPECT_EQ(audio->duration_time, 200);
    EXPECT_EQ(audio->artist_name, QStringLiteral("R"));

    // Type 4 selects none of the nested blocks, so the width of 9 is ignored, while size, time and
    // tags are read all the same. The ctime field is filled from mtime.
    const auto other = H::parserFileAttribute(json(R"({"size": 5, "mtime": 6, "tag_list": ["x"], "file_type": 4,
        "advanced_attr": {"image_info": {"width": 9}}})"));
    EXPECT_EQ(other->size, 5u);
    EXPECT_EQ(other->ctime, 6u);
    EXPECT_EQ(other->fileTagList, QVariantList{QStringLiteral("x")});
    EXPECT_EQ(other->width, 0);

    // is_dir outranks file_type: although 3 would select image_info, the width stays 0 and the
    // numbers come from folder_info.
    const auto folder = H::parserFileAttribute(json(R"({"is_dir": true, "file_type": 3, "folder_info":
        {"total_folder_count": 2, "total_file_count": 3, "total_size": 4}, "advanced_attr": {"image_info": {"width": 9}}})"));
    EXPECT_TRUE(folder->isFolder);
    EXPECT_EQ(folder->totalFileCount, 3);
    EXPECT_EQ(folder->totalSize, 4u);
    EXPECT_EQ(folder->width, 0);
    // Nested values of the wrong kind read as nothing.
    EXPECT_EQ(H::parserFileAttribute(json(R"({"file_type": 3, "advanced_attr": []})"))->width, 0);
}

TEST(FileRestParsers, DateListsCountTheirEntries)
{
    const QVariantMap dates = H::parserDateList(json(R"({"year_list": [{"year": 2024, "month": 5}, {"year": 2023}, 3]})"));
    // count is the number of entries sent, 3, while dateList keeps the one that has both year and
    // month. The two can differ, so count must not be used as the length of the list.
    EXPECT_EQ(dates.value(QStringLiteral("count")).toInt(), 3);
    EXPECT_EQ(dates.value(QStringLiteral("total")).toInt(), 0);
    const QVariantList list = dates.value(QStringLiteral("dateList")).toList();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value(QStringLiteral("month")).toInt(), 5);
    EXPECT_EQ(H::parserDateList(json(R"({"total_count": 7})")).value(QStringLiteral("total")).toInt(), 7);
}

TEST(FileAddressHelpers, RealTypesAndThumbnailSuffixes)
{
    // Types 0 to 10 are covered; -1 and 11 lie just outside and give 0 with no suffix. Type 4, for
    // example, is real type 1 with the median suffix.
    const struct { qint64 type; qint64 real; const char *suffix; } cases[] = {
        {0, 0, ""}, {1, 1, "&THUMBNAIL=small"}, {2, 2, "&THUMBNAIL=median"}, {3, 0, ""},
        {4, 1, "&THUMBNAIL=median"}, {5, 0, ""}, {6, 1, "&THUMBNAIL=median"}, {7, 4, ""},
        {8, 5, ""}, {9, 6, ""}, {10, 7, ""}, {-1, 0, ""}, {11, 0, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(KVNormalDataManager::realTypeWithType(c.type), c.real) << c.type;
        EXPECT_EQ(KVNormalDataManager::thumbnailSuffixWithType(c.type), QLatin1String(c.suffix)) << c.type;
    }
}

TEST(FileAddressHelpers, EncodingNeverEncodesTwice)
{
    // A % followed by two hex digits is taken as already encoded and kept; otherwise it becomes
    // %25. So /50% off.jpg gives /50%25%20off.jpg, and /x%4, with one digit after the sign, gives
    // /x%254. The # is encoded too, since it would otherwise begin a fragment and cut the path
    // short.
    const struct { const char *in; const char *out; } cases[] = {
        {"http://h:1/file?path=/a b.jpg&kid=1", "http://h:1/file?path=/a%20b.jpg&kid=1"},
        {"http://h/file?path=/50% off.jpg", "http://h/file?path=/50%25%20off.jpg"},
        {"http://h/file?path=/a b#c.jpg", "http://h/file?path=/a%20b%23c.jpg"},
        {"http://h/file?path=%2Fa%20b.jpg&THUMBNAIL=median", "http://h/file?path=%2Fa%20b.jpg&THUMBNAIL=median"},
        {"http://h/file?path=/100%", "http://h/file?path=/100%25"},
        {"http://h/file?path=/x%4", "http://h/file?path=/x%254"},
        {"http://h/file?path=/\xe7\x85\xa7.jpg", "http://h/file?path=/%E7%85%A7.jpg"},
        {"http://h/[x]|{y}\"<>\\^`", "http://h/%5Bx%5D%7C%7By%7D%22%3C%3E%5C%5E%60"},
    };
    for (const auto &c : cases) {
        const QString once = KVNormalDataManager::encodedAddress(QString::fromUtf8(c.in));
        EXPECT_EQ(once, QString::fromUtf8(c.out)) << c.in;
        // A second pass changes nothing, because the %25 written by the first is itself a valid
        // escape: /x%254 does not grow into /x%25254.
        EXPECT_EQ(KVNormalDataManager::encodedAddress(once), once) << c.in;
    }
}

} // namespace
