/*
 * Checks that an embedded thumbnail can be pulled out of the first bytes of a JPEG, from the
 * request on the wire down to single Exif fields. Some tests go the whole way through
 * XXJPEGThumbFileParser, which takes a file record, asks a local server and afterwards holds
 * rotation, scale and raw size. Others hand bytes straight to PhotoReplyReader, so no server
 * stands between the case and the parsing. RawReplyServer sends back exact bytes for malformed
 * replies, while PhotoBox serves stored pictures and counts what it sent. Parsers and results are
 * created anew for each picture, because they carry the outcome of one read.
 */
#include "tests/media/photo/PhotoTestSupport.h"
#include "tests/support/gui/ExifJpegBuilder.h"

#include "media/photo/PhotoMemoryStream.h"
#include "media/photo/PhotoReplyReader.h"
#include "media/photo/PhotoSocketStream.h"
#include "media/photo/XXJPEGThumbFileParser.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>

using kv::media::PhotoMemoryStream;
using kv::media::PhotoReplyReader;
using kv::media::PhotoThumbResult;
using kv::media::XXJPEGThumbFileParser;
using kv::test::ExifJpegBuilder;
using kv::test::ExifSpec;
using kv::test::PhotoBox;
using kv::test::RawReplyServer;

namespace {

constexpr int kTimeoutMs = 3000;

// The length is the caller's claim and is not checked against what follows, so a test can announce
// a full picture and then send only part of it.
QByteArray okHeader(qint64 length)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(length)
        + "\r\nConnection: close\r\n\r\n";
}

// Address and port are given twice, as fields of their own and inside the URL, so a test can spoil
// one and leave the other intact.
kv::media::XXFileModel rawModel(const RawReplyServer &server, const QString &path = QStringLiteral("/file/a.jpg"))
{
    kv::media::XXFileModel model;
    model.ipAddress = QStringLiteral("127.0.0.1");
    model.portValue = server.port();
    // The path is filled in last, so percent escapes in it, such as %20, are not taken for place
    // markers of arg().
    model.path = QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path);
    return model;
}

// The reader on plain bytes, handed out in small pieces as a socket would.
bool readBody(const QByteArray &body, PhotoThumbResult &result)
{
    // Pieces of 7 bytes do not line up with the segment fields, so a length, an identifier or an
    // IFD entry can be split over two reads. The reader has to keep reading until it has the count
    // it needs.
    PhotoMemoryStream stream(body, 7);
    return PhotoReplyReader::readThumbBody(stream, result);
}

// Counts what is pulled from a stream.
class CountingStream : public kv::media::PhotoByteStream
{
public:
    explicit CountingStream(kv::media::PhotoByteStream &inner) : m_inner(inner) {}
    qint64 readSome(char *buffer, qint64 count) override
    {
        const qint64 n = m_inner.readSome(buffer, count);
        // Only positive results are bytes; an end or an error is passed on unchanged and must not
        // alter the count.
        if (n > 0)
            consumed += n;
        return n;
    }
    qint64 consumed = 0;

private:
    kv::media::PhotoByteStream &m_inner;
};

} // namespace

TEST(JPEGThumbReader, SendsExactlyTheRangeRequestWithoutHost)
{
    // The target is the address's own path: a path holding the port's digits is not cut there.
    RawReplyServer server({okHeader(0)});
    const QString port = QString::number(server.port());
    const struct
    {
        QString path;
        QByteArray target;
    } rows[] = {
        {QStringLiteral("/file/Photos/a.jpg"), "/file/Photos/a.jpg"},
        {QStringLiteral("/%1/a.jpg").arg(port), "/" + port.toLatin1() + "/a.jpg"},
        {QStringLiteral("/file/IMG_%1.jpg").arg(port), "/file/IMG_" + port.toLatin1() + ".jpg"},
        {QStringLiteral("/file/a%20b%26c.jpg?x=1&THUMBNAIL=small"), "/file/a%20b%26c.jpg?x=1&THUMBNAIL=small"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        // The reply announces no body, so the parser has nothing to return; the row is about the
        // request text that the server recorded. Range ends are inclusive, so 0-51200 asks for
        // 51,201 bytes.
        XXJPEGThumbFileParser parser(kTimeoutMs);
        EXPECT_TRUE(parser.JPEGThumbFileWithOriginFileModel(rawModel(server, row.path)).isEmpty());
        EXPECT_EQ(server.lastRequest(),
                  "GET " + row.target + " HTTP/1.0\r\nConnection:close\r\nRange:bytes=0-51200\r\n\r\n");
    }
}

TEST(JPEGThumbReader, RefusesRecordsItCannotAskFor)
{
    RawReplyServer server({okHeader(0)});
    auto base = rawModel(server);
    // Each row is a copy of a working record with one field spoiled, so a refusal can only come
    // from that field. The rows that change the address or port keep a good URL in path: code that
    // took the target from the URL instead would connect and be counted below.
    const auto with = [&](auto change) {
        auto model = base;
        change(model);
        return model;
    };
    const kv::media::XXFileModel rows[] = {
        with([](auto &m) { m.ipAddress = QString(); }),
        with([](auto &m) { m.portValue = 0; }),
        with([](auto &m) { m.portValue = 70000; }),
        with([](auto &m) { m.portValue = -5; }),
        with([](auto &m) { m.ipAddress = QStringLiteral("localhost"); }),
        with([](auto &m) { m.ipAddress = QStringLiteral("127.1"); }),
        with([](auto &m) { m.ipAddress = QStringLiteral("::1"); }),
        with([](auto &m) { m.path += QStringLiteral("\r\nHost: evil"); }),
        with([](auto &m) { m.path = QStringLiteral("http://127.0.0.1/a b.jpg"); }),
        with([](auto &m) { m.path += QChar(0); }),
        with([](auto &m) { m.path = QString(); }),
    };
    for (const auto &model : rows) {
        XXJPEGThumbFileParser parser(kTimeoutMs);
        EXPECT_TRUE(parser.JPEGThumbFileWithOriginFileModel(model).isEmpty()) << model.path.toStdString();
    }
    // An empty answer alone could also come from a failed request. Zero connections over all the
    // rows shows that the records were turned down before a socket was opened.
    EXPECT_EQ(server.connections(), 0);
}

TEST(JPEGThumbReader, ExifThumbnailOrientationAndScaleFromTheBox)
{
    PhotoBox box;
    ASSERT_TRUE(box.started);
    const QByteArray thumbnail = ExifJpegBuilder::thumbnailJpeg();
    const struct
    {
        bool bigEndian;
        quint16 orientation;
        // Orientations 6, 8 and 3 become -90, 90 and 180 degrees and 1 becomes 0, while the
        // mirrored values 2 and 7 come out as they are. A caller therefore cannot read each value
        // as an angle.
        qint32 rotation;
    } rows[] = {
        {false, 6, -90}, {false, 2, 2}, {false, 1, 0}, {true, 8, 90}, {true, 3, 180}, {true, 6, -90}, {false, 7, 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.bigEndian ? "MM" : "II") << " orientation " << row.orientation);
        ExifSpec spec;
        spec.bigEndian = row.bigEndian;
        spec.orientation = row.orientation;
        spec.pixelWidth = 4000;
        spec.pixelHeight = 3000;
        // Orientation 6 occurs in both byte orders, so the order is part of the name: o60.jpg and
        // o61.jpg are two files on the box.
        const QString path = QStringLiteral("/Photos/o%1%2.jpg").arg(row.orientation).arg(row.bigEndian);
        box.put(path, ExifJpegBuilder::exifJpeg(64, 48, spec));
        XXJPEGThumbFileParser parser(kTimeoutMs);
        const QByteArray data = parser.JPEGThumbFileWithOriginFileModel(*box.model(path));
        EXPECT_EQ(data, thumbnail);
        EXPECT_EQ(QImage::fromData(data).size(), QSize(16, 12));
        EXPECT_EQ(parser.originImgRotation(), row.rotation);
        // The scale is the shorter side over the longer, here 3000 / 4000.
        EXPECT_FLOAT_EQ(parser.originImgScaleValue(), 0.75f);
        // An Exif thumbnail is a JPEG that carries its own size, so the separate raw size stays
        // invalid.
        EXPECT_FALSE(parser.rawThumbnailSize().isValid());
    }
}

TEST(JPEGThumbReader, PixelSizesAsShortOrLong)
{
    const struct
    {
        std::optional<quint32> width;
        // TIFF type 3 is a 16-bit SHORT and type 4 a 32-bit LONG. A side of 70000 does not fit in
        // 16 bits, so that row needs LONG for its width.
        quint16 widthType;
        std::optional<quint32> height;
        quint16 heightType;
        float scale;
    } rows[] = {
        {4000, 4, 3000, 3, 0.75f},
        {3000, 3, 4000, 4, 0.75f},
        {1080, 3, 1920, 3, 0.5625f},
        {70000, 4, 35000, 4, 0.5f},
        {4000, 4, std::nullopt, 3, 0.0f}, // a missing height leaves the scale at 0
        {0, 4, 3000, 3, 0.0f},
    };
    for (const auto &row : rows) {
        ExifSpec spec;
        // Ties the byte order to the width's type, so that the rows cover both. A SHORT fills only
        // the first two bytes of the four-byte value field, so reading the field as one 32-bit
        // number would give a wrong size in big-endian data.
        spec.bigEndian = row.widthType == 3;
        spec.pixelWidth = row.width;
        spec.pixelWidthType = row.widthType;
        spec.pixelHeight = row.height;
        spec.pixelHeightType = row.heightType;
        PhotoThumbResult result;
        // The picture is built as 8 by 8, a ratio of 1, so the expected scales can only come from
        // the Exif sizes. A missing or zero side spoils the scale but not the thumbnail, hence
        // true in every row.
        EXPECT_TRUE(readBody(ExifJpegBuilder::exifJpeg(8, 8, spec), result));
        EXPECT_FLOAT_EQ(result.scale, row.scale);
    }
}

TEST(JPEGThumbReader, JfifThumbnailIsTheRawPixels)
{
    PhotoBox box;
    ASSERT_TRUE(box.started);
    // The explicit length is needed because the zero bytes would otherwise end the literal early.
    // Two pixels of three bytes each make 6.
    const QByteArray rgb("\xFF\x00\x00\x00\x00\xFF", 6);
    const QByteArray picture = ExifJpegBuilder::jfifWithThumbnail(32, 32, 2, 1, rgb);
    // Bytes 0 to 3 are the markers FF D8 FF E0, so 4 and 5 hold the big-endian segment length.
    // This checks the built picture before the parser is judged by it.
    ASSERT_EQ(quint8(picture[5]), 22); // L = 16 + 6
    box.put(QStringLiteral("/j.jpg"), picture);
    XXJPEGThumbFileParser parser(kTimeoutMs);
    EXPECT_EQ(parser.JPEGThumbFileWithOriginFileModel(*box.model(QStringLiteral("/j.jpg"))), rgb);
    // Raw RGB bytes have no header, so a caller needs this size to make an image of them: 6 bytes
    // could be 2 by 1 or 1 by 2.
    EXPECT_EQ(parser.rawThumbnailSize(), QSize(2, 1));
    EXPECT_EQ(parser.originImgRotation(), 0);
    EXPECT_EQ(parser.originImgScaleValue(), 0.0f);

    // Without a thumbnail in the JFIF segment, the Exif segment behind it gives one.
    ExifSpec spec;
    spec.orientation = 8;
    box.put(QStringLiteral("/je.jpg"), ExifJpegBuilder::jfifThenExif(32, 32, spec));
    XXJPEGThumbFileParser second(kTimeoutMs);
    EXPECT_EQ(second.JPEGThumbFileWithOriginFileModel(*box.model(QStringLiteral("/je.jpg"))),
              ExifJpegBuilder::thumbnailJpeg());
    EXPECT_EQ(second.originImgRotation(), 90);
}

TEST(JPEGThumbReader, BrokenPicturesGiveNone)
{
    const auto exif = [](auto change) {
        ExifSpec spec;
        spec.orientation = 6;
        change(spec);
        return ExifJpegBuilder::exifJpeg(16, 16, spec);
    };
    // A little further down, single bytes of this picture are changed or cut. The identifier sits
    // at offset 6, after two markers and a length of two bytes each; the search for the
    // thumbnail's FF D8 starts at 4 to pass over the picture's own.
    const QByteArray good = exif([](ExifSpec &) {});
    const QByteArray jfifNoThumb = ExifJpegBuilder::qtJpeg(16, 16);
    // The rows follow the reading order, from the start of the image through APP0 and APP1 to the
    // thumbnail. In the row too short for its pixels, 2 by 1 pixels need a length of 16 + 6 = 22,
    // but the segment says 19 and holds 3 pixel bytes. The offset 0xFFFFFFF0 lies so near the
    // 32-bit limit that adding 16 or more wraps round to a small number, which a plain bounds
    // check on the sum would accept.
    const struct
    {
        const char *name;
        QByteArray bytes;
    } rows[] = {
        {"empty", QByteArray()},
        {"no start of image", good.mid(2)},
        {"another marker first", QByteArray("\xFF\xD8\xFF\xDB\x00\x04\x00\x00", 8)},
        {"JFIF without thumbnail and no APP1", jfifNoThumb},
        {"wrong APP0 identifier", QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFXX\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20)},
        {"APP0 length below 2", QByteArray("\xFF\xD8\xFF\xE0\x00\x01", 6)},
        {"APP0 too short for its pixels",
         QByteArray("\xFF\xD8\xFF\xE0\x00\x13JFIF\0\x01\x01\x00\x00\x01\x00\x01\x02\x01\x01\x02\x03", 23)},
        {"wrong APP1 identifier", QByteArray(good).replace(6, 4, "Exix")},
        {"thumbnail without FF D8", exif([](ExifSpec &s) { s.thumbnail = QByteArray(300, 'x'); })},
        {"IFD0 offset below 8", exif([](ExifSpec &s) { s.ifd0Offset = 4; })},
        {"IFD0 outside the segment", exif([](ExifSpec &s) { s.ifd0Offset = 0x00FFFFFF; })},
        {"backward Exif IFD offset", exif([](ExifSpec &s) { s.exifIfdOffset = 8; })},
        {"65,535 IFD entries in a short segment", exif([](ExifSpec &s) { s.ifd0Count = 65535; })},
        {"thumbnail length 0x7fffffff", exif([](ExifSpec &s) { s.thumbLength = 0x7fffffff; })},
        {"thumbnail offset past the segment", exif([](ExifSpec &s) { s.thumbOffset = 0xFFFFFFF0; })},
        {"no IFD1", exif([](ExifSpec &s) { s.withIfd1 = false; })},
        {"no thumbnail entries", exif([](ExifSpec &s) { s.withThumbnail = false; })},
        {"cut inside IFD0", good.left(30)},
        {"cut inside the thumbnail", good.left(good.indexOf("\xFF\xD8", 4) + 40)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PhotoThumbResult result;
        EXPECT_FALSE(readBody(row.bytes, result));
        // A failed read must not leave part of a thumbnail behind, as in the row cut 40 bytes into
        // it.
        EXPECT_TRUE(result.thumbnail.isEmpty());
    }
    // The rotation read before a missing IFD1 stays.
    PhotoThumbResult result;
    // So false means that there is no thumbnail, not that the other fields are unset.
    EXPECT_FALSE(readBody(exif([](ExifSpec &s) { s.withIfd1 = false; }), result));
    EXPECT_EQ(result.rotation, -90);
}

TEST(JPEGThumbReader, RepliesThatEndTheFetch)
{
    ExifSpec spec;
    spec.orientation = 6;
    const QByteArray picture = ExifJpegBuilder::exifJpeg(16, 16, spec);
    const struct
    {
        const char *name;
        // The second member, where given, makes the server reset the connection instead of closing
        // it.
        RawReplyServer::Reply reply;
    } rows[] = {
        // A body follows, but the header says there is none: it is not read.
        {"Content-Length: 0", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + picture}},
        {"a header without end", {"HTTP/1.1 206 Partial Content\r\nContent-Length: 5"}},
        {"a 70,000-byte header", {"HTTP/1.1 206 Partial Content\r\nX-Pad: " + QByteArray(70000, 'a') + "\r\n\r\n" + picture}},
        {"nothing at all", {QByteArray()}},
        {"a reset in the body", {okHeader(picture.size()) + picture.left(60), true}},
        {"a close in the body", {okHeader(picture.size()) + picture.left(60)}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row starts the count at zero, so one connection means that the
        // parser asked once and did not try again after the bad reply.
        RawReplyServer server(row.reply);
        XXJPEGThumbFileParser parser(kTimeoutMs);
        EXPECT_TRUE(parser.JPEGThumbFileWithOriginFileModel(rawModel(server)).isEmpty());
        EXPECT_EQ(server.connections(), 1);
    }
    // The same picture with a plain header is read.
    RawReplyServer server({okHeader(picture.size()) + picture});
    XXJPEGThumbFileParser parser(kTimeoutMs);
    EXPECT_EQ(parser.JPEGThumbFileWithOriginFileModel(rawModel(server)), ExifJpegBuilder::thumbnailJpeg());
}

TEST(JPEGThumbReader, ATwelveMegabytePictureCostsOneSmallRange)
{
    PhotoBox box;
    ASSERT_TRUE(box.started);
    ExifSpec spec;
    spec.orientation = 6;
    spec.pixelWidth = 4000;
    spec.pixelHeight = 3000;
    const QByteArray picture = ExifJpegBuilder::padded(ExifJpegBuilder::exifJpeg(4000, 3000, spec), 12'000'000);
    box.put(QStringLiteral("/big.jpg"), picture);
    XXJPEGThumbFileParser parser(kTimeoutMs);
    EXPECT_EQ(parser.JPEGThumbFileWithOriginFileModel(*box.model(QStringLiteral("/big.jpg"))),
              ExifJpegBuilder::thumbnailJpeg());
    EXPECT_FLOAT_EQ(parser.originImgScaleValue(), 0.75f);
    // The count comes from the box, so it also covers bytes that were sent but never read by the
    // parser.
    const qint64 sent = box.bodyBytesSent(QStringLiteral("/big.jpg"));
    // Guards the upper bound below, which a count of zero would also meet.
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, PhotoReplyReader::kThumbRangeBytes);
    std::printf("embedded thumbnail of a %lld-byte picture: %lld body bytes sent (%.2f %% of the file)\n",
                static_cast<long long>(picture.size()), static_cast<long long>(sent), 100.0 * sent / picture.size());
}

TEST(JPEGThumbReader, AServerIgnoringTheRangeIsReadNoFurtherThanIt)
{
    // The thumbnail lies past the first 51,201 bytes, so only the bound stops the reader.
    PhotoBox box;
    ASSERT_TRUE(box.started);
    ExifSpec spec;
    // The thumbnail starts with FF D8, so its content is no reason to refuse it. Its 60,002 bytes
    // still fit in one segment, whose 16-bit length ends at 65,535, but not in the requested
    // range.
    spec.thumbnail = QByteArray("\xFF\xD8", 2) + QByteArray(60000, 'x');
    const QByteArray picture = ExifJpegBuilder::padded(ExifJpegBuilder::exifJpeg(64, 64, spec), 12'000'000);
    box.put(QStringLiteral("/far.jpg"), picture);
    kv::sim::SimBoxMedia::Script script;
    script.ignoreRange = true;
    box.box->media().script(QStringLiteral("/far.jpg"), script);

    const auto model = box.model(QStringLiteral("/far.jpg"));
    kv::media::PhotoSocketStream socket(kTimeoutMs);
    // The first of two equal requests only measures the reply header, because the counting stream
    // cannot tell header bytes from body bytes.
    ASSERT_TRUE(socket.ask(model->ipAddress, model->portValue, PhotoReplyReader::thumbRequest(model->path)));
    CountingStream counted(socket);
    const auto header = PhotoReplyReader::readReplyHeader(counted);
    ASSERT_TRUE(header.has_value());
    // Status 200 instead of 206 confirms that the box ignored the range and offers the whole file.
    EXPECT_TRUE(header->startsWith("HTTP/1.1 200")) << header->constData();
    // Taken off the second count below. This works only if the header reader stops right at the
    // blank line and both replies have headers of the same length.
    const qint64 headerBytes = counted.consumed;
    socket.close();

    PhotoThumbResult result;
    kv::media::PhotoSocketStream again(kTimeoutMs);
    ASSERT_TRUE(again.ask(model->ipAddress, model->portValue, PhotoReplyReader::thumbRequest(model->path)));
    CountingStream whole(again);
    // False, since the range ends before the thumbnail does.
    EXPECT_FALSE(PhotoReplyReader::readThumbReply(whole, result));
    // Equality checks both sides: the reader neither gave up early nor took one byte past the
    // bound.
    EXPECT_EQ(whole.consumed - headerBytes, PhotoReplyReader::kThumbRangeBytes);
    std::printf("a server ignoring Range: the reader took %lld body bytes\n",
                static_cast<long long>(whole.consumed - headerBytes));
}
