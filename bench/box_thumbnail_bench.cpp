// The simulated box's thumbnails of a folder of camera pictures, each stated as a ratio to
// decoding one of those pictures at full size in the same run, so a slow or busy machine does
// not decide the outcome. The folder is asked as a client asks (every thumbnail at once
// through one network access manager, which keeps a few connections to the box):
// - a folder of 4000 x 3000 JPEGs (100; 12 in the shortest run) on a box that has kept
//   nothing: the time per picture until the last answer costs at most kMaxFolderRatio times
//   one full-size decode (a box that decoded each whole on its listener's thread: about 1);
// - the same folder asked again, answered from what the box kept: at most kMaxKeptRatio;
// - a 1 MiB file read asked on a connection of its own while a dozen of the folder's
//   thumbnails are being made: at most kMaxReadRatio (a box that made them on its listener's
//   thread answers it after those under way: at least 1).
// - one of the folder's pictures asked while three scan bombs (camera-sized JPEGs of 20,000
//   empty scans, each of which the decoder would go over the whole picture for) hold the
//   box's workers: its time from asking to its answer costs at most kMaxBesideBombsRatio
//   (a box that decodes them holds the picture for tens of seconds: over 100).
// Outside the shortest run it also prints, without a target, the figures of the largest
// pictures the box pictures (8192 x 4096, 32 megapixels) as JPEG and as PNG: one asked alone,
// and 20 of them asked at once, each on a connection of its own, with a file read asked last;
// and, with a target, the peak memory that the thumbnails of three such progressive JPEGs asked
// at once add to the process, at most kMaxProgressivePeakRatio times what one asked alone adds
// (a box that decodes them together: about 3).

#include "bench/BenchMain.h"

#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/support/BoxStorageFolder.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

constexpr double kMaxFolderRatio = 0.4;
constexpr double kMaxKeptRatio = 0.02;
constexpr double kMaxReadRatio = 0.25;
constexpr double kMaxBesideBombsRatio = 2.0;
constexpr double kMaxProgressivePeakRatio = 1.5;
constexpr int kBombs = 3;
constexpr int kBombScans = 20000;
constexpr int kLargeAtOnce = 20;
constexpr int kAnswerGuardMs = 120000;

int pictureCount()
{
    return kv::bench::shortest() ? 12 : 100;
}

int distinctPictures()
{
    return kv::bench::shortest() ? 2 : 4;
}

struct Scratch
{
    kv::test::BoxStorageFolder dir;
    QStringList distinct;   // the pictures as made, full paths
    QStringList folder;     // box paths of the folder's pictures
    QByteArray readBytes;   // the file read meanwhile
    QStringList largeJpegs; // box paths: 20 names for each 32-megapixel picture
    QStringList largePngs;
    QStringList bombs;             // box paths of the scan bombs
    QStringList largeProgressive;  // box paths: 3 names for a progressive 32-megapixel picture
    std::unique_ptr<kv::sim::SimBox> warm; // a box that has made the folder's thumbnails
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

// A camera-like picture: a gradient under fine noise, so the decoder has real work and the
// JPEG the size of a camera's (a few MB).
QImage cameraPicture(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int noise = static_cast<int>(random.bounded(24u)) - 12;
            line[x] = qRgb(std::clamp(x * 255 / width + noise, 0, 255), std::clamp(y * 255 / height + noise, 0, 255),
                           std::clamp(static_cast<int>(seed * 40 % 256) + noise, 0, 255));
        }
    }
    return image;
}

QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

QByteArray progressiveJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.setQuality(90);
    writer.write(image);
    return bytes;
}

// A scan bomb: a small progressive JPEG's segments up to its first scan, its frame claiming
// `size`, then that first scan's header `scans` times with no data after any, then the end.
QByteArray scanBomb(QSize size, int scans)
{
    QByteArray bytes = progressiveJpeg(cameraPicture(64, 48, 7));
    auto *data = reinterpret_cast<uchar *>(bytes.data());
    qsizetype at = 2;
    while (at + 4 <= bytes.size() && data[at] == 0xFF && data[at + 1] != 0xDA) {
        if (data[at + 1] == 0xC2 && at + 9 <= bytes.size()) {
            qToBigEndian<quint16>(static_cast<quint16>(size.height()), data + at + 5);
            qToBigEndian<quint16>(static_cast<quint16>(size.width()), data + at + 7);
        }
        at += 2 + qFromBigEndian<quint16>(data + at + 2);
    }
    if (at + 4 > bytes.size() || data[at + 1] != 0xDA)
        return {};
    const QByteArray scan = bytes.mid(at, 2 + qFromBigEndian<quint16>(data + at + 2));
    return bytes.left(at) + scan.repeated(scans) + QByteArray("\xFF\xD9", 2);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct Fetched
{
    int status = 0;
    QByteArray body;
    qint64 doneNs = -1; // on the clock given, when the answer had come whole
};

// Sends each request on a connection of its own, all at once (`last` after the others), and
// runs the event loop until every answer has come or the guard runs out.
std::vector<Fetched> fetchAll(quint16 port, const QStringList &uris, const QElapsedTimer &clock)
{
    std::vector<Fetched> fetched(uris.size());
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QEventLoop loop;
    int open = 0;
    for (qsizetype i = 0; i < uris.size(); ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket *s = socket.get();
        auto data = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, data] { *data += s->readAll(); });
        const auto finish = [s, data, &fetched, &open, &loop, &clock, i] {
            if (fetched[i].doneNs >= 0)
                return;
            *data += s->readAll();
            fetched[i].doneNs = clock.nsecsElapsed();
            const qsizetype end = data->indexOf("\r\n\r\n");
            if (end > 0) {
                fetched[i].status = data->left(end).split(' ').value(1).toInt();
                fetched[i].body = data->mid(end + 4);
            }
            if (--open == 0)
                loop.quit();
        };
        QObject::connect(s, &QTcpSocket::disconnected, s, finish);
        QObject::connect(s, &QTcpSocket::errorOccurred, s, finish);
        QObject::connect(s, &QTcpSocket::connected, s, [s, uri = uris[i]] {
            s->write("GET " + uri.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        });
        ++open;
        s->connectToHost(QHostAddress::LocalHost, port);
        sockets.push_back(std::move(socket));
    }
    QTimer::singleShot(kAnswerGuardMs, &loop, &QEventLoop::quit);
    if (open > 0)
        loop.exec();
    return fetched;
}

QString thumbnailUri(const QString &boxPath)
{
    return kv::sim::SimBoxMedia::fileUri(boxPath) + QStringLiteral("&THUMBNAIL=small");
}

std::unique_ptr<kv::sim::SimBox> startedBox()
{
    auto box = std::make_unique<kv::sim::SimBox>(scratch().dir.path());
    if (!box->start())
        return nullptr;
    return box;
}

// Whether the answers are the thumbnails asked for: JPEGs fitted within the small edge.
bool areThumbnails(const std::vector<Fetched> &fetched, qsizetype count, QSize size)
{
    for (qsizetype i = 0; i < count; ++i) {
        QBuffer buffer;
        buffer.setData(fetched[i].body);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "jpeg");
        if (fetched[i].status != 200 || reader.size() != size)
            return false;
    }
    return true;
}

struct Round
{
    double allSeconds = 0;  // until the last thumbnail
    double readSeconds = 0; // until the file read
    bool ok = false;
};

// The thumbnails of `boxPaths` asked at once on `box`, each on a connection of its own, then
// one file read.
Round askAtOnce(kv::sim::SimBox &box, const QStringList &boxPaths, QSize size)
{
    QStringList uris;
    for (const QString &path : boxPaths)
        uris.append(thumbnailUri(path));
    uris.append(kv::sim::SimBoxMedia::fileUri(QStringLiteral("/read.bin")));
    QElapsedTimer clock;
    clock.start();
    const std::vector<Fetched> fetched = fetchAll(box.http().port(), uris, clock);
    Round round;
    qint64 lastNs = 0;
    for (qsizetype i = 0; i < boxPaths.size(); ++i)
        lastNs = std::max(lastNs, fetched[i].doneNs);
    round.allSeconds = lastNs / 1e9;
    round.readSeconds = fetched.back().doneNs / 1e9;
    round.ok = areThumbnails(fetched, boxPaths.size(), size) && fetched.back().status == 200
        && fetched.back().body == scratch().readBytes;
    return round;
}

// How a client asks for a folder's thumbnails: all at once through one network access
// manager, which keeps a few connections to the box and asks each next one as an answer
// comes. Once the first thumbnail has come (the rest being made), one file read is asked on
// a connection of its own (another manager), as the client's other work would be.
struct Folder
{
    double allSeconds = 0;  // until the last thumbnail
    double readSeconds = 0; // from asking the file to its answer
    bool ok = false;
};

Folder askFolder(kv::sim::SimBox &box, const QStringList &boxPaths, qsizetype count, bool withRead)
{
    QNetworkAccessManager pictures;
    QNetworkAccessManager reads;
    pictures.setProxy(QNetworkProxy::NoProxy);
    reads.setProxy(QNetworkProxy::NoProxy);
    const QString base = box.http().baseUrl();
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    Folder folder;
    folder.ok = true;
    int open = static_cast<int>(count) + (withRead ? 1 : 0);
    const auto ended = [&] {
        if (--open == 0)
            loop.quit();
    };
    bool readAsked = !withRead;
    const auto askRead = [&] {
        if (readAsked)
            return;
        readAsked = true;
        const qint64 askedNs = clock.nsecsElapsed();
        QNetworkReply *reply = reads.get(
            QNetworkRequest(QUrl(base + kv::sim::SimBoxMedia::fileUri(QStringLiteral("/read.bin")), QUrl::StrictMode)));
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply, askedNs] {
            folder.readSeconds = (clock.nsecsElapsed() - askedNs) / 1e9;
            folder.ok = folder.ok && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200
                && reply->readAll() == scratch().readBytes;
            reply->deleteLater();
            ended();
        });
    };
    for (qsizetype i = 0; i < count; ++i) {
        QNetworkReply *reply = pictures.get(QNetworkRequest(QUrl(base + thumbnailUri(boxPaths[i]), QUrl::StrictMode)));
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            folder.allSeconds = clock.nsecsElapsed() / 1e9;
            QBuffer buffer;
            buffer.setData(reply->readAll());
            buffer.open(QIODevice::ReadOnly);
            QImageReader picture(&buffer, "jpeg");
            folder.ok = folder.ok && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200
                && picture.size() == QSize(256, 192);
            reply->deleteLater();
            askRead();
            ended();
        });
    }
    QTimer::singleShot(kAnswerGuardMs, &loop, [&] {
        folder.ok = false;
        loop.quit();
    });
    if (open > 0)
        loop.exec();
    return folder;
}

void BM_FullSizeDecode(benchmark::State &state)
{
    int next = 0;
    for (auto _ : state) {
        QImageReader reader(scratch().distinct[next++ % scratch().distinct.size()]);
        const QImage image = reader.read();
        if (image.size() != QSize(4000, 3000))
            state.SkipWithError("a picture did not decode");
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_FullSizeDecode)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(4));

// Per picture: the folder's time over its count, on a box that has kept nothing.
void BM_FolderThumbnails(benchmark::State &state)
{
    const QStringList &folder = scratch().folder;
    for (auto _ : state) {
        std::unique_ptr<kv::sim::SimBox> box = startedBox();
        const Folder round = box ? askFolder(*box, folder, folder.size(), false) : Folder{};
        if (!round.ok) {
            state.SkipWithError("an answer was not the thumbnail asked for");
            break;
        }
        state.SetIterationTime(round.allSeconds / folder.size());
        state.counters["folder_ms"] = round.allSeconds * 1e3;
    }
}
BENCHMARK(BM_FolderThumbnails)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kv::bench::iterations(3));

void BM_KeptThumbnails(benchmark::State &state)
{
    const QStringList &folder = scratch().folder;
    for (auto _ : state) {
        const Folder round = askFolder(*scratch().warm, folder, folder.size(), false);
        if (!round.ok) {
            state.SkipWithError("an answer was not the thumbnail asked for");
            break;
        }
        state.SetIterationTime(round.allSeconds / folder.size());
    }
}
BENCHMARK(BM_KeptThumbnails)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kv::bench::iterations(3));

// A file read asked while a dozen of the folder's thumbnails are being made: its own time.
void BM_FileReadMeanwhile(benchmark::State &state)
{
    const QStringList &folder = scratch().folder;
    for (auto _ : state) {
        std::unique_ptr<kv::sim::SimBox> box = startedBox();
        const Folder round = box ? askFolder(*box, folder, std::min<qsizetype>(folder.size(), 12), true) : Folder{};
        if (!round.ok) {
            state.SkipWithError("an answer was not the thumbnail or the file asked for");
            break;
        }
        state.SetIterationTime(round.readSeconds);
    }
}
BENCHMARK(BM_FileReadMeanwhile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kv::bench::iterations(5));

// One of the folder's pictures asked once the scan bombs' requests are with the box: its own
// time, on a box that has kept nothing.
void BM_PhotoBesideScanBombs(benchmark::State &state)
{
    const Scratch &s = scratch();
    for (auto _ : state) {
        std::unique_ptr<kv::sim::SimBox> box = startedBox();
        if (!box) {
            state.SkipWithError("the box did not start");
            break;
        }
        std::vector<std::unique_ptr<QTcpSocket>> bombs;
        for (const QString &bomb : s.bombs) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, box->http().port());
            if (socket->waitForConnected(kAnswerGuardMs)) {
                socket->write("GET " + thumbnailUri(bomb).toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                socket->waitForBytesWritten(kAnswerGuardMs);
            }
            bombs.push_back(std::move(socket));
        }
        if (!box->http().waitForRequests(kBombs, kAnswerGuardMs)) {
            state.SkipWithError("the box did not take the scan bombs' requests");
            break;
        }
        QElapsedTimer clock;
        clock.start();
        const std::vector<Fetched> photo = fetchAll(box->http().port(), {thumbnailUri(s.folder.constFirst())}, clock);
        bool refused = true;
        for (const auto &socket : bombs) {
            QByteArray answer;
            while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(kAnswerGuardMs))
                answer += socket->readAll();
            answer += socket->readAll();
            refused = refused && answer.startsWith("HTTP/1.1 404");
        }
        if (!areThumbnails(photo, 1, QSize(256, 192)) || !refused) {
            state.SkipWithError("the photo's thumbnail did not come, or a scan bomb was not refused");
            break;
        }
        state.SetIterationTime(photo.front().doneNs / 1e9);
    }
}
BENCHMARK(BM_PhotoBesideScanBombs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kv::bench::iterations(3));

// The process's resident memory now ("VmRSS") or at its peak since it was last reset
// ("VmHWM"), in bytes; -1 when unknown.
qint64 memoryBytes(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field + ':')))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// What asking `boxPaths` at once on a box that has kept nothing adds to the process's peak
// memory, in MiB; -1 when it cannot be measured or an answer was wrong.
double addedPeakMiB(const QStringList &boxPaths)
{
    std::unique_ptr<kv::sim::SimBox> box = startedBox();
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!box || !clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
        return -1;
    clearRefs.close(); // the peak is reset to the memory resident now
    const qint64 before = memoryBytes("VmRSS");
    const Round round = askAtOnce(*box, boxPaths, QSize(256, 128));
    const qint64 peak = memoryBytes("VmHWM");
    if (!round.ok || before < 0 || peak < 0)
        return -1;
    return static_cast<double>(peak - before) / (1024.0 * 1024.0);
}

// The peak memory of one progressive 32-megapixel picture's thumbnail, and of three asked at
// once.
void BM_LargeProgressivePeak(benchmark::State &state)
{
    const QStringList &three = scratch().largeProgressive;
    for (auto _ : state) {
        const double one = addedPeakMiB(three.mid(0, 1));
        const double all = addedPeakMiB(three);
        if (one <= 0 || all <= 0) {
            state.SkipWithError("the peak memory was not measured, or an answer was wrong");
            break;
        }
        state.counters["one_mib"] = one;
        state.counters["three_mib"] = all;
        state.counters["three_over_one"] = all / one;
    }
}

// The largest pictures: `boxPaths` asked at once on a box that has kept nothing.
void largeAtOnce(benchmark::State &state, const QStringList *boxPaths)
{
    for (auto _ : state) {
        std::unique_ptr<kv::sim::SimBox> box = startedBox();
        const Round round = box ? askAtOnce(*box, *boxPaths, QSize(256, 128)) : Round{};
        if (!round.ok) {
            state.SkipWithError("an answer was not the thumbnail or the file asked for");
            break;
        }
        state.SetIterationTime(round.allSeconds);
        state.counters["read_ms"] = round.readSeconds * 1e3;
    }
}

// The session's end: the warm box stops before the benchmark ends.
struct Teardown : kv::bench::Session
{
    ~Teardown() override { scratch().warm.reset(); }
};

// Another name for the same file, so the box takes it for a picture of its own.
bool linkFile(const QString &target, const QString &name)
{
    return ::link(QFile::encodeName(target).constData(), QFile::encodeName(name).constData()) == 0
        || QFile::copy(target, name);
}

std::unique_ptr<kv::bench::Session> prepare()
{
    kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
    Scratch &s = scratch();
    s.readBytes = QByteArray(1024 * 1024, 'r');
    if (!s.dir.isValid() || !writeFile(s.dir.filePath(QStringLiteral("read.bin")), s.readBytes)) {
        std::fprintf(stderr, "cannot write the benchmark's files\n");
        return nullptr;
    }
    // A few distinct pictures, the folder's entries hard links to them: each entry is a
    // picture of its own to the box (its own path), without writing hundreds of MB.
    qint64 bytes = 0;
    for (int i = 0; i < distinctPictures(); ++i) {
        const QString path = s.dir.filePath(QStringLiteral("made/%1.jpg").arg(i));
        const QByteArray jpeg = encoded(cameraPicture(4000, 3000, static_cast<quint32>(i + 1)), "JPEG", 90);
        bytes += jpeg.size();
        if (!writeFile(path, jpeg)) {
            std::fprintf(stderr, "cannot write the benchmark's pictures\n");
            return nullptr;
        }
        s.distinct.append(path);
    }
    QDir().mkpath(s.dir.filePath(QStringLiteral("Camera")));
    for (int i = 0; i < pictureCount(); ++i) {
        const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        if (!linkFile(s.distinct[i % s.distinct.size()], s.dir.filePath(QStringLiteral("Camera/") + name))) {
            std::fprintf(stderr, "cannot fill the folder\n");
            return nullptr;
        }
        s.folder.append(QStringLiteral("/Camera/") + name);
    }
    std::printf("%d camera pictures of 4000 x 3000, %lld KB each on average\n", pictureCount(),
                static_cast<long long>(bytes / distinctPictures() / 1024));

    // Each distinct picture checked once against its full-size decode, so a fast but wrong
    // answer cannot pass; the warm box keeps the folder's thumbnails from then on.
    s.warm = startedBox();
    if (!s.warm) {
        std::fprintf(stderr, "the box did not start\n");
        return nullptr;
    }
    if (!askFolder(*s.warm, s.folder, s.folder.size(), true).ok) {
        std::fprintf(stderr, "the box did not answer the folder's thumbnails\n");
        return nullptr;
    }
    for (qsizetype i = 0; i < s.distinct.size(); ++i) {
        QElapsedTimer clock;
        clock.start();
        const std::vector<Fetched> one = fetchAll(s.warm->http().port(), {thumbnailUri(s.folder[i])}, clock);
        const QImage thumbnail = QImage::fromData(one.front().body, "JPEG").convertToFormat(QImage::Format_RGB32);
        const QImage expected = QImage(s.distinct[i]).scaled(256, 192, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                    .convertToFormat(QImage::Format_RGB32);
        if (thumbnail.size() != expected.size()) {
            std::fprintf(stderr, "the thumbnail of %s is not 256 x 192\n", qPrintable(s.folder[i]));
            return nullptr;
        }
        double difference = 0;
        for (int y = 0; y < expected.height(); ++y) {
            for (int x = 0; x < expected.width(); ++x) {
                const QRgb a = thumbnail.pixel(x, y);
                const QRgb b = expected.pixel(x, y);
                difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        }
        difference /= 3.0 * expected.width() * expected.height();
        if (difference > 8) {
            std::fprintf(stderr, "the thumbnail of %s is not its picture (mean difference %.1f)\n",
                         qPrintable(s.folder[i]), difference);
            return nullptr;
        }
    }

    // Scan bombs the size of the folder's pictures, as files of their own.
    const QByteArray bomb = scanBomb(QSize(4000, 3000), kBombScans);
    for (int i = 0; i < kBombs; ++i) {
        const QString path = QStringLiteral("/Bombs/%1.jpg").arg(i);
        if (bomb.isEmpty() || !writeFile(s.dir.filePath(path.mid(1)), bomb)) {
            std::fprintf(stderr, "cannot write the scan bombs\n");
            return nullptr;
        }
        s.bombs.append(path);
    }
    std::printf("scan bombs of %d scans claiming 4000 x 3000, %lld KB each\n", kBombScans,
                static_cast<long long>(bomb.size() / 1024));

    if (!kv::bench::shortest()) {
        // The largest pictures the box pictures: a smooth picture, small as a file.
        QImage large(8192, 4096, QImage::Format_RGB32);
        for (int y = 0; y < large.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(large.scanLine(y));
            for (int x = 0; x < large.width(); ++x)
                line[x] = qRgb(x * 255 / large.width(), y * 255 / large.height(), 128);
        }
        const QByteArray jpeg = encoded(large, "JPEG", 90);
        const QByteArray png = encoded(large, "PNG");
        if (!writeFile(s.dir.filePath(QStringLiteral("Large/one.jpg")), jpeg)
            || !writeFile(s.dir.filePath(QStringLiteral("Large/one.png")), png)) {
            std::fprintf(stderr, "cannot write the large pictures\n");
            return nullptr;
        }
        const QByteArray progressive = progressiveJpeg(large);
        for (int i = 0; i < 3; ++i) {
            const QString path = QStringLiteral("/Large/progressive-%1.jpg").arg(i);
            if (!writeFile(s.dir.filePath(path.mid(1)), progressive)) {
                std::fprintf(stderr, "cannot write the large pictures\n");
                return nullptr;
            }
            s.largeProgressive.append(path);
        }
        std::printf("32-megapixel pictures: JPEG %lld KB, PNG %lld KB, progressive JPEG %lld KB\n",
                    static_cast<long long>(jpeg.size() / 1024), static_cast<long long>(png.size() / 1024),
                    static_cast<long long>(progressive.size() / 1024));
        for (int i = 0; i < kLargeAtOnce; ++i) {
            for (const char *suffix : {"jpg", "png"}) {
                const QString name = QStringLiteral("Large/%1.%2").arg(i).arg(QLatin1String(suffix));
                if (!linkFile(s.dir.filePath(QStringLiteral("Large/one.") + QLatin1String(suffix)), s.dir.filePath(name))) {
                    std::fprintf(stderr, "cannot link the large pictures\n");
                    return nullptr;
                }
                (QLatin1String(suffix) == QLatin1String("jpg") ? s.largeJpegs : s.largePngs).append(u'/' + name);
            }
        }
    }
    return std::make_unique<Teardown>();
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    if (!kv::bench::shortest()) {
        static const QStringList one[2] = {{QStringLiteral("/Large/one.jpg")}, {QStringLiteral("/Large/one.png")}};
        benchmark::RegisterBenchmark("BM_LargeJpeg", largeAtOnce, &one[0])
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
        benchmark::RegisterBenchmark("BM_LargePng", largeAtOnce, &one[1])
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
        benchmark::RegisterBenchmark("BM_TwentyLargeJpegs", largeAtOnce, &scratch().largeJpegs)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_TwentyLargePngs", largeAtOnce, &scratch().largePngs)
            ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
        benchmark::RegisterBenchmark("BM_LargeProgressivePeak", BM_LargeProgressivePeak)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    const auto ratio = [](const char *what, const char *measured, double max) {
        return Target{.ratios = {{measured, "BM_FullSizeDecode", max}}, .print = [what, max](const auto &r) {
                          std::printf("%s costs %.4f x one full-size decode (target <= %.2f)\n", what, *r[0], max);
                      }};
    };
    return {.widgets = true,
            .prepare = prepare,
            .targets = {ratio("a folder's thumbnail, per picture,", "BM_FolderThumbnails", kMaxFolderRatio),
                        ratio("a kept thumbnail, per picture,", "BM_KeptThumbnails", kMaxKeptRatio),
                        ratio("a file read while thumbnails are made", "BM_FileReadMeanwhile", kMaxReadRatio),
                        ratio("a photo's thumbnail beside three scan bombs", "BM_PhotoBesideScanBombs", kMaxBesideBombsRatio),
                        {.ratios = {{.numerator = "BM_LargeProgressivePeak", .max = kMaxProgressivePeakRatio,
                                     .counter = "three_over_one"},
                                    {.numerator = "BM_LargeProgressivePeak", .counter = "one_mib"},
                                    {.numerator = "BM_LargeProgressivePeak", .counter = "three_mib"}},
                         .print = [](const auto &r) {
                             std::printf("three progressive 32-megapixel thumbnails at once add %.0f MiB at the peak, one "
                                         "alone %.0f MiB: %.2f x (target <= %.2f)\n",
                                         *r[2], *r[1], *r[0], kMaxProgressivePeakRatio);
                         }}}};
}
