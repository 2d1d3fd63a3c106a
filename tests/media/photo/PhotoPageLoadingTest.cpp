/*
 * Tests how the photo page loads a picture: which cached tier it takes, which addresses it asks
 * for and in what order, what it shows on the way and what it tells at the end. Most tests put a
 * file or thumbnails into the simulated box, script a failure or delay, call prepare and wait for
 * the completion. They then compare the told results, the address types and the picture held by
 * the page. Failures differ by where they happen: a refused address, a failed download and
 * undecodable bytes each end in their own way.
 */
#include "tests/media/photo/PhotoPageFixture.h"
#include "tests/support/gui/ExifJpegBuilder.h"

#include "media/photo/XXCircularIndicator.h"
#include "media/photo/XXPhotoProgressView.h"

using kv::media::XXFileModelPtr;
using Script = kv::sim::SimBoxMedia::Script;

namespace kv::test {
namespace {

constexpr int kSmall = kv::sim::SimBoxMedia::kSmallEdge;   // 256
constexpr int kMedian = kv::sim::SimBoxMedia::kMedianEdge; // 1024
const QString kBoxPath = QStringLiteral("/photos/wide.png");

class PhotoPageLoadingTest : public PhotoPageFixture
{
protected:
    void SetUp() override
    {
        PhotoPageFixture::SetUp();
        // The picture is larger than both thumbnail edges and twice as wide as high, so a shown
        // width of 256, 1024 or 2000 tells which tier was displayed.
        box.put(kBoxPath, pngBytes(2000, 1000, Qt::darkGreen));
    }
};

// What cached tiers there are and what the page then asks, shows and tells.
struct DecisionCase
{
    const char *name;
    // Tiers count down in size as the number grows: 0 is the original, 1 the middle, 2 the small.
    QList<quint64> cached;   // tiers filled before the load, with pictures of these widths
    // Address types are numbered differently from tiers: "1" asks for the small, "2" for the
    // middle and "0" for the original.
    QStringList types;       // address types asked, in order
    QList<int> shown;        // widths shown, in order
    // Uses the tier numbering, so a load that ends with the middle picture gives 1 although its
    // address type was "2".
    qint64 finalType;
};

TEST_F(PhotoPageLoadingTest, LoadDecisionTakesTheBestTierAndFetchesSmallThenMiddle)
{
    // In the last row the cached small, 200 wide, is shown at once, then only address type "2" is
    // asked and the 1024 wide middle replaces it. With the middle or the original cached, no
    // address is asked at all.
    const QList<DecisionCase> cases = {
        {"nothing cached", {}, {QStringLiteral("1"), QStringLiteral("2")}, {0, kSmall, kMedian}, 1},
        {"middle cached", {1}, {}, {0, 600}, 1},
        {"original cached", {0, 1, 2}, {}, {0, 1500}, 0},
        {"only small cached", {2}, {QStringLiteral("2")}, {0, 200, kMedian}, 1},
    };
    for (const DecisionCase &row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets a path of its own, such as /photos/middle_cached.png, so tiers cached for
        // one row cannot serve the next.
        const QString boxPath = QStringLiteral("/photos/%1.png").arg(QString::fromLatin1(row.name).replace(u' ', u'_'));
        box.put(boxPath, pngBytes(2000, 1000, Qt::darkGreen));
        // These widths differ from those the box serves, so the shown list tells a cached picture
        // from a fetched one.
        const QHash<quint64, int> widths{{0, 1500}, {1, 600}, {2, 200}};
        for (quint64 tier : row.cached)
            cacheTier(tier, boxPath, pngBytes(widths[tier], widths[tier] / 2));
        addresses->log.clear();
        prepare(boxRecord(boxPath));
        // Checked before any events run: the page stands in its error state right after prepare
        // and must have left it by the end of the row.
        EXPECT_TRUE(page->isError());
        ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
        // Leaves time for a second telling or a surplus address request to turn up before the
        // exact comparisons.
        settle(200);
        EXPECT_EQ(told, QList<bool>{false});
        EXPECT_EQ(addressTypes(), row.types);
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(page->pageFileModel()->downloadPhotoType, row.finalType);
        EXPECT_FALSE(page->isError());
    }
}

TEST_F(PhotoPageLoadingTest, EmptyDiskPathDownloadsThePathAsTheOriginal)
{
    // Taken from the box directly rather than through boxRecord, which would clear the path.
    // Without a disk path there is nothing to ask an address for, so the path itself is downloaded
    // and counts as tier 0, in full size.
    auto model = box.model(kBoxPath);
    model->diskPath.clear();
    prepare(model);
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, QList<bool>{false});
    EXPECT_TRUE(addressTypes().isEmpty());
    EXPECT_EQ(model->downloadPhotoType, 0);
    EXPECT_EQ(page->originImg().size(), QSize(2000, 1000));
}

TEST_F(PhotoPageLoadingTest, SecretFileAsksTheEncryptedSpaceWithTheUserName)
{
    page->setUserName(QStringLiteral("alice"));
    auto model = boxRecord(kBoxPath);
    model->isSecretFile = true;
    prepare(model);
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    const auto calls = addresses->log.calls(QStringLiteral("getEncryptSpaceHttpPathWithOriginPaths"));
    // Small and middle both go through the encrypted call, with types "1" and "2". The logged
    // arguments are user name, type, flag and path, in that order.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].arguments, (QStringList{QStringLiteral("alice"), QStringLiteral("1"), QStringLiteral("YES"), kBoxPath}));
    EXPECT_EQ(calls[1].arguments.value(1), QStringLiteral("2"));
    EXPECT_EQ(addresses->log.count(QStringLiteral("acquireFileHttpPathsWithOriginPaths")), 0);
}

TEST_F(PhotoPageLoadingTest, LocalFileCancelsDownloadsSpinsAndDecodes)
{
    const QString path = scratchFile(QStringLiteral("local.png"), pngBytes(400, 200, Qt::red));
    // A download of another page is under way; the local file stops it.
    box.box->media().script(QString(), Script{.hang = true});
    // The downloader is called directly here, without the page asking for an address, so the
    // record needs its path filled in.
    auto other = boxRecord(kBoxPath);
    other->path = box.address(kBoxPath);
    bool otherDone = false;
    downloader.downLoadImageWithModel(other, nullptr, [&](const QByteArray &, const std::optional<kv::Error> &, const QString &) {
        otherDone = true;
    });
    prepare(localRecord(path));
    // Read straight after prepare, before events run: the spinner must already be turning while
    // the decoded picture is still to come.
    EXPECT_TRUE(page->indicator()->isSpinning());
    EXPECT_FALSE(page->indicator()->isHidden());
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, QList<bool>{false});
    EXPECT_TRUE(page->indicator()->isHidden());
    EXPECT_FALSE(page->indicator()->isSpinning());
    EXPECT_EQ(page->originImg().size(), QSize(400, 200));
    EXPECT_TRUE(addressTypes().isEmpty());
    // The hung answer brings no data, so this completion comes from the cancelling. The wait also
    // keeps otherDone alive until the callback that refers to it has run.
    EXPECT_TRUE(until([&] { return otherDone; }, 3000));
    box.box->media().clearScripts();
}

TEST_F(PhotoPageLoadingTest, UnsupportedNameLeavesThePageEmptyAndTellsFailure)
{
    auto model = boxRecord(QStringLiteral("/docs/readme.txt"));
    model->fileType = 0;
    prepare(model);
    // No wait is needed, since the refusal is told inside prepare. The settle that follows shows
    // that no address is asked afterwards either.
    EXPECT_EQ(told, QList<bool>{true});
    settle(100);
    EXPECT_TRUE(addressTypes().isEmpty());
    EXPECT_TRUE(page->imageContentLayer().contents.isNull());
    // The progress view may not have been created, so its existence is tested before it is read.
    EXPECT_FALSE(page->hasProgressView() && !page->progressView()->isHidden());
    // The kind code alone is enough for a picture.
    auto named = boxRecord(kBoxPath);
    named->name = QStringLiteral("noextension");
    prepare(named);
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, QList<bool>{false});
}

// The failure table, row by row.
TEST_F(PhotoPageLoadingTest, AddressFailureOfSmallOrMiddleShowsTheErrorPictureAndEndsSilently)
{
    const QImage error = services.shell->imageNamed(QStringLiteral("loading_image_fali"));
    // The small's address is asked first. If type 1 fails the chain stops after one request; if
    // type 2 fails, the small's request came before it, making two. The expected count therefore
    // equals the failing type.
    for (qint64 failing : {1, 2}) {
        SCOPED_TRACE(failing);
        addresses->failingTypes = {failing};
        addresses->log.clear();
        const QString boxPath = QStringLiteral("/photos/fail%1.png").arg(failing);
        box.put(boxPath, pngBytes(2000, 1000));
        prepare(boxRecord(boxPath));
        // Waits for the error picture rather than for a telling, because a refused address ends
        // the load without calling the completion.
        ASSERT_TRUE(until([&] { return page->imageContentLayer().contents.size() == error.size(); }));
        settle(400);
        EXPECT_TRUE(told.isEmpty());
        EXPECT_EQ(page->imageContentLayer().contents.size(), error.size());
        // Holds for type 2 as well, where the small's address had been granted: the page keeps no
        // picture behind the error picture.
        EXPECT_TRUE(page->originImg().isNull());
        EXPECT_EQ(addressTypes().size(), int(failing));
    }
}

TEST_F(PhotoPageLoadingTest, FailedSmallShowsTheErrorPictureAndStillFetchesTheMiddle)
{
    // The box has no small thumbnail for this one (404), the median is given.
    const QString boxPath = QStringLiteral("/photos/nosmall.bin");
    box.put(boxPath, QByteArray("not a picture"));
    box.box->media().setThumbnail(boxPath, QStringLiteral("median"), ExifJpegBuilder::qtJpeg(640, 480));
    auto model = boxRecord(boxPath);
    prepare(model);
    // A failed download of the small does not end the chain as a refused address would. The middle
    // is still asked for, and its success alone decides the telling.
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    EXPECT_EQ(told, QList<bool>{false});
    EXPECT_EQ(addressTypes(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    const int errorWidth = services.shell->imageNamed(QStringLiteral("loading_image_fali")).width();
    // The error picture is on the page only until the middle arrives, so it is looked for among
    // the widths noted during the wait.
    EXPECT_TRUE(shown.contains(errorWidth)) << shown.size();
    EXPECT_EQ(page->originImg().width(), 640);
}

TEST_F(PhotoPageLoadingTest, FailedMiddleKeepsTheSmallAndTellsFailure)
{
    const QString boxPath = QStringLiteral("/photos/nomiddle.bin");
    box.put(boxPath, QByteArray("not a picture"));
    box.box->media().setThumbnail(boxPath, QStringLiteral("small"), ExifJpegBuilder::qtJpeg(160, 120));
    prepare(boxRecord(boxPath));
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    // The telling reports the middle's failure, while the page keeps the 160 wide small and is not
    // in its error state. A caller cannot take a told failure to mean an empty page.
    EXPECT_EQ(told, QList<bool>{true});
    EXPECT_EQ(page->originImg().width(), 160);
    EXPECT_FALSE(page->isError());
}

TEST_F(PhotoPageLoadingTest, UndecodableDownloadShowsNothingAndTheChainGoesOn)
{
    const QString boxPath = QStringLiteral("/photos/garbage.jpg");
    box.put(boxPath, QByteArray("garbage"));
    box.box->media().setThumbnail(boxPath, QStringLiteral("small"), QByteArray(5000, 'x'));
    // The bytes start like a JPEG and then break off. The length is given explicitly: 4 marker
    // bytes and 10 characters of text make 14.
    box.box->media().setThumbnail(boxPath, QStringLiteral("median"), QByteArray("\xff\xd8\xff\xe0 truncated", 14));
    prepare(boxRecord(boxPath));
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    // For box files the telling follows the download and not the decoding: both thumbnails arrive,
    // so success is told although no picture can be shown. Unreadable local files, tested next,
    // are told as failures.
    EXPECT_EQ(told, QList<bool>{false});
    EXPECT_EQ(addressTypes().size(), 2);
    EXPECT_FALSE(page->isError());
    EXPECT_TRUE(page->imageContentLayer().contents.isNull());
    EXPECT_TRUE(page->originImg().isNull());
}

TEST_F(PhotoPageLoadingTest, UnreadableLocalFilesShowTheErrorPicture)
{
    const QImage error = services.shell->imageNamed(QStringLiteral("loading_image_fali"));
    // A fixed formula gives the same bytes on every run: 13 for i = 0, then (7919 + 13) % 251 =
    // 151 for i = 1. None of the values exceeds 250.
    QByteArray random(4096, Qt::Uninitialized);
    for (int i = 0; i < random.size(); ++i)
        random[i] = char((i * 7919 + 13) % 251);
    const QByteArray jpeg = ExifJpegBuilder::qtJpeg(300, 200);
    // The first file is never created. The others are written while this list is built, so they
    // are on disk before the first load.
    const QList<QPair<const char *, QString>> files = {
        {"missing", services.shell->appDataArea() + QStringLiteral("/none.jpg")},
        {"random bytes", scratchFile(QStringLiteral("random.jpg"), random)},
        {"truncated jpeg header", scratchFile(QStringLiteral("cut.jpg"), jpeg.left(20))},
        {"empty", scratchFile(QStringLiteral("empty.png"), QByteArray())},
    };
    for (const auto &[name, path] : files) {
        SCOPED_TRACE(name);
        prepare(localRecord(path));
        ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
        EXPECT_EQ(told, QList<bool>{true});
        EXPECT_TRUE(page->isError());
        EXPECT_TRUE(page->originImg().isNull());
        EXPECT_EQ(page->imageContentLayer().contents.size(), error.size());
        // The error picture is fitted to the page.
        EXPECT_EQ(page->originContentLayerSize(), QSizeF(0, 0));
        // The page is 1000 x 800, and the error picture fills its width: at 1000 wide it is 750
        // high, which still fits under 800. The original content size stays zero because no
        // picture was decoded.
        EXPECT_EQ(page->imageRotateLayer().bounds, QSizeF(1000, 750));
    }
}

TEST_F(PhotoPageLoadingTest, OriginalOnRequestFollowsProgressAndIgnoresASecondRequest)
{
    const QString boxPath = QStringLiteral("/photos/big.png");
    // Noise keeps the PNG large, so its download takes many steps.
    QImage noise(600, 400, QImage::Format_RGB32);
    // A fixed start value makes the noise, and so the PNG, the same on every run. The unsigned
    // arithmetic wraps on overflow, and the shift drops the low bits, which vary least in a
    // generator of this kind.
    quint32 state = 12345;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            noise.setPixel(x, y, state >> 8);
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    box.put(boxPath, bytes);
    prepare(boxRecord(boxPath));
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    // The telling of the ordinary load is removed, so that the next entry can only come from the
    // original.
    told.clear();
    // The original trickles in, so the ring shows steps between 0 and 1.
    box.box->media().script(boxPath, Script{.trickleBytes = 16384, .trickleIntervalMs = 30, .times = 1});
    QList<bool> answers;
    QList<double> progress;
    // The ring must be visible at 0 as soon as this returns, before any data has come in.
    page->showOriginImageWithComplateBlock([&](bool failed) { answers.append(failed); });
    ASSERT_TRUE(page->hasProgressView());
    EXPECT_FALSE(page->progressView()->isHidden());
    EXPECT_EQ(page->progressView()->progress(), 0.0);
    EXPECT_TRUE(page->loadingOriginImg());
    bool secondAnswered = false;
    // Made while the original is still loading. Its block is dropped rather than queued, so
    // secondAnswered must stay false even after the first request succeeds.
    page->showOriginImageWithComplateBlock([&](bool) { secondAnswered = true; });
    // Samples the ring on each poll and keeps a value only when it differs from the last one, so
    // progress holds real steps.
    ASSERT_TRUE(until([&] {
        if (page->hasProgressView() && !page->progressView()->isHidden()
            && (progress.isEmpty() || progress.last() != page->progressView()->progress()))
            progress.append(page->progressView()->progress());
        return !told.isEmpty();
    }));
    // On success both parties hear of it once: the block of this request and the completion given
    // to prepare.
    EXPECT_EQ(answers, QList<bool>{false});
    EXPECT_FALSE(secondAnswered);
    EXPECT_EQ(told, QList<bool>{false});
    EXPECT_FALSE(page->loadingOriginImg());
    EXPECT_TRUE(page->progressView()->isHidden());
    EXPECT_EQ(page->originImg().size(), QSize(600, 400));
    // The noise is about 600 x 400 x 3 = 720000 bytes and hardly compresses. At 16384 bytes a step
    // that makes some 44 steps, so three distinct readings leave ample room for missed polls.
    EXPECT_GE(progress.size(), 3) << QStringList([&] { QStringList t; for (double p : progress) t << QString::number(p); return t; }()).join(u' ').toStdString();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(addressTypes().last(), QStringLiteral("0"));
}

TEST_F(PhotoPageLoadingTest, OriginalAddressFailureShowsTheErrorPictureAndAnswersFailure)
{
    prepare(boxRecord(kBoxPath));
    ASSERT_TRUE(until([&] { return !told.isEmpty(); }));
    told.clear();
    // Set once the ordinary load is over; type 0 is the address of the original.
    addresses->failingTypes = {0};
    QList<bool> answers;
    page->showOriginImageWithComplateBlock([&](bool failed) { answers.append(failed); });
    ASSERT_TRUE(until([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(answers, QList<bool>{true});
    EXPECT_FALSE(page->loadingOriginImg());
    // The middle picture from the first load is given up as well. Unlike a success, this failure
    // reaches only the block of the request, and the completion given to prepare stays silent.
    EXPECT_TRUE(page->originImg().isNull());
    EXPECT_TRUE(told.isEmpty());
}

TEST_F(PhotoPageLoadingTest, LateResultsOfAnEarlierRecordAreDropped)
{
    const QString other = QStringLiteral("/photos/b.png");
    box.put(other, pngBytes(1200, 1200, Qt::yellow));
    // A's middle comes late; B is prepared before it arrives.
    box.box->media().script(kBoxPath, Script{.delayMs = 600});
    QList<QString> tellings;
    page->prepareLoadModel(boxRecord(kBoxPath), [&](bool) { tellings.append(QStringLiteral("A")); });
    // 150 ms lets A's load get under way but stays below its 600 ms delay, so B takes over while
    // A's answer is still due.
    waitUntil([] { return false; }, 150);
    page->prepareLoadModel(boxRecord(other), [&](bool failed) { tellings.append(failed ? QStringLiteral("B failed") : QStringLiteral("B")); });
    ASSERT_TRUE(until([&] { return !tellings.isEmpty(); }));
    // Longer than A's delay, so A's late answer has had time to arrive and would show up as a
    // second telling or a wrong picture.
    settle(1200);
    EXPECT_EQ(tellings, QList<QString>{QStringLiteral("B")});
    // B is square, 1200 x 1200, so its middle is 1024 on both edges. A's picture is twice as wide
    // as high and could not give this size.
    EXPECT_EQ(page->originImg().size(), QSize(kMedian, kMedian));
    EXPECT_EQ(page->pageFileModel()->diskPath, other);
    box.box->media().clearScripts();
}

TEST_F(PhotoPageLoadingTest, BadInputNeverCrashes)
{
    // Neither path nor disk path.
    auto empty = std::make_shared<kv::media::XXFileModel>();
    empty->fileType = kv::media::kFileTypePhoto;
    prepare(empty);
    settle(100);
    // Only the missing picture is checked for this record; whether its completion is called is
    // left open.
    EXPECT_TRUE(page->originImg().isNull());
    // A null record.
    prepare(nullptr);
    // Checked without waiting: a null record is told as a failure from inside prepare.
    EXPECT_EQ(told, QList<bool>{true});
    // Prepared a hundred times in a row: one telling, for the last.
    QList<int> tellings;
    // The index is captured by value, so each completion carries its own number. Every new call
    // replaces the load before it, and only number 99 may be told.
    for (int i = 0; i < 100; ++i)
        page->prepareLoadModel(boxRecord(kBoxPath), [&tellings, i](bool) { tellings.append(i); });
    ASSERT_TRUE(until([&] { return !tellings.isEmpty(); }));
    settle(300);
    EXPECT_EQ(tellings, QList<int>{99});
    // Answers after the page is gone.
    box.box->media().script(QString(), Script{.delayMs = 200});
    prepare(boxRecord(kBoxPath));
    // Destroys the page while its answers are still 200 ms away. The 600 ms wait outlasts them,
    // and the completion must not run any more. This comes last because the test has no page from
    // here on; the reset in TearDown then does nothing.
    page.reset();
    waitUntil([] { return false; }, 600);
    EXPECT_TRUE(told.isEmpty());
    box.box->media().clearScripts();
}

} // namespace
} // namespace kv::test
