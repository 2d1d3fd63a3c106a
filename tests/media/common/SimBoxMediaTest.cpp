/*
 * Starts a simulated box over a storage folder for each test and checks, mostly through real HTTP
 * requests on the loopback address, how it answers for whole files, byte ranges, thumbnails and
 * scripted faults. The fixture fills the folder and installs a picture codec before the box
 * starts; a test then builds request text, sends it over a plain socket and examines the parsed
 * answer. Requests are raw bytes, so odd hosts, paths and ranges reach the server exactly as
 * written. The client blocks the test thread and runs no event loop there, so the box has to serve
 * from elsewhere. The padded photo is shared by the whole suite, while the codec that was
 * installed before is put back after each test.
 */
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "sim/box/SimThumbnailMaker.h"
#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "platform/gui/ScreenPicture.h"
#include "tests/support/BoxStorageFolder.h"
#include "tests/support/gui/ExifJpegBuilder.h"
#include "tests/support/gui/Pictures.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

using kv::sim::SimBox;
using kv::sim::SimBoxMedia;

namespace {

struct Answer
{
    // Stays 0 when no connection was made or no full head came in time; the hang test relies on
    // this to recognise silence.
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool complete = false; // the connection ended after a full head
    int pieces = 0; // reads that brought bytes: how the answer arrived

    // Compares names without regard to case and returns the first match. An absent header and an
    // empty one both give an empty array, so a row that expects "" passes when the header was not
    // sent.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// Sends one raw request and reads until the server closes (or the time runs out).
Answer fetch(quint16 port, const QByteArray &request, int timeoutMs = 5000)
{
    Answer answer;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connection returns the untouched Answer, so a test sees it as status 0 and not as a
    // separate error.
    if (!socket.waitForConnected(2000))
        return answer;
    socket.write(request);
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    int pieces = 0;
    // Counts a read only if it brought bytes, since waitForReadyRead also returns on a timeout or
    // a disconnect with nothing to read.
    auto take = [&] {
        const QByteArray piece = socket.readAll();
        pieces += piece.isEmpty() ? 0 : 1;
        data += piece;
    };
    // Waits in slices of 100 ms so that the time limit is looked at even when the server stays
    // silent; a call may therefore overrun timeoutMs by about one slice. Content-Length is not
    // used to stop, so a server that keeps the connection open holds the caller until the limit.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        take();
    }
    // The server may close while its last bytes still lie in the socket's buffer; without this
    // last read the end of the body could be lost.
    take();
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    // Splitting at the line feed leaves a carriage return on the ends of lines, which trimmed()
    // removes from the header values below. From "HTTP/1.1 206 Partial Content" the second word
    // gives 206; value(1) gives an empty word, and so 0, if there is none.
    const QList<QByteArray> lines = data.left(end).split('\n');
    answer.status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Only the first colon divides name from value, so a value that holds colons itself stays
        // whole.
        const qsizetype colon = lines[i].indexOf(':');
        answer.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    // The 4 skips the blank line's "\r\n\r\n". The body is kept as it came: a short or cut one is
    // not an error here, and tests compare its size themselves.
    answer.body = data.mid(end + 4);
    answer.complete = socket.state() != QAbstractSocket::ConnectedState;
    answer.pieces = pieces;
    return answer;
}

// Asks for "Connection: close" because fetch() reads until the server closes; without it a kept
// connection would cost the full time limit. Lines in extraHeaders must each end with "\r\n", as
// only the blank line that ends the head is added after them.
QByteArray get(const QString &uri, const QByteArray &extraHeaders = {}, const QByteArray &version = "HTTP/1.1")
{
    QByteArray request = "GET " + uri.toLatin1() + ' ' + version + "\r\n";
    if (version == "HTTP/1.1")
        request += "Host: 127.0.0.1\r\nConnection: close\r\n";
    return request + extraHeaders + "\r\n";
}

// One flat colour compresses well, which keeps even a 4000 x 3000 picture far below the 12 MB to
// which the photo is padded.
QByteArray jpegOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 120, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 60);
    return bytes;
}

// A box whose storage holds a 12 MB photo (a 4000 x 3000 JPEG padded after its end marker),
// a small PNG, a text file and a name that needs encoding.
class SimBoxMediaTest : public ::testing::Test
{
protected:
    // The large picture is encoded once for the suite and only read by the tests, so they do not
    // pay for it again and again.
    static void SetUpTestSuite()
    {
        s_photo = new QByteArray(jpegOf(4000, 3000));
        // Pads to exactly 12 * 1024 * 1024 = 12582912 bytes, the total that tests expect in
        // Content-Range and Content-Length. Changing the size here means changing those texts too.
        s_photo->append(QByteArray(12 * 1024 * 1024 - s_photo->size(), '\0'));
    }
    static void TearDownTestSuite()
    {
        delete s_photo;
        s_photo = nullptr;
    }

    void SetUp() override
    {
        write(QStringLiteral("Photos/big.jpg"), *s_photo);
        write(QStringLiteral("Photos/a & b #1.png"), [] {
            QImage image(300, 600, QImage::Format_ARGB32);
            image.fill(Qt::blue);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            return bytes;
        }());
        write(QStringLiteral("notes.txt"), QByteArray("0123456789abcdefghij"));
        // The box pictures through the codec the application installs.
        previousCodec = kv::PictureCodec::installed();
        // The installed codec outlives the fixture, so the one found before is kept and restored
        // in TearDown. A test may therefore install another, or none, without affecting the next.
        kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
        box = std::make_unique<SimBox>(dir.path());
        ASSERT_TRUE(box->start());
    }
    void TearDown() override
    {
        // The box stops before the codec is exchanged, so it does not serve a request while the
        // codec changes under it.
        box.reset();
        kv::PictureCodec::install(previousCodec);
    }

    // Takes a path relative to the storage folder, without the leading slash that ask() uses, and
    // creates missing parent folders. A failed ASSERT leaves only this helper: called from SetUp
    // it still keeps the test body from running, but called from a test body the test goes on with
    // the failure recorded.
    void write(const QString &relative, const QByteArray &bytes)
    {
        QDir(dir.path()).mkpath(QFileInfo(dir.filePath(relative)).path());
        QFile file(dir.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The suffix goes behind the finished URI unencoded, so the caller chooses its separator, "&"
    // or "?". Header lines must end with "\r\n", as get() requires.
    Answer ask(const QString &boxPath, const QByteArray &headers = {}, const QString &suffix = {})
    {
        return fetch(box->http().port(), get(SimBoxMedia::fileUri(boxPath) + suffix, headers));
    }

    static QByteArray *s_photo;
    kv::test::BoxStorageFolder dir;
    std::shared_ptr<kv::PictureCodec> previousCodec;
    std::unique_ptr<SimBox> box;
};

QByteArray *SimBoxMediaTest::s_photo = nullptr;

} // namespace

// Both ends of a range count, so 0-51200 is 51201 bytes and not 51200.
TEST_F(SimBoxMediaTest, ARangeOfABigFileSendsOnlyThatRange)
{
    const Answer answer = ask(QStringLiteral("/Photos/big.jpg"), "Range: bytes=0-51200\r\n");
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.body.size(), 51201);
    EXPECT_EQ(answer.body, s_photo->left(51201));
    EXPECT_EQ(answer.header("Content-Range"), QByteArray("bytes 0-51200/12582912"));
    EXPECT_EQ(answer.header("Content-Type"), QByteArray("image/jpeg"));
    // The server's own count is checked as well as the received body: a server that read or sent
    // more than was asked could otherwise go unnoticed behind a correct-looking answer. One
    // request was made, so one entry is expected.
    const auto sent = box->http().sentBodies();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.constFirst().bytes, 51201);
    std::printf("range of 12 MB: %lld body bytes sent (%.2f %% of the file)\n",
                static_cast<long long>(sent.constFirst().bytes), 100.0 * sent.constFirst().bytes / s_photo->size());
}

// Three outcomes are kept apart: a range that can be met gives 206, a well-formed one that selects
// nothing gives 416 with the size alone, and one that cannot be read, or names several ranges, is
// ignored and gives the whole file with 200.
TEST_F(SimBoxMediaTest, RangeHeadersByTheRules)
{
    const QByteArray text("0123456789abcdefghij");
    struct Row
    {
        QByteArray range;
        int status;
        QByteArray body;
        QByteArray contentRange;
    };
    // The file has 20 bytes, so its last position is 19. "-10" means the last ten: 20 - 10 = 10,
    // hence 10-19. "-50" asks for more than there is and starts at 0, yet is still a 206. "5-2"
    // runs backwards and counts as unreadable, not as unsatisfiable.
    const std::vector<Row> rows = {
        {"bytes=-10", 206, "abcdefghij", "bytes 10-19/20"},
        {"bytes=5-", 206, text.mid(5), "bytes 5-19/20"},
        {"bytes=18-400", 206, "ij", "bytes 18-19/20"},             // an end past the size is cut
        {"bytes=20-25", 416, "", "bytes */20"},                     // a start past the end
        {"bytes=-0", 416, "", "bytes */20"},
        {"bytes=-50", 206, text, "bytes 0-19/20"},
        {"bytes=abc", 200, text, ""},                               // unreadable: the whole file
        {"items=0-1", 200, text, ""},
        {"bytes=5-2", 200, text, ""},
        {"bytes=0-1,4-5", 200, text, ""},
        {"bytes=--1", 200, text, ""},
        {"bytes=99999999999999999999-", 200, text, ""},
        {"bytes= 3 - 4 ", 206, "34", "bytes 3-4/20"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.range.toStdString());
        const Answer answer = ask(QStringLiteral("/notes.txt"), "Range: " + row.range + "\r\n");
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.body);
        EXPECT_EQ(answer.header("Content-Range"), row.contentRange);
    }
}

TEST_F(SimBoxMediaTest, HostsPathsAndMethods)
{
    const quint16 port = box->http().port();
    const QString uri = SimBoxMedia::fileUri(QStringLiteral("/notes.txt"));
    // HTTP/1.0 does not require a Host header, so this request is served without one.
    const Answer old = fetch(port, "GET " + uri.toLatin1() + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, QByteArray("0123456789abcdefghij"));
    EXPECT_EQ(fetch(port, "GET " + uri.toLatin1() + " HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n").status,
              400);
    EXPECT_EQ(fetch(port, "GET " + uri.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.2:9\r\nConnection: close\r\n\r\n").status,
              200);
    // HEAD must announce the 20 bytes a GET would bring and send none of them.
    const Answer head = fetch(port, "HEAD " + uri.toLatin1() + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), QByteArray("20"));
    EXPECT_TRUE(head.body.isEmpty());

    // The space, "&" and "#" have to be encoded by fileUri(); a bare "#" would start a fragment
    // and a bare space would end the target in the request line.
    EXPECT_EQ(ask(QStringLiteral("/Photos/a & b #1.png")).status, 200);
    EXPECT_EQ(ask(QStringLiteral("/missing.jpg")).status, 404);
    EXPECT_EQ(ask(QStringLiteral("/Photos")).status, 404);
    // Leaving the storage folder is 403, not the 404 of a missing file. The percent-encoded form
    // below must be treated alike, so the check has to hold for the decoded path.
    EXPECT_EQ(fetch(port, get(QStringLiteral("/file/../../etc/passwd"))).status, 403);
    EXPECT_EQ(fetch(port, get(QStringLiteral("/file/%2E%2E/%2E%2E/etc/passwd"))).status, 403);
}

TEST_F(SimBoxMediaTest, ThumbnailsAreJpegsWithinTheirSize)
{
    struct Row
    {
        QString path;
        QString suffix;
        QSize size;
    };
    // The picture is scaled to fit and keeps its aspect: 4000 x 3000 at a width of 256 has the
    // height 3000 * 256 / 4000 = 192, and the upright 300 x 600 is bound by its height, giving 128
    // x 256.
    const std::vector<Row> rows = {
        {QStringLiteral("/Photos/big.jpg"), QStringLiteral("&THUMBNAIL=small"), QSize(256, 192)},
        {QStringLiteral("/Photos/big.jpg"), QStringLiteral("&THUMBNAIL=median"), QSize(1024, 768)},
        {QStringLiteral("/Photos/big.jpg"), QStringLiteral("?THUMBNAIL=small&type=1"), QSize(256, 192)},
        {QStringLiteral("/Photos/a & b #1.png"), QStringLiteral("&THUMBNAIL=small"), QSize(128, 256)},
        {QStringLiteral("/Photos/a & b #1.png"), QStringLiteral("&THUMBNAIL=median"), QSize(300, 600)}, // not enlarged
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(QString(row.path + row.suffix).toStdString());
        const Answer answer = ask(row.path, {}, row.suffix);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), QByteArray("image/jpeg"));
        const QImage image = QImage::fromData(answer.body, "JPEG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), row.size);
    }
    EXPECT_EQ(ask(QStringLiteral("/notes.txt"), {}, QStringLiteral("&THUMBNAIL=small")).status, 404);
    // An unknown kind is a bad request even for a file that has no thumbnail anyway, so the kind
    // decides before the file does.
    EXPECT_EQ(ask(QStringLiteral("/notes.txt"), {}, QStringLiteral("&THUMBNAIL=huge")).status, 400);
    const QByteArray given = jpegOf(64, 48);
    // A thumbnail set by hand is sent byte for byte, even for a text file. This has to follow the
    // 404 check above, which it would otherwise turn into a 200.
    box->media().setThumbnail(QStringLiteral("/notes.txt"), QStringLiteral("small"), given);
    const Answer scripted = ask(QStringLiteral("/notes.txt"), {}, QStringLiteral("&THUMBNAIL=small"));
    EXPECT_EQ(scripted.status, 200);
    EXPECT_EQ(scripted.body, given);
}

TEST_F(SimBoxMediaTest, ThumbnailMakerReadsHeadersAndRefusesOddOnes)
{
    using kv::sim::SimThumbnailMaker;
    // The first 4096 bytes are enough, so the size comes from the header without decoding the
    // picture.
    EXPECT_EQ(SimThumbnailMaker::pictureSize(s_photo->left(4096)), QSize(4000, 3000));
    EXPECT_FALSE(SimThumbnailMaker::pictureSize(QByteArray()).has_value());
    EXPECT_FALSE(SimThumbnailMaker::pictureSize(QByteArray("\xFF\xD8\xFF", 3)).has_value());
    // A segment's length counts its own two bytes, so a length of 0 is impossible and must not be
    // stepped over. The explicit sizes in these lines keep the zero bytes, at which a plain C
    // string would end.
    EXPECT_FALSE(SimThumbnailMaker::pictureSize(QByteArray("\xFF\xD8\xFF\xE0\x00\x00", 6)).has_value());
    EXPECT_FALSE(SimThumbnailMaker::pictureSize(QByteArray("GIF89a\x00\x00\x05\x00", 10)).has_value());
    // GIF stores its sizes low byte first: 10 00 is 16 and 20 00 is 32. The line above has a width
    // of 0 and is refused.
    EXPECT_EQ(SimThumbnailMaker::pictureSize(QByteArray("GIF89a\x10\x00\x20\x00", 10)), QSize(16, 32));
}

// Four quadrants, red, green, blue and white from the top left: a thumbnail that is any other
// picture, or this one turned, mirrored or squeezed, does not pass for it.
namespace {

// The right and lower parts take what is left after the halving, so odd sizes are covered too.
// That matters because a new QImage starts with undefined pixels.
QImage thumbnailQuadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::white);
    return image;
}

} // namespace

TEST_F(SimBoxMediaTest, ThumbnailsAreTheStoredPictureScaled)
{
    const QImage picture = thumbnailQuadrants(1600, 1000);
    write(QStringLiteral("Photos/q.png"), kv::test::encodedPicture(picture, "PNG"));
    write(QStringLiteral("Photos/q.jpg"), kv::test::encodedPicture(picture, "JPEG", 95));
    write(QStringLiteral("Photos/q.bmp"), kv::test::encodedPicture(picture, "BMP"));
    struct Row
    {
        QString path;
        QString kind;
        QSize size;
    };
    const std::vector<Row> rows = {
        {QStringLiteral("/Photos/q.png"), QStringLiteral("small"), QSize(256, 160)},
        {QStringLiteral("/Photos/q.png"), QStringLiteral("median"), QSize(1024, 640)},
        {QStringLiteral("/Photos/q.jpg"), QStringLiteral("small"), QSize(256, 160)},
        {QStringLiteral("/Photos/q.jpg"), QStringLiteral("median"), QSize(1024, 640)},
        {QStringLiteral("/Photos/q.bmp"), QStringLiteral("median"), QSize(1024, 640)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(QString(row.path + u' ' + row.kind).toStdString());
        const Answer answer = ask(row.path, {}, QStringLiteral("&THUMBNAIL=") + row.kind);
        ASSERT_EQ(answer.status, 200);
        const QImage thumbnail = QImage::fromData(answer.body, "JPEG");
        ASSERT_EQ(thumbnail.size(), row.size);
        // The figures serve only the failure message; showsPicture() decides.
        const kv::PictureDifference difference = kv::pictureDifference(thumbnail, thumbnail.rect(), picture);
        EXPECT_TRUE(kv::showsPicture(thumbnail, thumbnail.rect(), picture))
            << "mean " << difference.mean << ", worst cell " << difference.worstCell;
        // Guards the comparison itself: mirrored left to right, red and green change places, and a
        // check that let this pass would prove nothing about the thumbnail.
        EXPECT_FALSE(kv::showsPicture(thumbnail, thumbnail.rect(), picture.mirrored(true, false)));
    }
}

// A progressive JPEG as an encoder writes it is pictured, its scans being few; a scan bomb
// made of its own tables (its first scan's header again and again, with no data, thousands of
// times) is refused before the decoder goes over the picture once per scan.
TEST_F(SimBoxMediaTest, ProgressivePicturesArePicturedAndScanBombsRefused)
{
    using kv::sim::SimThumbnailMaker;
    const QImage picture = thumbnailQuadrants(1600, 1000);
    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        writer.setQuality(90);
        ASSERT_TRUE(writer.write(picture));
    }
    // The lower bound makes sure the encoder really wrote a progressive file, and the upper one
    // that an ordinary picture stays within the limit the bomb is meant to exceed.
    const qint64 scans = SimThumbnailMaker::jpegScans(progressive, SimThumbnailMaker::kMaxJpegScans);
    EXPECT_GT(scans, 3); // more than one per component: progressive indeed
    EXPECT_LE(scans, SimThumbnailMaker::kMaxJpegScans);

    // The segments up to the first scan's header, and that header.
    const auto *bytes = reinterpret_cast<const uchar *>(progressive.constData());
    // Starts behind the two-byte start marker and hops from segment to segment. The big-endian
    // length counts itself but not the marker before it, so a length of 16 moves 18 bytes on. The
    // test for four remaining bytes keeps the length read inside the data; 0xDA marks the start of
    // a scan.
    qsizetype at = 2;
    while (at + 4 <= progressive.size() && bytes[at] == 0xFF && bytes[at + 1] != 0xDA)
        at += 2 + qFromBigEndian<quint16>(bytes + at + 2);
    ASSERT_TRUE(at + 4 <= progressive.size() && bytes[at + 1] == 0xDA);
    // Takes the marker and header only, without the compressed data that follows. Repeated behind
    // the original tables, it adds 2000 scans for very few bytes.
    const QByteArray scanHeader = progressive.mid(at, 2 + qFromBigEndian<quint16>(bytes + at + 2));
    const QByteArray bomb = progressive.left(at) + scanHeader.repeated(2000) + QByteArray("\xFF\xD9", 2);
    write(QStringLiteral("Photos/progressive.jpg"), progressive);
    write(QStringLiteral("Photos/scan-bomb.jpg"), bomb);

    const Answer pictured = ask(QStringLiteral("/Photos/progressive.jpg"), {}, QStringLiteral("&THUMBNAIL=small"));
    ASSERT_EQ(pictured.status, 200);
    const QImage thumbnail = QImage::fromData(pictured.body, "JPEG");
    ASSERT_EQ(thumbnail.size(), QSize(256, 160));
    EXPECT_TRUE(kv::showsPicture(thumbnail, thumbnail.rect(), picture));
    EXPECT_EQ(ask(QStringLiteral("/Photos/scan-bomb.jpg"), {}, QStringLiteral("&THUMBNAIL=small")).status, 404);
}

TEST_F(SimBoxMediaTest, PicturesTheBoxCannotReadHaveNoThumbnail)
{
    const QByteArray png = kv::test::encodedPicture(thumbnailQuadrants(64, 48), "PNG");
    // A header that claims 20,000 x 20,000 pixels: refused before anything is decoded.
    QByteArray huge = png;
    // In a PNG the 8-byte signature, the chunk length and the chunk name take 16 bytes; the width
    // follows at 16 and the height at 20, both big-endian.
    qToBigEndian<quint32>(20000, huge.data() + 16);
    qToBigEndian<quint32>(20000, huge.data() + 20);
    write(QStringLiteral("Photos/half.png"), png.left(png.size() / 2));
    write(QStringLiteral("Photos/garbage.jpg"), QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + QByteArray(3000, '\x55'));
    write(QStringLiteral("Photos/huge.png"), huge);
    write(QStringLiteral("Movies/clip.mp4"), QByteArray(4096, '\0'));
    // Half a picture, noise behind a JPEG start, an oversized claim and a film must give the same
    // 404 and the same text in both sizes, so a client needs to handle one answer only.
    for (const char *path : {"/Photos/half.png", "/Photos/garbage.jpg", "/Photos/huge.png", "/Movies/clip.mp4"}) {
        for (const char *kind : {"small", "median"}) {
            SCOPED_TRACE(std::string(path) + ' ' + kind);
            const Answer answer = ask(QLatin1String(path), {}, QStringLiteral("&THUMBNAIL=") + QLatin1String(kind));
            EXPECT_EQ(answer.status, 404);
            EXPECT_EQ(answer.body, QByteArray("no thumbnail for this file"));
        }
    }
    // Turned by its Exif orientation, the thumbnail stands upright, its aspect that of the
    // upright picture.
    kv::test::ExifSpec turned;
    // Orientation 6 asks for a quarter turn, so the stored 800 x 600 is shown as 600 x 800 and
    // fits as 600 * 256 / 800 = 192 by 256. Without the turn it would be 256 x 192.
    turned.orientation = 6;
    write(QStringLiteral("Photos/turned.jpg"), kv::test::ExifJpegBuilder::exifJpeg(800, 600, turned));
    const Answer upright = ask(QStringLiteral("/Photos/turned.jpg"), {}, QStringLiteral("&THUMBNAIL=small"));
    ASSERT_EQ(upright.status, 200);
    EXPECT_EQ(QImage::fromData(upright.body, "JPEG").size(), QSize(192, 256));
    // Without a codec (kv-sim on its own) the box pictures nothing; it never invents a picture.
    kv::PictureCodec::install(nullptr);
    // This same file has a thumbnail while a codec is installed. The step stands last because
    // requests after it would find none; TearDown restores the earlier codec.
    EXPECT_EQ(ask(QStringLiteral("/Photos/a & b #1.png"), {}, QStringLiteral("&THUMBNAIL=small")).status, 404);
}

TEST_F(SimBoxMediaTest, ScriptsShapeTheAnswer)
{
    const QString path = QStringLiteral("/Photos/big.jpg");
    // The head still promises 12582912 bytes while the connection ends after 1000, which is how a
    // client meets a broken transfer.
    SimBoxMedia::Script cut;
    cut.closeAfterBodyBytes = 1000;
    cut.times = 1;
    box->media().script(path, cut);
    Answer answer = ask(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 1000);
    EXPECT_EQ(answer.header("Content-Length"), QByteArray("12582912"));

    SimBoxMedia::Script ignore;
    ignore.ignoreRange = true;
    ignore.noContentLength = true;
    ignore.times = 1;
    box->media().script(QStringLiteral("/notes.txt"), ignore);
    // Two bytes are asked for and all 20 come with 200. With no length given, only the closing of
    // the connection marks the end of the body.
    answer = ask(QStringLiteral("/notes.txt"), "Range: bytes=0-1\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.header("Content-Length").isEmpty());
    EXPECT_EQ(answer.body, QByteArray("0123456789abcdefghij"));

    SimBoxMedia::Script trickle;
    trickle.trickleBytes = 5;
    trickle.trickleIntervalMs = 40;
    trickle.delayMs = 100;
    trickle.times = 1;
    box->media().script(QStringLiteral("/notes.txt"), trickle);
    answer = ask(QStringLiteral("/notes.txt"));
    EXPECT_EQ(answer.body, QByteArray("0123456789abcdefghij"));
    // Four pieces 40 ms apart: the reader sees them come separately, never all at once (a
    // busy machine may join neighbours, so two reads at least).
    EXPECT_GE(answer.pieces, 2);

    SimBoxMedia::Script hang;
    hang.hang = true;
    box->media().script(QString(), hang); // every file
    // The short limit of 400 ms keeps the wait for a silent server brief; no head arrives, so the
    // status stays 0. The scripts are cleared before the next request, as this one applies to
    // every file.
    answer = fetch(box->http().port(), get(SimBoxMedia::fileUri(QStringLiteral("/notes.txt"))), 400);
    EXPECT_EQ(answer.status, 0);
    box->media().clearScripts();
    EXPECT_EQ(ask(QStringLiteral("/notes.txt")).status, 200);
}

TEST_F(SimBoxMediaTest, CountsConnectionsOpenAtOnce)
{
    // Starts the maximum afresh, so earlier connections do not count towards the 4 expected at the
    // end.
    box->http().resetMaxOpenConnections();
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, box->http().port());
        ASSERT_TRUE(socket->waitForConnected(2000));
        sockets.push_back(std::move(socket));
    }
    // A client can be connected while the server has not yet taken the connection from the
    // system's queue, so the count is polled. The 30 s limit only matters when it never gets
    // there.
    QElapsedTimer clock;
    clock.start();
    while (box->http().openConnections() < 4 && clock.elapsed() < 30000)
        QThread::msleep(10);
    EXPECT_EQ(box->http().openConnections(), 4);
    // Destroying the sockets closes them. The server notices a little later, hence the second
    // wait; the maximum must still say 4 once the open count is back at 0.
    sockets.clear();
    clock.restart();
    while (box->http().openConnections() > 0 && clock.elapsed() < 30000)
        QThread::msleep(10);
    EXPECT_EQ(box->http().openConnections(), 0);
    EXPECT_EQ(box->http().maxOpenConnections(), 4);
}
