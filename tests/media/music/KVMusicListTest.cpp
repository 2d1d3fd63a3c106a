// The music play list: the panel's count line, tip, reloads and slides; the rows' look and
// their covers from the cache, the simulated box's thumbnails and the facade, with reuse;
// the virtual list over ten thousand tracks; the scroller's parts and drawing.

#include "media/common/PictureCacheEntry.h"
#include "media/music/KVMusicListBar.h"
#include "media/music/KVMusicListCollectionView.h"
#include "media/music/KVMusicListCollectionViewItem.h"
#include "media/music/KVMusicListScrollView.h"
#include "media/music/KVMusicListScroller.h"
#include "media/music/KVMusicViewTools.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/media/music/MusicViewTestTools.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"
#include "ui/resources/UIResourceBundle.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "tests/support/BoxStorageFolder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kv::media::KVMusicListBar;
using kv::media::KVMusicListCollectionView;
using kv::media::KVMusicListCollectionViewItem;
using kv::media::KVMusicListScroller;
using kv::media::KVMusicListScrollView;
using kv::media::XXFileModel;
using kv::media::XXFileModelList;
using kv::media::XXFileModelPtr;
using kv::test::waitUntil;
using kv::test::music::grabbed;
using kv::test::music::middleOf;
using kv::test::music::near;
using kv::test::music::picture;
using kv::test::music::sendMouse;

namespace {

// JPEG loses a little colour, so tests compare the shown covers through near() with a tolerance,
// and just the raw bytes exactly.
QByteArray jpegOf(QColor colour, QSize size = QSize(40, 40))
{
    return kv::test::music::filledPicture(colour, "JPG", size);
}

XXFileModelPtr localTrack(const QString &path, const QString &name = QStringLiteral("local.mp3"))
{
    auto track = std::make_shared<XXFileModel>();
    track->path = path;
    track->name = name;
    track->fileType = kv::media::kFileTypeMusic;
    track->locationType = 1;
    return track;
}

// A box with a few music files whose small thumbnails are plain colours.
class MusicRowsTest : public ::testing::Test
{
protected:
    MusicRowsTest()
        : services(nullptr, [] {
            // The timeout is short because BranchesAndBadInput waits at most 4000 ms for a
            // thumbnail that hangs to be given up.
            kv::WebImageDownloader::Config config;
            config.downloadTimeout = 0.5;
            return config;
        }())
    {
    }

    void SetUp() override
    {
        // Each file gets its own colour, so the colour in a row tells which track's cover it
        // shows. The file bodies hold no picture; the covers are the thumbnails handed to the box
        // further down.
        for (const auto &[name, colour] : {std::pair{"a", QColor(Qt::red)}, std::pair{"b", QColor(Qt::green)},
                                           std::pair{"c", QColor(Qt::blue)}, std::pair{"slow", QColor(Qt::yellow)}}) {
            const QString boxPath = QStringLiteral("/Music/%1.mp3").arg(QLatin1String(name));
            QDir(storage.path()).mkpath(QStringLiteral("Music"));
            QFile file(storage.path() + boxPath);
            // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
            // box without checking it.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("ID3 not really music");
            file.close();
            thumbnails.insert(boxPath, jpegOf(colour));
        }
        box = std::make_unique<kv::sim::SimBox>(storage.path());
        ASSERT_TRUE(box->start());
        for (auto it = thumbnails.cbegin(); it != thumbnails.cend(); ++it)
            box->media().setThumbnail(it.key(), QStringLiteral("small"), it.value());
        // The port is read from the running server, so the addresses can be built only after
        // start().
        base = QStringLiteral("http://127.0.0.1:%1").arg(box->http().port());
    }

    // A box track carries two addresses for one file, the file itself (0) and its thumbnail (1),
    // and the diskPath that names its cache file. Tests bend one of the three at a time to reach
    // the odd branches.
    XXFileModelPtr boxTrack(const QString &boxPath, const QString &name = QStringLiteral("track.mp3")) const
    {
        auto track = std::make_shared<XXFileModel>();
        track->path = kv::test::FakeMediaBoxFiles::addressFor(base, boxPath, 0);
        track->diskPath = boxPath;
        track->thumbImgPath = kv::test::FakeMediaBoxFiles::addressFor(base, boxPath, 1);
        track->name = name;
        track->fileType = kv::media::kFileTypeMusic;
        return track;
    }

    QString smallFolder() const { return services.shell->smallImageCacheFolderPath(); }
    // Named by diskPath and not by the address, so a cover is found again when the box answers on
    // another port. Unlike a local cover, the name ends in ".jpg".
    QString boxCacheFile(const QString &diskPath) const
    {
        return smallFolder() + u'/' + KVSDKTools::md5ForString(diskPath) + QStringLiteral(".jpg");
    }
    QString localCacheFile(const QString &path) const { return smallFolder() + u'/' + KVSDKTools::md5ForString(path); }
    // Counts every request the server recorded, of whatever kind, so a stray request also breaks
    // the tests that expect an exact number.
    int thumbnailRequests() const { return int(box->http().requests().size()); }

    // The record goes in first, as the download works on the record the row holds. The caller owns
    // the row; destroying it while its download runs is something a test has to wait out or
    // accept.
    std::unique_ptr<KVMusicListCollectionViewItem> row(const XXFileModelPtr &track)
    {
        auto item = std::make_unique<KVMusicListCollectionViewItem>();
        item->setFileInfo(track);
        item->startDownloadFileThumbImg();
        return item;
    }

    // Members are destroyed in reverse order: the box goes before the storage folder it serves,
    // and the services go last.
    kv::test::FakeMediaServicesScope services;
    kv::test::BoxStorageFolder storage;
    QHash<QString, QByteArray> thumbnails;
    std::unique_ptr<kv::sim::SimBox> box;
    QString base;
    const QImage defaultIcon = picture(KVMusicListCollectionViewItem::kDefaultIcon);
};

TEST_F(MusicRowsTest, CachedBoxCoverShowsWithoutARequest)
{
    const auto track = boxTrack(QStringLiteral("/Music/a.mp3"));
    QFile cache(boxCacheFile(track->diskPath));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    // Magenta, while the box would answer red for this track, so the colour alone shows where the
    // cover came from.
    cache.write(jpegOf(Qt::magenta));
    cache.close();
    auto item = row(track);
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), Qt::magenta, 30); }));
    // Lets a request that was only queued run, so that the count of zero below means something.
    kv::test::drainEvents();
    EXPECT_EQ(thumbnailRequests(), 0);
    EXPECT_TRUE(item->tokenArray().isEmpty());
}

TEST_F(MusicRowsTest, MissShowsTheDefaultThenDownloadsWritesAndShows)
{
    const auto track = boxTrack(QStringLiteral("/Music/b.mp3"));
    auto item = row(track);
    // Checked before any event is processed: the default icon is set within the call itself, not
    // when the download fails.
    EXPECT_EQ(item->musicIcon(), defaultIcon);
    // Two null images compare equal, so the check above would prove nothing if the icon had failed
    // to load.
    EXPECT_FALSE(defaultIcon.isNull());
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), Qt::green, 30); }));
    // Waited for apart from the picture, since the test does not rely on the file being written
    // before the cover is shown.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(boxCacheFile(track->diskPath)); }));
    QFile cache(boxCacheFile(track->diskPath));
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    // The cache holds the very bytes the box sent. Encoding the picture again would change them.
    EXPECT_EQ(cache.readAll(), thumbnails.value(track->diskPath));
    ASSERT_EQ(box->http().requests().size(), 1);
    EXPECT_TRUE(box->http().requests()[0].target.endsWith(QStringLiteral("&THUMBNAIL=small")));
    ASSERT_TRUE(waitUntil([&] { return item->tokenArray().isEmpty(); }));
    // The second time the cover comes from the cache.
    auto again = row(track);
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(again->musicIcon()), Qt::green, 30); }));
    kv::test::drainEvents();
    EXPECT_EQ(box->http().requests().size(), 1);
}

TEST_F(MusicRowsTest, AChangedTrackGetsItsNewCover)
{
    const QString boxPath = QStringLiteral("/Music/a.mp3");
    const auto trackAsListed = [&](quint64 mtime) {
        auto track = boxTrack(boxPath);
        // The size stays 20 throughout, so the time alone has to tell the two versions of the file
        // apart.
        track->fileSize = 20;
        track->mtime = mtime;
        return track;
    };
    // Shows the track's cover once it is kept in the cache.
    const auto coverOf = [&](const XXFileModelPtr &track, QColor colour) {
        auto item = row(track);
        EXPECT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), colour, 30); }));
        // Waits for an entry recorded for this track's source, not just for a file of that name.
        // After the change the old cover lies under the same name, so a plain check for the file
        // would pass too early.
        EXPECT_TRUE(waitUntil([&] {
            return kv::media::PictureCacheEntry::holds(boxCacheFile(boxPath), kv::media::PictureCacheEntry::sourceOf(*track),
                                                       kv::media::PictureCacheEntry::Unrecorded::Miss);
        }));
        // The row dies at the end of this lambda, so its download must be over before the next row
        // starts.
        EXPECT_TRUE(waitUntil([&] { return item->tokenArray().isEmpty(); }));
    };
    coverOf(trackAsListed(100), Qt::red);
    coverOf(trackAsListed(100), Qt::red);
    EXPECT_EQ(thumbnailRequests(), 1); // unchanged: from the cache

    // The file on the box was replaced: its thumbnail is another, and so is its time.
    box->media().setThumbnail(boxPath, QStringLiteral("small"), jpegOf(Qt::magenta));
    coverOf(trackAsListed(200), Qt::magenta);
    EXPECT_EQ(thumbnailRequests(), 2);
    // The new cover replaced the old one under the same cache name, so this fourth showing costs
    // no request: the count stays at two.
    coverOf(trackAsListed(200), Qt::magenta);
    EXPECT_EQ(thumbnailRequests(), 2);
}

// Covers the two ways a row can be reused while a download runs: for another box track, which
// cancels it, and for a local track, which lets it finish but drops the answer. In both cases the
// old cover must neither appear nor reach the cache.
TEST_F(MusicRowsTest, ReuseCancelsTheEarlierDownloadAndDropsItsLateAnswer)
{
    kv::sim::SimBoxMedia::Script slow;
    slow.delayMs = 300;
    box->media().script(QStringLiteral("/Music/slow.mp3"), slow);
    const auto first = boxTrack(QStringLiteral("/Music/slow.mp3"));
    auto item = row(first);
    // The download must really be under way before the row is reused, or there would be nothing to
    // cancel.
    ASSERT_TRUE(waitUntil([&] { return item->tokenArray().size() == 1; }));
    const auto oldToken = item->tokenArray().first();

    // Given another box track: the old token is cancelled and leaves the list.
    const auto second = boxTrack(QStringLiteral("/Music/c.mp3"));
    item->setFileInfo(second);
    item->startDownloadFileThumbImg();
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), Qt::blue, 30); }));
    EXPECT_FALSE(item->tokenArray().contains(oldToken));
    // The condition never holds, so this simply runs the event loop for 500 ms, longer than the
    // 300 ms delay. An answer that was not cancelled would arrive within it.
    kv::test::waitUntil([] { return false; }, 500);
    EXPECT_TRUE(near(middleOf(item->musicIcon()), Qt::blue, 30));
    EXPECT_FALSE(QFile::exists(boxCacheFile(first->diskPath)));
    EXPECT_EQ(services.shell->webImageDownloader().currentDownloadCount(), 0);

    // Given a local track while a box download runs: that download runs on, and its answer
    // changes nothing and writes nothing.
    box->media().script(QStringLiteral("/Music/slow.mp3"), slow);
    item->setFileInfo(first);
    item->startDownloadFileThumbImg();
    ASSERT_TRUE(waitUntil([&] { return item->tokenArray().size() == 1; }));
    const QString localPath = storage.filePath(QStringLiteral("here.mp3"));
    services.facade->thumbnails.insert(localPath, jpegOf(Qt::cyan));
    item->setFileInfo(localTrack(localPath));
    item->startDownloadFileThumbImg();
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), Qt::cyan, 30); }));
    // An empty token list marks the end of the abandoned download. Checking the colour and the
    // cache before that would miss what its answer does.
    ASSERT_TRUE(waitUntil([&] { return item->tokenArray().isEmpty(); }, 3000));
    kv::test::drainEvents();
    EXPECT_TRUE(near(middleOf(item->musicIcon()), Qt::cyan, 30));
    EXPECT_FALSE(QFile::exists(boxCacheFile(first->diskPath)));
    EXPECT_GE(thumbnailRequests(), 2); // the first slow one may be cancelled before it is read
}

// Follows the three outcomes of a local row: thumbnail from the facade, cover from the cache, and
// no thumbnail at all.
TEST_F(MusicRowsTest, LocalRowsAskTheFacadeOffTheGuiThread)
{
    const QString path = storage.filePath(QStringLiteral("song.flac"));
    services.facade->thumbnails.insert(path, jpegOf(Qt::darkGreen));
    auto item = row(localTrack(path));
    EXPECT_EQ(item->musicIcon(), defaultIcon);
    ASSERT_TRUE(waitUntil([&] { return near(middleOf(item->musicIcon()), Qt::darkGreen, 30); }));
    const auto calls = services.facade->log.calls(QStringLiteral("acquireLocalFileThumbImgWithPath"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].arguments, (QStringList{path, QStringLiteral("YES")}));
    // Getting a thumbnail may read the whole file, so the call must not hold up the GUI thread.
    // The result reaches the row later, which is why the default shows first.
    EXPECT_FALSE(calls[0].onMainThread);

    // A cached local cover ("<md5 of path>", no extension) shows at once, unasked.
    const QString cachedPath = storage.filePath(QStringLiteral("other.flac"));
    QFile cache(localCacheFile(cachedPath));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write(jpegOf(Qt::darkBlue));
    cache.close();
    auto cached = row(localTrack(cachedPath));
    // No wait here: a cached local cover is there when row() returns, whereas the cached box cover
    // in CachedBoxCoverShowsWithoutARequest is waited for.
    EXPECT_TRUE(near(middleOf(cached->musicIcon()), Qt::darkBlue, 30));
    // No thumbnail for the file: the default stays.
    auto none = row(localTrack(storage.filePath(QStringLiteral("silent.wav"))));
    // Two calls in all, one for song.flac and one for silent.wav; a third would mean that the
    // cached track was asked for as well.
    ASSERT_TRUE(waitUntil([&] { return services.facade->log.count(QStringLiteral("acquireLocalFileThumbImgWithPath")) == 2; }));
    kv::test::drainEvents();
    EXPECT_EQ(none->musicIcon(), defaultIcon);
    EXPECT_EQ(services.facade->log.count(QStringLiteral("acquireLocalFileThumbImgWithPath")), 2);
    EXPECT_EQ(thumbnailRequests(), 0);
}

TEST_F(MusicRowsTest, BranchesAndBadInput)
{
    // "http://" in the middle of a path takes the box branch; without diskPath it shows the
    // default and asks nothing.
    auto odd = localTrack(QStringLiteral("/mnt/share/http://odd.mp3"));
    EXPECT_TRUE(KVMusicListCollectionViewItem::isStream(odd->path));
    EXPECT_FALSE(KVMusicListCollectionViewItem::isStream(QStringLiteral("/music/Http:/x.mp3")));
    auto oddRow = row(odd);
    auto noDisk = boxTrack(QStringLiteral("/Music/a.mp3"));
    noDisk->diskPath = QString();
    auto noDiskRow = row(noDisk);
    // A thumbnail address that is no URL, one that answers 404 and one that hangs: the
    // default stays and no file is written.
    auto notUrl = boxTrack(QStringLiteral("/Music/a.mp3"));
    notUrl->thumbImgPath = QStringLiteral("not a url at all");
    auto notUrlRow = row(notUrl);
    auto missing = boxTrack(QStringLiteral("/Music/a.mp3"));
    // diskPath changes along with the address, so the row has a cache name of its own and cannot
    // pick up a cover of a.mp3.
    missing->diskPath = QStringLiteral("/Music/missing.mp3");
    missing->thumbImgPath = kv::test::FakeMediaBoxFiles::addressFor(base, QStringLiteral("/Music/missing.mp3"), 1);
    auto missingRow = row(missing);
    kv::sim::SimBoxMedia::Script hang;
    hang.hang = true;
    box->media().script(QStringLiteral("/Music/b.mp3"), hang);
    auto hanging = boxTrack(QStringLiteral("/Music/b.mp3"));
    auto hangingRow = row(hanging);
    // Waits for the downloads to end and not for the icons, as the default shows from the start
    // and would pass at once.
    ASSERT_TRUE(waitUntil([&] { return services.shell->webImageDownloader().currentDownloadCount() == 0; }, 4000));
    kv::test::drainEvents();
    for (auto *item : {oddRow.get(), noDiskRow.get(), notUrlRow.get(), missingRow.get(), hangingRow.get()})
        EXPECT_EQ(item->musicIcon(), defaultIcon);
    // The box branch has no way back to the facade: a row that fails there keeps the default, even
    // the odd one whose path begins like a local one.
    EXPECT_EQ(services.facade->log.count(QStringLiteral("acquireLocalFileThumbImgWithPath")), 0);
    EXPECT_EQ(QDir(smallFolder()).entryList(QDir::Files), QStringList());
    EXPECT_EQ(thumbnailRequests(), 2); // the 404 and the hang

    // A cache file that does not decode shows no picture.
    auto broken = boxTrack(QStringLiteral("/Music/c.mp3"));
    QFile cache(boxCacheFile(broken->diskPath));
    ASSERT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write("not a picture");
    cache.close();
    auto brokenRow = row(broken);
    // The file exists, so the row takes it as its cover and gets a null image instead of falling
    // back to the default icon.
    ASSERT_TRUE(waitUntil([&] { return brokenRow->musicIcon().isNull(); }));

    // Nil and very long names; no record at all.
    auto nameless = boxTrack(QStringLiteral("/Music/c.mp3"));
    nameless->name = QString();
    auto namelessRow = row(nameless);
    EXPECT_EQ(namelessRow->musicNameLab()->text(), QStringLiteral(""));
    auto longName = localTrack(storage.filePath(QStringLiteral("x.mp3")), QString(10'000, u'歌'));
    auto longRow = row(longName);
    // The name is cut before it reaches the label. Ten thousand characters end as fewer than 200,
    // and the label asks for no more than the name width plus 4 points of slack.
    EXPECT_LT(longRow->musicNameLab()->text().size(), 200);
    EXPECT_LE(longRow->musicNameLab()->sizeHint().width(), KVMusicListCollectionViewItem::kNameWidth + 4);
    auto empty = row(nullptr);
    EXPECT_EQ(empty->musicIcon(), defaultIcon);
    EXPECT_EQ(empty->musicNameLab()->text(), QStringLiteral(""));
}

// Follows one row through hover, selection and back. The row reads the record's flags when
// setFileInfo is called, so a changed flag shows only after the same record is set again.
TEST_F(MusicRowsTest, LookFollowsPointerSelectionAndPlaying)
{
    kv::test::FakeClock clock;
    auto track = localTrack(storage.filePath(QStringLiteral("a.mp3")), QStringLiteral("Song A"));
    auto item = row(track);
    item->move(400, 400);
    item->show();
    EXPECT_FALSE(item->controlBtn()->isVisible());
    EXPECT_FALSE(item->deleteBtn()->isVisible());
    EXPECT_EQ(item->musicNameWidthConstraint(), KVMusicListCollectionViewItem::kNameWidth);
    EXPECT_EQ(item->controlBtn()->normalImage(), picture(QStringLiteral("music_list_start_normal")));
    EXPECT_EQ(item->deleteBtn()->hoverImage(), picture(QStringLiteral("music_list_delete_horver")));
    EXPECT_FALSE(item->playingFlagView()->isVisible());

    // The row stands at (400, 400), so the point (20, 20) inside it is (420, 420) on the screen.
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(420, 420));
    QApplication::sendEvent(item.get(), &enter);
    EXPECT_TRUE(item->controlBtn()->isVisible());
    EXPECT_TRUE(item->deleteBtn()->isVisible());
    EXPECT_EQ(item->musicNameWidthConstraint(), KVMusicListCollectionViewItem::kHoverNameWidth);
    EXPECT_EQ(item->musicNameLab()->width(), KVMusicListCollectionViewItem::kHoverNameWidth);
    const QImage hovered = grabbed(item.get(), QStringLiteral("row_hovered"));

    track->isSelected = true;
    track->isPlaying = true;
    item->setFileInfo(track);
    EXPECT_TRUE(item->playingFlagView()->isVisible());
    EXPECT_EQ(item->musicNameLab()->palette().color(QPalette::WindowText), QColor(239, 136, 129));
    EXPECT_EQ(item->controlBtn()->normalImage(), picture(QStringLiteral("music_list_stop_normal")));
    // The disabled image is the normal one, so a disabled button does not change its look.
    EXPECT_EQ(item->controlBtn()->disableImage(), picture(QStringLiteral("music_list_stop_normal")));
    EXPECT_EQ(item->controlBtn()->hoverImage(), picture(QStringLiteral("music_list_stop_horver")));
    const QImage selected = grabbed(item.get(), QStringLiteral("row_selected"));
    // One point from the left edge and halfway down a 50-point row, so it samples the row's edge
    // clear of the text. The colour is the one the selected name has.
    EXPECT_TRUE(near(QColor(selected.pixel(1, 25)), QColor(239, 136, 129), 4));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(item.get(), &leave);
    EXPECT_FALSE(item->controlBtn()->isVisible());
    EXPECT_EQ(item->musicNameWidthConstraint(), KVMusicListCollectionViewItem::kNameWidth);
    track->isSelected = false;
    item->setFileInfo(track);
    EXPECT_EQ(item->musicNameLab()->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_FALSE(hovered.isNull());

    // The buttons and a double click call the row's blocks.
    QList<QString> calls;
    item->setControlMusicBlock([&](KVMusicListCollectionViewItem *from) {
        EXPECT_EQ(from, item.get());
        calls << QStringLiteral("control");
    });
    item->setDeleteMusicBlock([&](KVMusicListCollectionViewItem *) { calls << QStringLiteral("delete"); });
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(30, 25), item->mapToGlobal(QPointF(30, 25)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // A double click anywhere on the row counts as the control button; the delete block stays
    // uncalled.
    QApplication::sendEvent(item.get(), &twice);
    EXPECT_EQ(calls, QList<QString>{QStringLiteral("control")});
    // The leave event hid the buttons, so the pointer has to enter again before delete can be
    // pressed.
    QApplication::sendEvent(item.get(), &enter);
    sendMouse(item->deleteBtn(), QEvent::MouseButtonPress, QPointF(12, 12));
    // Moves the fake clock on so that an action the button holds back for a moment is counted
    // without a real wait.
    clock.advance(100ms);
    EXPECT_EQ(calls, (QList<QString>{QStringLiteral("control"), QStringLiteral("delete")}));
}

// ---- the panel ----------------------------------------------------------------------------

class MusicListBarTest : public MusicRowsTest
{
protected:
    void SetUp() override
    {
        MusicRowsTest::SetUp();
        panel = std::make_unique<KVMusicListBar>();
        // Ten rows of 50 under the 44-point header.
        panel->setGeometry(500, 100, KVMusicListBar::kWidth, 544);
        list = std::make_shared<XXFileModelList>();
        for (int i = 0; i < 3; ++i)
            list->append(localTrack(storage.filePath(QStringLiteral("song%1.mp3").arg(i)), QStringLiteral("Song %1").arg(i)));
    }

    // Drops the panel and its rows while the services and the box of the base fixture still stand.
    void TearDown() override { panel.reset(); }

    std::unique_ptr<KVMusicListBar> panel;
    // The panel is given this very list and not a copy, so tests change it from outside and see
    // what the panel makes of it.
    std::shared_ptr<XXFileModelList> list;
};

TEST_F(MusicListBarTest, CountLineTipAndClearing)
{
    EXPECT_TRUE(panel->isHidden());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->collectionViewNumberOfItemsInSection(panel->collectionView(), 0), 0);
    panel->initMusicList(list);
    EXPECT_EQ(panel->musicList().get(), list.get());
    EXPECT_EQ(panel->totalMusicCountLab()->text(), QStringLiteral("3 songs"));
    EXPECT_TRUE(panel->emptyTipLab()->isHidden());
    // The item count is taken from the list at once, while row widgets appear only after a reload.
    EXPECT_EQ(panel->collectionViewNumberOfItemsInSection(panel->collectionView(), 0), 3);
    // Not reloaded yet.
    EXPECT_EQ(panel->collectionView()->itemAt(0), nullptr);
    // Showing without a slide reloads the rows in the same call, so they can be checked straight
    // away.
    panel->showWithAnimation(false);
    ASSERT_NE(panel->collectionView()->itemAt(2), nullptr);
    EXPECT_EQ(panel->collectionView()->itemAt(2)->fileInfo(), list->at(2));

    panel->cleanMusicList();
    EXPECT_TRUE(list->isEmpty()); // the owner's own list
    EXPECT_EQ(panel->totalMusicCountLab()->text(), QStringLiteral("0 songs"));
    EXPECT_FALSE(panel->emptyTipLab()->isHidden());
    EXPECT_EQ(panel->collectionView()->itemAt(0), nullptr);
    const QImage empty = grabbed(panel.get(), QStringLiteral("panel_empty"));
    EXPECT_FALSE(empty.isNull());

    // The count line gets its text in initMusicList, so the same list is set again to see the new
    // language.
    services.shell->setLanguages({QStringLiteral("zh-Hans")});
    panel->initMusicList(list);
    EXPECT_EQ(panel->totalMusicCountLab()->text(), QStringLiteral("共0首"));
}

TEST_F(MusicListBarTest, ReloadsAllOrTheGivenRows)
{
    kv::test::LogCapture log;
    panel->initMusicList(list);
    panel->showWithAnimation(false);
    list->at(1)->name = QStringLiteral("Renamed");
    // isPlaying is left alone, so the flag view checked below follows isSelected.
    list->at(1)->isSelected = true;
    panel->reloadCollectionViewWithModels({list->at(1)});
    // The log says that the item exists; the other line, "item 不存在", says that it does not.
    EXPECT_TRUE(log.contains(QStringLiteral("item 存在")));
    EXPECT_EQ(panel->collectionView()->itemAt(1)->musicNameLab()->text(), QStringLiteral("Renamed"));
    EXPECT_TRUE(panel->collectionView()->itemAt(1)->playingFlagView()->isVisibleTo(panel.get()));

    // A record not in the list only logs.
    panel->reloadCollectionViewWithModels({localTrack(QStringLiteral("/elsewhere.mp3")), nullptr});
    // One line for the unknown record and one for the null entry, which is skipped in the same
    // way.
    EXPECT_EQ(log.lines().count(QStringLiteral("item 不存在")), 2);

    // Nil or empty reloads every row, new records included.
    list->append(localTrack(storage.filePath(QStringLiteral("new.mp3")), QStringLiteral("New")));
    EXPECT_EQ(panel->collectionView()->itemAt(3), nullptr);
    panel->reloadCollectionViewWithModels({});
    ASSERT_NE(panel->collectionView()->itemAt(3), nullptr);
    EXPECT_EQ(panel->collectionView()->itemAt(3)->musicNameLab()->text(), QStringLiteral("New"));
}

// A row knows only itself; the panel turns the row into its record before calling the owner's
// block. The second row therefore reports "Song 1", the record at index 1.
TEST_F(MusicListBarTest, RowsReportThroughThePanel)
{
    kv::test::FakeClock clock;
    QStringList calls;
    panel->setControlMusicBlock([&](const XXFileModelPtr &track) { calls << QStringLiteral("play ") + track->name; });
    panel->setDeleteMusicBlock([&](const XXFileModelPtr &track) { calls << QStringLiteral("delete ") + track->name; });
    panel->setCleanMusicListBlock([&] { calls << QStringLiteral("clean"); });
    panel->initMusicList(list);
    panel->showWithAnimation(false);
    KVMusicListCollectionViewItem *second = panel->collectionView()->itemAt(1);
    ASSERT_NE(second, nullptr);
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(30, 25), second->mapToGlobal(QPointF(30, 25)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(second, &twice);
    // Calls the action directly, so delete does not depend on the button's timing; the click on
    // the clean button below does, and needs the clock moved.
    second->deleteAction(second->deleteBtn());
    KVHorverTitleAndImgBtn *clean = panel->cleanBtn();
    kv::test::music::click(clean, QPointF(clean->width() / 2.0, clean->height() / 2.0));
    clock.advance(100ms);
    EXPECT_EQ(calls, (QStringList{QStringLiteral("play Song 1"), QStringLiteral("delete Song 1"), QStringLiteral("clean")}));
    // The panel's blocks are skipped when not set.
    KVMusicListBar bare;
    // Nothing to compare: the call just has to return without calling an empty block.
    bare.cleanListAction(nullptr);
}

// Time moves only through the driver, so a slide can be stopped halfway. isHidden() answers what
// was last asked for, isVisible() whether the panel is still on screen, and the two differ while a
// slide runs.
TEST_F(MusicListBarTest, SlidesIgnoreRequestsWhileRunningButKeepTheLastWish)
{
    kv::test::ManualAnimationDriver driver;
    panel->initMusicList(list);
    const QPoint place = panel->pos();
    panel->showWithAnimation(true);
    EXPECT_FALSE(panel->isHidden());
    EXPECT_TRUE(panel->isAnimation());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->findChildren<QPropertyAnimation *>().size(), 1);
    driver.advance(100ms);
    // The slide starts to the right of the panel's place and moves left, so partway through x is
    // still larger.
    EXPECT_GT(panel->pos().x(), place.x());
    // A second show starts nothing.
    panel->showWithAnimation(true);
    EXPECT_EQ(panel->findChildren<QPropertyAnimation *>().size(), 1);
    // A hide during the slide-in leaves the panel hidden when it ends.
    panel->hiddenWithAnimation(true);
    // The wish changes at once, but the running slide is not cut short: the panel stays visible
    // until it ends.
    EXPECT_TRUE(panel->isHidden());
    EXPECT_TRUE(panel->isVisible());
    // 100 + 200 ms complete the slide of 300 ms, and the later wish to hide is carried out at its
    // end.
    driver.advance(200ms);
    EXPECT_FALSE(panel->isAnimation());
    EXPECT_FALSE(panel->isVisible());
    // The panel returns to its place even when it ends hidden, so the next slide starts from the
    // right position.
    EXPECT_EQ(panel->pos(), place);
    // Rows are loaded at the end of a slide in, and this one ended hidden, so none were made.
    EXPECT_EQ(panel->collectionView()->itemAt(0), nullptr);

    // A full slide in ends with the rows loaded, at the place; a slide out ends hidden.
    panel->showWithAnimation(true);
    driver.advance(300ms);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->pos(), place);
    EXPECT_NE(panel->collectionView()->itemAt(0), nullptr);
    panel->hiddenWithAnimation(true);
    driver.advance(120ms);
    EXPECT_GT(panel->pos().x(), place.x());
    // 120 + 200 = 320 ms, past the end of the slide.
    driver.advance(200ms);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->pos(), place);
}

// Scrolls a long list from end to end and back on a small set of reused rows. Two things could go
// wrong unseen: a row that keeps an earlier track, and a download that runs on for a track no
// longer shown. Both are checked from the rows and from the downloader.
TEST_F(MusicListBarTest, TenThousandTracksScrollOnAPoolOfRows)
{
    // Every thumbnail hangs, so downloads stay open until a row is given another track.
    kv::sim::SimBoxMedia::Script hang;
    hang.hang = true;
    box->media().script(QString(), hang);
    list->clear();
    const QStringList files{QStringLiteral("/Music/a.mp3"), QStringLiteral("/Music/b.mp3"), QStringLiteral("/Music/c.mp3")};
    for (int i = 0; i < 10'000; ++i) {
        // Just three thumbnail addresses serve the ten thousand tracks, in turn: track 4 uses
        // b.mp3, as 4 % 3 is 1.
        auto track = boxTrack(files[i % 3], QStringLiteral("Track %1").arg(i));
        track->diskPath = QStringLiteral("/Music/t%1.mp3").arg(i); // its own cache name
        list->append(track);
    }
    panel->initMusicList(list);
    panel->showWithAnimation(false);
    KVMusicListCollectionView *view = panel->collectionView();
    EXPECT_EQ(view->numberOfItems(), 10'000);
    const int capacity = view->poolCapacity();
    // The list area is 544 - 44 = 500 high, which holds ten rows of 50. Scrolled partway into a
    // row it touches eleven, so twelve is always enough.
    EXPECT_EQ(capacity, 12);
    auto *scroller = panel->scrollView()->verticalScroller();
    EXPECT_TRUE(scroller->isVisible());
    const auto checkRows = [&] {
        EXPECT_LE(view->pool().size(), capacity);
        // Both ends of the range are included, hence <= in the loop and the + 1 in the token count
        // at the end.
        const auto [first, last] = view->visibleRange();
        for (qint64 i = first; i <= last; ++i) {
            KVMusicListCollectionViewItem *item = view->itemAt(i);
            // Compares the records themselves, which catches a reused row that still holds its
            // earlier track.
            if (!item || item->fileInfo() != list->at(i))
                return false;
        }
        return true;
    };
    const auto scrollTo = [&](int value) {
        scroller->setValue(value);
        // Rows may be laid out or refilled through queued events, so these are run before the rows
        // are checked.
        kv::test::drainEvents();
        ASSERT_TRUE(checkRows()) << value;
    };
    // A step of 5000 is a hundred rows, so no visible row stays the same between two stops and all
    // must be refilled. The maximum is 10,000 x 50 - 500 = 499,500, which the steps miss, so it is
    // visited on its own.
    for (int y = 0; y <= scroller->maximum(); y += 5'000)
        scrollTo(y);
    scrollTo(scroller->maximum());
    EXPECT_NE(view->itemAt(9'999), nullptr);
    EXPECT_EQ(view->itemAt(9'999)->musicNameLab()->text(), QStringLiteral("Track 9999"));
    for (int y = scroller->maximum(); y >= 0; y -= 5'000)
        scrollTo(y);
    // Coming down from 499,500 the last step lands on 4500, so the top needs its own call.
    scrollTo(0);
    EXPECT_LE(view->pool().size(), capacity);

    // No download of a track no longer shown runs on: what runs belongs to rows on screen.
    kv::test::drainEvents();
    auto &downloader = services.shell->webImageDownloader();
    // Cancelled downloads may take a moment to leave the count. Ten is the number of rows visible
    // at the top.
    ASSERT_TRUE(waitUntil([&] { return downloader.currentDownloadCount() <= 10; }));
    const auto [first, last] = view->visibleRange();
    int tokens = 0;
    for (KVMusicListCollectionViewItem *item : view->pool()) {
        for (const auto &token : item->tokenArray()) {
            ++tokens;
            // A token left from an earlier track would mostly show here by its address, though
            // tracks three apart share one.
            EXPECT_EQ(token->url().toString(), item->fileInfo()->thumbImgPath);
        }
        if (!item->isVisible()) {
            EXPECT_TRUE(item->tokenArray().isEmpty());
        }
    }
    // The downloader's own count has to match the tokens the rows hold, or a download would be
    // running that no row owns.
    EXPECT_EQ(downloader.currentDownloadCount(), tokens);
    // One open download for each visible row, none twice and none missing: at the top that is rows
    // 0 to 9, so 10.
    EXPECT_EQ(tokens, int(last - first + 1));
    const QImage shot = grabbed(panel.get(), QStringLiteral("panel_ten_thousand"));
    EXPECT_FALSE(shot.isNull());
}

// ---- the scroller -------------------------------------------------------------------------

class SubScroller : public KVMusicListScroller
{
};

// A scroller over a document three times as long as the view.
std::unique_ptr<KVMusicListScroller> scrollerOf(int height, int range = 400, int page = 200)
{
    auto scroller = std::make_unique<KVMusicListScroller>();
    scroller->resize(int(KVMusicListScroller::kThickness), height);
    // The range is the part of the document beyond the view: 400 plus a page of 200 makes a
    // document of 600, three pages long.
    scroller->setRange(0, range);
    scroller->setPageStep(page);
    return scroller;
}

TEST(MusicListScroller, UsablePartsByLength)
{
    // "DoubleMax": two 15-point arrows and half the 12-point thickness make 36.
    const struct
    {
        int height;
        int arrowsPosition;
        int usable;
    } cases[] = {{200, 0, 2}, {54, 0, 2}, {53, 0, 1}, {36, 0, 1}, {35, 0, 0}, {10, 0, 0}, {10, 2, 2}, {200, 2, 2}};
    for (const auto &c : cases) {
        // The heights sit on both sides of each limit. At 54 the arrows' 36 leave 18 points and
        // the knob fits; at 53 they leave 17 and it is dropped. 36 still holds the arrows, 35 does
        // not. With arrows position 2 there are no arrows to make room for, so even a height of 10
        // has all its usable parts.
        auto scroller = scrollerOf(c.height, 400, 1);
        scroller->setArrowsPosition(c.arrowsPosition);
        EXPECT_EQ(scroller->usableParts(), c.usable) << c.height << " " << c.arrowsPosition;
        EXPECT_EQ(scroller->rectForPart(KVMusicListScroller::Knob).isEmpty(), c.usable != 2) << c.height;
    }
    EXPECT_TRUE(KVMusicListScroller().isCompatibleWithOverlayScrollers());
    // The subclass changes nothing, so the answer turns on the exact class: a subclass does not
    // inherit the yes.
    EXPECT_FALSE(SubScroller().isCompatibleWithOverlayScrollers());
}

TEST(MusicListScroller, ArrowLayoutFollowsTheDesktopSetting)
{
    auto scroller = scrollerOf(200);
    EXPECT_TRUE(scroller->arrowPosition().isNull());
    // The layout is settled while drawing, so it is null before the first grab(), and each change
    // below needs another grab() to take effect.
    scroller->grab();
    EXPECT_EQ(scroller->arrowPosition(), QStringLiteral("DoubleMax"));
    // Both arrows sit together at the far end: on a length of 200 the increment arrow starts at
    // 200 - 15 = 185 and the decrement arrow right above it at 170.
    EXPECT_EQ(scroller->rectForPart(KVMusicListScroller::IncrementLine), QRectF(0, 185, 12, 15));
    EXPECT_EQ(scroller->rectForPart(KVMusicListScroller::DecrementLine), QRectF(0, 170, 12, 15));
    KVMusicListScroller::setGlobalVariantReader([] { return QStringLiteral("Single"); });
    scroller->grab();
    EXPECT_EQ(scroller->arrowPosition(), QStringLiteral("Single"));
    // "Single" splits the pair, which moves the decrement arrow to the near end at 0.
    EXPECT_EQ(scroller->rectForPart(KVMusicListScroller::DecrementLine), QRectF(0, 0, 12, 15));
    // The reader is shared by all scrollers, so it is cleared again for the tests that expect the
    // default layout.
    KVMusicListScroller::setGlobalVariantReader({});
    scroller->setArrowsPosition(2);
    scroller->grab();
    EXPECT_EQ(scroller->arrowPosition(), QStringLiteral("None"));
    EXPECT_TRUE(scroller->rectForPart(KVMusicListScroller::IncrementLine).isEmpty());
    // Position 1 keeps the layout in use.
    scroller->setArrowsPosition(1);
    scroller->grab();
    EXPECT_EQ(scroller->arrowPosition(), QStringLiteral("None"));
}

TEST(MusicListScroller, ArrowsShowPushedByThePartHeld)
{
    auto scroller = scrollerOf(200);
    scroller->grab();
    const QImage normal = grabbed(scroller.get(), QStringLiteral("scroller_normal"));
    // The arrow's centre is (6, 192.5), which puts this probe at (2, 197.5), near the lower left
    // corner and away from the middle of the button.
    const QPointF increment = scroller->rectForPart(KVMusicListScroller::IncrementLine).center() + QPointF(-4, 5);
    sendMouse(scroller.get(), QEvent::MouseButtonPress, scroller->rectForPart(KVMusicListScroller::IncrementLine).center());
    EXPECT_EQ(scroller->hitPart(), KVMusicListScroller::IncrementLine);
    // One press on an arrow moves the value by 10; the press on the other arrow further down takes
    // it back to 0.
    EXPECT_EQ(scroller->value(), 10);
    const QImage pushed = grabbed(scroller.get(), QStringLiteral("scroller_increment_pushed"));
    EXPECT_TRUE(scroller->arrowDrawnPushed(KVMusicListScroller::IncrementArrow));
    EXPECT_FALSE(scroller->arrowDrawnPushed(KVMusicListScroller::DecrementArrow));
    const double dpr = pushed.devicePixelRatio();
    // The grabbed image is in device pixels, so the point is scaled before a pixel is read.
    const QPoint p(int(increment.x() * dpr), int(increment.y() * dpr));
    EXPECT_GT(QColor(pushed.pixel(p)).lightness(), QColor(normal.pixel(p)).lightness() + 10);
    sendMouse(scroller.get(), QEvent::MouseButtonRelease, increment);
    sendMouse(scroller.get(), QEvent::MouseButtonPress, scroller->rectForPart(KVMusicListScroller::DecrementLine).center());
    EXPECT_EQ(scroller->hitPart(), KVMusicListScroller::DecrementLine);
    EXPECT_EQ(scroller->value(), 0);
    scroller->grab();
    EXPECT_TRUE(scroller->arrowDrawnPushed(KVMusicListScroller::DecrementArrow));
    EXPECT_FALSE(scroller->arrowDrawnPushed(KVMusicListScroller::IncrementArrow));
    // Released in the track, far from the arrow that was pressed: the button must still let go, or
    // it would stay drawn as pushed.
    sendMouse(scroller.get(), QEvent::MouseButtonRelease, QPointF(6, 100));
    scroller->grab();
    EXPECT_FALSE(scroller->arrowDrawnPushed(KVMusicListScroller::DecrementArrow));
    EXPECT_EQ(scroller->hitPart(), KVMusicListScroller::NoPart);
}

TEST(MusicListScroller, KnobHasALightRim)
{
    auto scroller = scrollerOf(200, 400, 200);
    // Half of the range, so the knob stands clear of both ends and there is bare track above it to
    // sample.
    scroller->setValue(200);
    const QImage image = grabbed(scroller.get(), QStringLiteral("scroller_knob"));
    const QRectF knob = scroller->rectForPart(KVMusicListScroller::Knob);
    ASSERT_FALSE(knob.isEmpty());
    const double dpr = image.devicePixelRatio();
    const int y = int(knob.center().y() * dpr);
    // The rim at the knob's left side is the light stroke colour; its middle the darker
    // gradient; outside the knob the dark track.
    const QColor rim(image.pixel(int(1.5 * dpr), y));
    const QColor inside(image.pixel(int(6 * dpr), y));
    const QColor track(image.pixel(int(6 * dpr), int((knob.top() - 8) * dpr)));
    EXPECT_TRUE(near(rim, QColor(191, 194, 201), 30)) << rim.name().toStdString();
    EXPECT_LT(inside.lightness(), rim.lightness() - 20) << inside.name().toStdString();
    EXPECT_LT(track.lightness(), 70) << track.name().toStdString();
}

TEST(MusicListScrollView, ContentTakesTheWholeBoundsUnderTheScrollers)
{
    KVMusicListScrollView view;
    QWidget document;
    view.setDocumentView(&document);
    view.setAutohidesScrollers(true);
    view.resize(288, 300);
    view.tile();
    // Too short to scroll: the scroller is hidden and takes no room.
    view.setDocumentSize(QSizeF(288, 100));
    EXPECT_EQ(view.contentView()->geometry(), QRect(0, 0, 288, 300));
    // The document is only 100 long but is stretched to the 300 of the view, so no uncovered strip
    // is left below it.
    EXPECT_EQ(document.geometry(), QRect(0, 0, 288, 300));
    // Asked relative to the view, since the view itself is never shown and a plain isVisible()
    // would be false in both cases.
    EXPECT_FALSE(view.verticalScroller()->isVisibleTo(&view));
    EXPECT_FALSE(view.horizontalScroller()->isVisibleTo(&view));
    // Long enough: the scroller lies over the content, which keeps its whole width.
    view.setDocumentSize(QSizeF(288, 1000));
    EXPECT_TRUE(view.verticalScroller()->isVisibleTo(&view));
    EXPECT_EQ(view.contentView()->geometry(), QRect(0, 0, 288, 300));
    // 288 - 12 = 276: the scroller covers the last 12 points of the content instead of narrowing
    // it.
    EXPECT_EQ(view.verticalScroller()->geometry(), QRect(276, 0, 12, 300));
    // The document's 1000 less the visible 300 leaves 700 to scroll.
    EXPECT_EQ(view.verticalScroller()->maximum(), 700);
    view.scrollToPoint(QPointF(0, 250));
    EXPECT_EQ(view.scrollOffset(), QPointF(0, 250));
    // A QWidget deletes its children, and this document is a local variable, so it is taken out of
    // the view before the two are destroyed.
    document.setParent(nullptr);
}

} // namespace
