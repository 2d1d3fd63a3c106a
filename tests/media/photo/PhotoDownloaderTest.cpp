/*
 * Runs the photo downloader against a simulated box and follows each download from the call to its
 * callbacks, the cached file and the downloader's list. The fixture's start() hands over a record
 * and returns an Outcome that the callbacks fill in; finished() then runs the event loop until the
 * answer is there. Downloads go through the web image downloader of the shared services, which
 * other code can use at the same time, so the last test also looks at what cancelling does to it.
 * Scripts set on the box make replies slow, cut off or endless, to hold a download in the state
 * under test.
 */
#include "tests/media/photo/PhotoTestSupport.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"

#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "platform/core/MainQueue.h"
#include "sdk/core/KVSDKTools.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

using kv::WebImageDownloader;
using kv::media::XXFileModelPtr;
using kv::media::XXPhotoDownloader;
using kv::media::XXPhotoFileManager;
using kv::test::pngBytes;
using kv::test::waitUntil;
using Script = kv::sim::SimBoxMedia::Script;

namespace {

// What one download answered, and how often.
struct Outcome
{
    int calls = 0;
    // Starts true and turns false for good at the first call on another thread, so it says
    // something only once calls is above 0.
    bool allOnMainThread = true;
    QByteArray data;
    std::optional<kv::Error> error;
    QString key;
    QList<double> progress;
    bool progressOnMainThread = true;
};

class PhotoDownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(box.started); }
    // Cancels first and then delivers what is still queued, while the downloader and file manager
    // those callbacks may need still exist.
    void TearDown() override
    {
        downloader.cancelAll();
        kv::test::drainEvents();
    }

    std::shared_ptr<Outcome> start(const XXFileModelPtr &model)
    {
        // The callbacks hold shared ownership, so an answer that arrives after the test body has
        // dropped its pointer still writes to a live object.
        auto outcome = std::make_shared<Outcome>();
        downloader.downLoadImageWithModel(
            model,
            [outcome](double fraction) {
                outcome->progressOnMainThread = outcome->progressOnMainThread && kv::MainQueue::isMainThread();
                outcome->progress.append(fraction);
            },
            [outcome](const QByteArray &data, const std::optional<kv::Error> &error, const QString &key) {
                ++outcome->calls;
                outcome->allOnMainThread = outcome->allOnMainThread && kv::MainQueue::isMainThread();
                outcome->data = data;
                outcome->error = error;
                outcome->key = key;
            });
        return outcome;
    }

    bool finished(const std::shared_ptr<Outcome> &outcome)
    {
        const bool done = waitUntil([&] { return outcome->calls > 0; }, 8000);
        // Runs whatever is still queued after the first answer, so a second callback would be
        // counted and the tests that expect exactly one call would notice it.
        kv::test::drainEvents();
        return done;
    }

    // Builds the expected path on its own: the tier's cache folder, then the MD5 of the storage
    // name. That name is the box path, or the address when a record has no box path.
    QString tierFile(quint64 tier, const QString &boxPath) const
    {
        return QDir(XXPhotoFileManager::cacheDirPathForPhotoType(tier)).filePath(KVSDKTools::md5ForString(boxPath));
    }

    kv::test::FakeMediaServicesScope services;
    kv::test::PhotoBox box;
    XXPhotoFileManager fileManager;
    // Must stay the last member: it is built from the file manager and the services above, and
    // members are destroyed in reverse order, so it goes before them.
    XXPhotoDownloader downloader{fileManager, services.shell->webImageDownloader()};
};

} // namespace

TEST_F(PhotoDownloaderTest, ACachedTierAnswersBeforeTheCallReturns)
{
    const auto model = box.model(QStringLiteral("/Photos/cached.jpg"), 1);
    fileManager.cachePhotoWithPhotoStorgeName(XXPhotoFileManager::storageNameOf(*model), 1, "middle picture");
    const auto outcome = start(model);
    // No events have run since the call, so a count of 1 here means that the callback came from
    // inside it.
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->data, QByteArray("middle picture"));
    EXPECT_FALSE(outcome->error.has_value());
    EXPECT_EQ(outcome->key, model->path);
    // A cache hit takes no place in the list of running downloads.
    EXPECT_EQ(downloader.downLoadCount(), 0);
    kv::test::drainEvents();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(box.requestsFor(QStringLiteral("/Photos/cached.jpg")), 0);
}

TEST_F(PhotoDownloaderTest, ADownloadIsStoredInTheTierNotedAtTheCall)
{
    const QByteArray picture = pngBytes(320, 200);
    box.put(QStringLiteral("/Photos/m.png"), picture);
    const auto model = box.model(QStringLiteral("/Photos/m.png"), 1);
    const auto outcome = start(model);
    // The download is listed as soon as the call returns, before any event has run.
    EXPECT_EQ(downloader.downLoadCount(), 1);
    model->downloadPhotoType = 2; // the page moved on; the download still belongs to tier 1
    ASSERT_TRUE(finished(outcome));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->allOnMainThread);
    EXPECT_FALSE(outcome->error.has_value());
    EXPECT_EQ(outcome->data, picture);
    EXPECT_EQ(outcome->key, model->path);
    EXPECT_EQ(downloader.downLoadCount(), 0);
    QFile stored(tierFile(1, model->diskPath));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), picture);
    // The picture must be in tier 1 alone; a tier read from the record at completion would have
    // put it in 2.
    EXPECT_FALSE(QFileInfo::exists(tierFile(2, model->diskPath)));
    EXPECT_FALSE(QFileInfo::exists(tierFile(0, model->diskPath)));
    ASSERT_FALSE(outcome->progress.isEmpty());
    EXPECT_TRUE(outcome->progressOnMainThread);
    EXPECT_DOUBLE_EQ(outcome->progress.last(), 1.0);

    // Asked again for tier 1, the cache answers.
    model->downloadPhotoType = 1;
    // The count is read without waiting, so this answer has to come from the cache, and the box
    // still knows of one request.
    EXPECT_EQ(start(model)->calls, 1);
    EXPECT_EQ(box.requestsFor(QStringLiteral("/Photos/m.png")), 1);
}

TEST_F(PhotoDownloaderTest, WithoutAnAnnouncedSizeProgressCountsAgainstThreeMegabytes)
{
    // The padding brings the body past the assumed total: 4 MiB over 3 MiB is about 1.33, so a
    // step above 1 can be seen. The download still succeeds with these bytes behind the PNG.
    const QByteArray picture = pngBytes(64, 64) + QByteArray(4 * 1024 * 1024, 'p');
    box.put(QStringLiteral("/big.png"), picture);
    Script script;
    script.noContentLength = true;
    // Slow enough for several progress steps (the network layer reports at most every 150 ms).
    script.trickleBytes = 256 * 1024;
    script.trickleIntervalMs = 50;
    box.box->media().script(QStringLiteral("/big.png"), script);
    const auto model = box.model(QStringLiteral("/big.png"));
    model->diskPath = QString(); // keyed and stored by its address
    const auto outcome = start(model);
    ASSERT_TRUE(finished(outcome));
    EXPECT_FALSE(outcome->error.has_value());
    ASSERT_FALSE(outcome->progress.isEmpty());
    // While the size is unknown each step is the bytes so far over 3,145,728, and passes 1.
    const double most = *std::max_element(outcome->progress.begin(), outcome->progress.end());
    EXPECT_GT(most, 1.0) << ::testing::PrintToString(std::vector<double>(outcome->progress.begin(), outcome->progress.end()));
    // No step may claim more than the whole body; the small addition allows for rounding.
    EXPECT_LE(most, double(picture.size()) / 3145728.0 + 1e-9);
    EXPECT_EQ(outcome->key, model->path);
    EXPECT_TRUE(QFileInfo::exists(tierFile(0, model->path)));
}

TEST_F(PhotoDownloaderTest, FailedDownloadsStoreNothing)
{
    box.put(QStringLiteral("/p.png"), pngBytes(300, 300));
    const struct
    {
        const char *why;
        QString boxPath;
        std::optional<Script> script;
        bool cancel;
    } rows[] = {
        {"not found", QStringLiteral("/missing.png"), std::nullopt, false},
        {"closed after some bytes", QStringLiteral("/p.png"), [] { Script s; s.closeAfterBodyBytes = 100; return s; }(), false},
        {"cancelled", QStringLiteral("/p.png"), [] { Script s; s.hang = true; return s; }(), true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        // Two rows use the same path, so a script left from the row before would still shape its
        // reply.
        box.box->media().clearScripts();
        if (row.script)
            box.box->media().script(row.boxPath, *row.script);
        const auto model = box.model(row.boxPath);
        const auto outcome = start(model);
        if (row.cancel) {
            // Waits until the request has reached the box, so the cancel hits a running transfer
            // and not one still waiting to start.
            ASSERT_TRUE(waitUntil([&] { return box.requestsFor(row.boxPath) == 1; }));
            downloader.cancelAll();
        }
        ASSERT_TRUE(finished(outcome));
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(outcome->error.has_value());
        EXPECT_TRUE(outcome->data.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(tierFile(0, row.boxPath)));
        EXPECT_EQ(downloader.downLoadCount(), 0);
        // Without this, the request of the second row would already satisfy the wait for one
        // request in the cancelled row, and the cancel could come too early.
        box.box->http().clearRequests();
    }
    // A record without an address is keyed by its box path and fails like any download.
    const auto model = box.model(QStringLiteral("/p.png"));
    model->path = QString();
    const auto outcome = start(model);
    ASSERT_TRUE(finished(outcome));
    EXPECT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->key, QStringLiteral("/p.png"));
}

TEST_F(PhotoDownloaderTest, MoreThanSixListedCancelsTheOldest)
{
    // Replies that never finish keep the downloads listed, so the count changes only through
    // starting and cancelling.
    Script hang;
    hang.hang = true;
    box.box->media().script(QString(), hang);
    QList<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 7; ++i) {
        box.put(QStringLiteral("/h%1.png").arg(i), "x");
        outcomes.append(start(box.model(QStringLiteral("/h%1.png").arg(i))));
    }
    // Six were listed when the seventh came: nothing was cancelled.
    EXPECT_EQ(downloader.downLoadCount(), 7);
    kv::test::drainEvents();
    for (const auto &outcome : outcomes)
        EXPECT_EQ(outcome->calls, 0);

    // Seven are listed: the eighth cancels the oldest first.
    box.put(QStringLiteral("/h7.png"), "x");
    // The limit is tested before the new download is added: 7 is more than 6, so one goes, leaving
    // 6, and the new one makes 7 again.
    outcomes.append(start(box.model(QStringLiteral("/h7.png"))));
    EXPECT_EQ(downloader.downLoadCount(), 7);
    ASSERT_TRUE(finished(outcomes.first()));
    ASSERT_TRUE(outcomes.first()->error.has_value());
    // The code tells a cancel by the downloader apart from a failed transfer.
    EXPECT_EQ(outcomes.first()->error->code, WebImageDownloader::kErrorCancelled);
    for (qsizetype i = 1; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i]->calls, 0) << i;
}

TEST_F(PhotoDownloaderTest, CancellingAllStopsEveryDownloadOfTheSharedDownloader)
{
    Script hang;
    hang.hang = true;
    box.box->media().script(QString(), hang);
    for (const char *name : {"/a.png", "/b.png", "/c.png", "/cover.jpg"})
        box.put(QString::fromLatin1(name), "x");
    const auto a = start(box.model(QStringLiteral("/a.png")));
    const auto b = start(box.model(QStringLiteral("/b.png")));
    const auto c = start(box.model(QStringLiteral("/c.png")));

    // Only the other addresses go.
    downloader.cancelAllWithout(box.address(QStringLiteral("/b.png")));
    // The list shrinks within the call itself, while the cancelled downloads get their answers
    // only when events run.
    EXPECT_EQ(downloader.downLoadCount(), 1);
    ASSERT_TRUE(finished(a));
    ASSERT_TRUE(finished(c));
    EXPECT_EQ(b->calls, 0);

    // A play-list cover on the same shared downloader stops too.
    std::optional<kv::Error> coverError;
    bool coverDone = false;
    // Started directly on the shared downloader, so the photo downloader's own list never holds
    // it. The callback writes to local variables by reference, which is why the test waits for
    // coverDone before it ends.
    services.shell->webImageDownloader().downloadImageWithURL(
        QUrl(box.address(QStringLiteral("/cover.jpg"))),
        [&](const QImage &, const QByteArray &, const std::optional<kv::Error> &error, bool) {
            coverError = error;
            coverDone = true;
        });
    ASSERT_TRUE(waitUntil([&] { return box.requestsFor(QStringLiteral("/cover.jpg")) == 1; }));
    // Unlike cancelAllWithout, which spares one address, this must reach past the photo
    // downloader's own list to everything the shared downloader is running.
    downloader.cancelAll();
    EXPECT_EQ(downloader.downLoadCount(), 0);
    ASSERT_TRUE(finished(b));
    ASSERT_TRUE(waitUntil([&] { return coverDone; }));
    ASSERT_TRUE(coverError.has_value());
    EXPECT_EQ(coverError->code, WebImageDownloader::kErrorCancelled);
    EXPECT_EQ(b->calls, 1);
    // The shared downloader has to be empty as well, not just the list kept on top of it.
    EXPECT_EQ(services.shell->webImageDownloader().currentDownloadCount(), 0);
}
