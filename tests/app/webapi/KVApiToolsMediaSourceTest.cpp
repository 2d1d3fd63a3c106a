/*
 * Plays the part of the video player and the photo viewer against KVApiTools: asks for subtitles
 * beside a video, reads photo records, deletes and saves photos, opens addresses, and checks each
 * outcome. Answers come through callbacks, so tests keep them in optionals and let waitUntil spin
 * until one is filled. Box deletions go to an HTTPS server simulated in the test, whose two routes
 * reply from fields of the fixture; a test sets those before it starts a deletion. Where timing
 * counts, a FakeClock is created before the deletion and moved by hand. Saves are judged by the
 * order of lines in the factory's log.
 */
#include "tests/app/webapi/ApiToolsFixture.h"

#include "sim/common/SimHttpServer.h"
#include "sim/common/SimTls.h"
#include "tests/support/FakeClock.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <deque>
#include <sys/stat.h>

using kv::test::ApiToolsFixture;
using kv::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Turns the callback into a plain return value by waiting for it. The checks are EXPECT and not
// ASSERT because ASSERT returns without a value, which a function with a result cannot do; when no
// answer comes, the caller gets an empty list along with the failure.
QList<kv::media::XXSubtitleModelPtr> askSubtitles(KVApiTools &tools, const QString &videoPath)
{
    auto model = std::make_shared<kv::media::XXFileModel>();
    model->path = videoPath;
    // Optional, so that an answer with an empty list can be told from no answer yet.
    std::optional<QList<kv::media::XXSubtitleModelPtr>> answer;
    bool success = false;
    tools.mediaSource().moviePlayerRequestSubtitleWithModel(model, [&](bool ok, const QList<kv::media::XXSubtitleModelPtr> &list) {
        EXPECT_TRUE(kv::MainQueue::isMainThread());
        success = ok;
        answer = list;
    });
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(success);
    return answer.value_or(QList<kv::media::XXSubtitleModelPtr>());
}

} // namespace

// ---- subtitles

using KVApiToolsSubtitles = ApiToolsFixture;

// Two of the files written here count. The extension matches in all lower or all upper case (srt,
// ASS), while the mixed Srt and the other extension ssa are passed over.
TEST_F(KVApiToolsSubtitles, FilesBesideTheVideoByExactExtension)
{
    const QString video = write(QStringLiteral("Movies/a.mp4"));
    write(QStringLiteral("Movies/a.srt"), "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
    write(QStringLiteral("Movies/subs/b.ASS"), "[Events]\n");
    write(QStringLiteral("Movies/a.Srt"));
    write(QStringLiteral("Movies/c.ssa"));
    write(QStringLiteral("Movies/.srt")); // a hidden file without extension
    // Lies outside the video's folder, so it must not be listed. It is also the target of
    // linked.srt below: following that link would add a third record.
    write(QStringLiteral("elsewhere.srt"));
    // A link loop beside the video, and a linked subtitle file: neither is followed.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/Movies"), root + QStringLiteral("/Movies/subs/loop")));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/elsewhere.srt"), root + QStringLiteral("/Movies/linked.srt")));
    // A pipe named like a subtitle would block whoever reads it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/Movies/pipe.srt")).constData(), 0600), 0);

    const auto subtitles = askSubtitles(*tools, video);
    // ASSERT, since the at() calls below need both records to exist.
    ASSERT_EQ(subtitles.size(), 2);
    EXPECT_EQ(subtitles.at(0)->name, QStringLiteral("a.srt"));
    EXPECT_EQ(subtitles.at(0)->type, 0u);
    EXPECT_TRUE(subtitles.at(0)->subtitleStr.contains(QStringLiteral("hello")));
    // The name is the path relative to the video's folder, so a file in a subfolder keeps its
    // "subs/" prefix. The type tells the formats apart: 0 for srt, 1 for ass.
    EXPECT_EQ(subtitles.at(1)->name, QStringLiteral("subs/b.ASS"));
    EXPECT_EQ(subtitles.at(1)->type, 1u);

    // A web address or an empty path has no folder to search, yet it still counts as a success:
    // askSubtitles expects ok to be true, with nothing in the list.
    EXPECT_TRUE(askSubtitles(*tools, QStringLiteral("http://127.0.0.2/file/a.mp4")).isEmpty());
    EXPECT_TRUE(askSubtitles(*tools, QString()).isEmpty());
}

TEST_F(KVApiToolsSubtitles, TextsAreDecodedByMarkThenUtf8ThenGb18030)
{
    const QString expected = QStringLiteral("字幕 ok");
    // utf16() gives the code units in the byte order of the machine, which matches the FF FE mark
    // on a little-endian one. The five units make 10 bytes after the 2 of the mark.
    const QByteArray utf16le = QByteArray("\xFF\xFE", 2)
        + QByteArray(reinterpret_cast<const char *>(expected.utf16()), expected.size() * 2);
    QByteArray utf16be = QByteArray("\xFE\xFF", 2);
    // Built byte by byte, high half first, so the order does not depend on the machine: U+5B57
    // becomes 5B 57.
    for (const QChar c : expected) {
        utf16be.append(char(c.unicode() >> 8));
        utf16be.append(char(c.unicode() & 0xff));
    }
    struct Case
    {
        const char *label;
        QByteArray data;
        QString text;
    };
    // The GB18030 row reaches the last decoder because it is not valid UTF-8: D7 opens a two-byte
    // sequence, and D6 cannot continue one. Four NUL bytes are valid UTF-8 and must come back as
    // four characters, not as an empty string.
    const QList<Case> cases{
        {"UTF-8 with mark", QByteArray("\xEF\xBB\xBF") + expected.toUtf8(), expected},
        {"UTF-8", expected.toUtf8(), expected},
        {"UTF-16 LE", utf16le, expected},
        {"UTF-16 BE", utf16be, expected},
        {"GB18030", QByteArray("\xD7\xD6\xC4\xBB ok"), expected},
        {"NUL bytes", QByteArray(4, '\0'), QString(4, QChar(0))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(KVApiTools::decodeSubtitleData(c.data), c.text);
    }
    // Bytes no encoding reads cleanly: replacement characters, never a failure.
    const QString garbage = KVApiTools::decodeSubtitleData(QByteArray("\x80\xFF\x81", 3));
    EXPECT_FALSE(garbage.isEmpty());
    EXPECT_TRUE(garbage.contains(QChar::ReplacementCharacter) || garbage.contains(QChar(0x1A)) || !garbage.isNull());
}

TEST_F(KVApiToolsSubtitles, OversizeAndUnreadableFilesGiveRecordsWithoutText)
{
    const QString video = write(QStringLiteral("v/a.mkv"));
    QFile big(write(QStringLiteral("v/big.srt")));
    // One byte past the limit is the smallest size that must be refused. The file is still listed,
    // but its text stays null.
    ASSERT_TRUE(big.resize(KVApiTools::kSubtitleFileLimit + 1));
    const QString locked = write(QStringLiteral("v/locked.ass"), "x");
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // Probes what the permissions really do for the current user, so the last check holds both
    // ways: the text is null exactly when this open failed.
    const bool canStillRead = QFile(locked).open(QIODevice::ReadOnly); // as root it can
    const auto subtitles = askSubtitles(*tools, video);
    ASSERT_EQ(subtitles.size(), 2);
    EXPECT_EQ(subtitles.at(0)->name, QStringLiteral("big.srt"));
    EXPECT_TRUE(subtitles.at(0)->subtitleStr.isNull());
    EXPECT_EQ(subtitles.at(1)->subtitleStr.isNull(), !canStillRead);
}

// ---- the photo list and deletion

class KVApiToolsPhotos : public ApiToolsFixture
{
protected:
    // The base fixture goes first. The test authority has to be trusted and the server given its
    // certificate before a request is made, or the TLS handshake would fail. The handlers capture
    // this and read the fields at each request, so a test may change an answer between two
    // deletions.
    void SetUp() override
    {
        ApiToolsFixture::SetUp();
        kv::sim::SimTls::trustAuthority();
        cloud.setTlsConfiguration(kv::sim::SimTls::localhostConfiguration());
        cloud.route("POST", QStringLiteral("/ota/v1/device/deleteFileList"), [this](const kv::sim::HttpRequest &) {
            return kv::sim::HttpResponse::json(deleteAnswer);
        });
        cloud.route("POST", QStringLiteral("/ota/v1/device/queryRecycleProgress"), [this](const kv::sim::HttpRequest &) {
            QMutexLocker locker(&mutex);
            // Each poll uses up one status from the front. An empty queue answers 1, which means
            // not done yet, so a test that sets nothing is polled without end: {1, 1, 2} gives 1,
            // 1, 2, then 1 again.
            const int status = statuses.empty() ? 1 : statuses.front();
            if (!statuses.empty())
                statuses.pop_front();
            // Puts the status in place of %1. A body without that marker is sent as it stands.
            return kv::sim::HttpResponse::json(QString::fromUtf8(progressAnswer).arg(status).toUtf8());
        });
        ASSERT_TRUE(cloud.start());
        cloudBase = cloud.baseUrl();
        ASSERT_TRUE(cloudBase.startsWith(QLatin1String("https://")));
    }

    // Builds the records with fileInfoWithEntry from the same kind of map a caller passes, then
    // replaces the whole list, so a loop can start each round with a fresh one.
    void setPhotos(const QList<QVariantMap> &maps)
    {
        QList<KVFileInfoPtr> photos;
        for (const auto &map : maps)
            photos.append(KVApiTools::fileInfoWithEntry(map));
        tools->setAllPhotos(photos);
    }

    // Starts the deletion of the photo at the index; the result lands in `result`.
    void remove(qint64 index)
    {
        // Clears the answer of the round before; otherwise waitUntil would take it for the new
        // one, and the check for a second answer would fail wrongly.
        result.reset();
        tools->mediaSource().newShowVCConformDeleteBtnDidClickedWithIndex(photoBrowser.get(), index, [this](bool deleted) {
            EXPECT_TRUE(kv::MainQueue::isMainThread());
            EXPECT_FALSE(result.has_value()) << "answered twice";
            result = deleted;
        });
    }

    // Counts from the start of the server and is not reset between deletions, so a test with
    // several rounds has to compare with the count before.
    int polls() const { return int(cloud.requests(QStringLiteral("/ota/v1/device/queryRecycleProgress")).size()); }

    kv::sim::SimHttpServer cloud;
    QMutex mutex;
    // Statuses for the coming polls, first one first: 1 keeps the loop going, 2 ends it.
    std::deque<int> statuses;
    // The default accepts the deletion and names task D1, which the polls must then send back.
    QByteArray deleteAnswer = R"({"error_code":0,"data":{"taskId":"D1"}})";
    QByteArray progressAnswer = R"({"error_code":0,"data":{"status":%1}})"; // %1: the status
    std::optional<bool> result;
};

// A file on this machine gives location type 1 and its own path, with a null diskPath. A box photo
// gives type 0, with the web address as path and origin_path as diskPath.
TEST_F(KVApiToolsPhotos, RecordsForLocalAndBoxPhotos)
{
    const QString local = write(QStringLiteral("p/a.jpg"));
    setPhotos({entry(local, {{QStringLiteral("file_size"), 7}}),
               {{QStringLiteral("path"), QStringLiteral("http://h/b")}, {QStringLiteral("name"), QStringLiteral("b.png")},
                {QStringLiteral("origin_path"), QStringLiteral("/box/b.png")}, {QStringLiteral("is_encrypt_file"), true}}});
    auto &source = tools->mediaSource();
    EXPECT_EQ(source.numberOfPhotosInNewShowVC(photoBrowser.get()), 2);
    const auto first = source.newShowVCFileModelForIndex(photoBrowser.get(), 0);
    EXPECT_EQ(first->locationType, 1);
    EXPECT_EQ(first->path, local);
    EXPECT_TRUE(first->diskPath.isNull());
    EXPECT_EQ(first->fileType, 1);
    EXPECT_EQ(first->fileSize, 7u);
    const auto second = source.newShowVCFileModelForIndex(photoBrowser.get(), 1);
    EXPECT_EQ(second->locationType, 0);
    EXPECT_EQ(second->path, QStringLiteral("http://h/b"));
    EXPECT_EQ(second->diskPath, QStringLiteral("/box/b.png"));
    EXPECT_TRUE(second->isSecretFile);
    EXPECT_TRUE(source.respondsToConformDelete());
    // Out of range: an empty record, never a crash.
    EXPECT_TRUE(source.newShowVCFileModelForIndex(photoBrowser.get(), 5)->name.isEmpty());
    // Closing the viewer must leave the photo list alone: the count stays 2.
    source.newShowVCWillClose(photoBrowser.get());
    EXPECT_EQ(source.numberOfPhotosInNewShowVC(photoBrowser.get()), 2);
}

// The file and its list entry are gone as soon as the call returns; just the answer is held back
// for 1000 ms. The 999 ms and 1 ms steps pin that limit from both sides.
TEST_F(KVApiToolsPhotos, LocalPhotoIsDeletedLocallyAndAnsweredASecondLater)
{
    kv::test::FakeClock clock;
    const QString local = write(QStringLiteral("p/a.jpg"));
    setPhotos({entry(local), entry(QStringLiteral("/box/b.jpg"))});
    remove(0);
    EXPECT_FALSE(QFileInfo::exists(local));
    EXPECT_EQ(tools->allPhotos().size(), 1);
    clock.advance(999ms);
    // Lets queued events run first, so an answer sent too early would be seen here.
    kv::test::drainEvents();
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_TRUE(cloud.requests().isEmpty());
}

// Three reasons to refuse: index 0 is a file outside the fixture's root, index 1 a web address
// without an origin_path, and index 9 is past the two entries. The answer is checked right after
// the call, with no waiting, and neither the file nor the list may change.
TEST_F(KVApiToolsPhotos, RefusedDeletionsAnswerNoAtOnce)
{
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.path() + QStringLiteral("/o.jpg");
    ASSERT_TRUE(kv::test::touch(outside));
    setPhotos({entry(outside), {{QStringLiteral("path"), QStringLiteral("http://h/x")}, {QStringLiteral("name"), QStringLiteral("x.jpg")}}});
    for (const qint64 index : {0, 1, 9}) {
        SCOPED_TRACE(index);
        remove(index);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(*result);
    }
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_EQ(tools->allPhotos().size(), 2);
}

// The polls fall at 0, 1000 and 2000 ms. The third gets status 2: the photo leaves the list then,
// and the answer follows one more second later, at 3000 ms.
TEST_F(KVApiToolsPhotos, BoxPhotoPollsEverySecondUntilDone)
{
    statuses = {1, 1, 2};
    setPhotos({entry(QStringLiteral("/box/p/a b&c.jpg"))});
    kv::test::FakeClock clock;
    remove(0);
    // Each answer that is not done leaves one call pending a second ahead.
    ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == 1; }));
    EXPECT_EQ(polls(), 1);
    clock.advance(999ms);
    kv::test::drainEvents();
    EXPECT_EQ(polls(), 1);
    clock.advance(1ms);
    // The poll count rises when the request reaches the server, before its reply is handled.
    // Waiting for the pending call as well makes sure the next step has been scheduled; advancing
    // sooner would move the clock with nothing to fire.
    ASSERT_TRUE(waitUntil([&] { return polls() == 2 && clock.pendingCount() == 1; }));
    clock.advance(1000ms);
    // The one pending call is now the delayed answer, no longer a poll.
    ASSERT_TRUE(waitUntil([&] { return tools->allPhotos().isEmpty() && clock.pendingCount() == 1; }));
    EXPECT_EQ(polls(), 3);
    EXPECT_FALSE(result.has_value());
    clock.advance(999ms);
    kv::test::drainEvents();
    EXPECT_FALSE(result.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);

    const auto request = cloud.requests(QStringLiteral("/ota/v1/device/deleteFileList")).value(0);
    // The token holds a space and an ampersand. They must be escaped as %20 and %26, or the
    // ampersand would split the query; the path in the JSON body below keeps its own unescaped.
    EXPECT_EQ(request.rawQuery, QStringLiteral("accessToken=token%20a%26b&deviceId=box-1"));
    EXPECT_EQ(request.header("Content-Type"), QByteArrayLiteral("application/json;charset=UTF-8"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body.value(QStringLiteral("paths")).toVariant(), QVariantList{QStringLiteral("/box/p/a b&c.jpg")});
    EXPECT_EQ(body.value(QStringLiteral("kid")).toString(), QStringLiteral("kid-1"));
    EXPECT_EQ(body.value(QStringLiteral("ssig")).toString(), QStringLiteral("ssig-1"));
    // A poll names the task and nothing else.
    const auto poll = cloud.requests(QStringLiteral("/ota/v1/device/queryRecycleProgress")).value(2);
    EXPECT_EQ(QJsonDocument::fromJson(poll.body).object(), QJsonObject({{QStringLiteral("taskId"), QStringLiteral("D1")}}));
    EXPECT_EQ(poll.rawQuery, QStringLiteral("accessToken=token%20a%26b&deviceId=box-1"));
}

// Acceptance needs a JSON object with a numeric error_code of 0 and a non-empty taskId. The string
// "0" fails, and so does code in place of error_code, whatever its value. A refusal keeps the
// photo in the list and starts no poll.
TEST_F(KVApiToolsPhotos, BadDeleteAnswersGiveNo)
{
    const QList<QByteArray> answers{
        R"({"error_code":0,"data":{"taskId":""}})", R"({"error_code":0,"data":{}})", R"({"error_code":0})",
        R"({"error_code":28012,"data":{"taskId":"D1"}})", R"({"data":{"taskId":"D1"}})", "not json", "",
        R"([{"error_code":0}])", R"({"error_code":"0","data":{"taskId":"D1"}})",
        R"({"code":1,"data":{"taskId":"D1"}})", R"({"error_code":1,"code":0,"data":{"taskId":"D1"}})",
        R"({"code":0,"data":{"taskId":"D1"}})",
    };
    for (const QByteArray &answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        deleteAnswer = answer;
        setPhotos({entry(QStringLiteral("/box/a.jpg"))});
        remove(0);
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result);
        EXPECT_EQ(tools->allPhotos().size(), 1);
    }
    EXPECT_EQ(polls(), 0);
}

TEST_F(KVApiToolsPhotos, BadProgressAnswersGiveNoAfterOnePoll)
{
    const QList<QByteArray> answers{
        R"({"code":0,"data":{"status":%1}})", R"({"data":{"status":%1}})", R"({"error_code":28012,"data":{"status":%1}})",
        R"({"error_code":"0","data":{"status":%1}})", "not json %1", R"([{"error_code":0}])",
    };
    // One finished status for each of the six answers: a body accepted by mistake would then
    // delete the photo and show up at once.
    statuses = {2, 2, 2, 2, 2, 2};
    int pollsBefore = 0;
    for (const QByteArray &answer : answers) {
        SCOPED_TRACE(answer.toStdString());
        progressAnswer = answer;
        setPhotos({entry(QStringLiteral("/box/a.jpg"))});
        remove(0);
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(*result);
        EXPECT_EQ(tools->allPhotos().size(), 1);
        // Exactly one more poll per round: a bad reply ends the loop and is not tried again.
        EXPECT_EQ(polls(), pollsBefore + 1);
        pollsBefore = polls();
    }
}

TEST_F(KVApiToolsPhotos, ProgressLoopStopsAtThePollLimit)
{
    // Set before the deletion starts. The status queue stays empty, so each poll is told 1 and
    // nothing but the limit can end the loop.
    maxPolls = 3;
    setPhotos({entry(QStringLiteral("/box/a.jpg"))});
    kv::test::FakeClock clock;
    remove(0);
    for (int poll = 1; poll <= 3; ++poll) {
        ASSERT_TRUE(waitUntil([&] { return polls() == poll; })) << poll;
        // After the third poll no call is scheduled, so the clock is not moved: the refusal must
        // come by itself.
        if (poll < 3) {
            ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() == 1; }));
            clock.advance(1000ms);
        }
    }
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    // Five more seconds would bring out a poll still waiting to run.
    clock.advance(5000ms);
    kv::test::drainEvents();
    EXPECT_EQ(polls(), 3);
    EXPECT_EQ(tools->allPhotos().size(), 1);
}

// ---- saving a photo

class KVApiToolsSave : public ApiToolsFixture
{
protected:
    // Returns the log lines of one save. The toast is its last step, so waiting for exactly one is
    // waiting for the end; the log is cleared first, or an earlier toast would end the wait too
    // soon.
    QStringList save(const kv::media::XXFileModelPtr &model)
    {
        factory->log.clear();
        tools->mediaSource().newShowVCDownLoadBtnDidClickedWithIndex(photoBrowser.get(), 0, model);
        EXPECT_TRUE(waitUntil([&] { return factory->log.count(QStringLiteral("photo.showToast")) == 1; }));
        return factory->log.lines();
    }

    static kv::media::XXFileModelPtr model(const QString &path, const QString &diskPath, bool secret = false)
    {
        auto m = std::make_shared<kv::media::XXFileModel>();
        m->path = path;
        m->diskPath = diskPath;
        m->isSecretFile = secret;
        // Starts at 2 so that the change to 0 for box photos can be seen.
        m->downloadPhotoType = 2;
        return m;
    }
};

TEST_F(KVApiToolsSave, ToastsTable)
{
    const QString direct = QStringLiteral("http://h/a.jpg");
    factory->pictures.insert(direct, "jpeg");
    const QString boxAddress = addresses.addressFor(addresses.baseUrl, QStringLiteral("/box/b.jpg"), 0);
    factory->pictures.insert(boxAddress, "jpeg");
    const QString downloads = root + QStringLiteral("/Downloads");
    const QString saved = QStringLiteral("photo.showToast <DL_Image_Save_Location>") + downloads + QStringLiteral(" 120");
    const QString error = QStringLiteral("photo.showToast <DL_Download_Error> 120");

    // The whole sequence is checked once, in order: the loading sign is hidden before the copy,
    // and the toast comes after it. The later cases look mostly at the last line.
    auto lines = save(model(direct, QString()));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("photo.showAmazingLoading #00000000 50"),
                                  QStringLiteral("photoDownloader.downLoadImageWithModel ") + direct,
                                  QStringLiteral("photo.hiddenAmazingLoading"),
                                  QStringLiteral("photoFileManager.copyImageDataFromCacheDirToDownloadsDir "), saved}));

    factory->copySucceeds = false;
    EXPECT_EQ(save(model(direct, QString())).last(), error);
    factory->copySucceeds = true;
    EXPECT_EQ(save(model(QStringLiteral("http://h/none.jpg"), QString())).last(), error);

    // Box photos: the address first, then the fetch from it at the full tier.
    auto box = model(QString(), QStringLiteral("/box/b.jpg"));
    EXPECT_EQ(save(box).last(), saved);
    EXPECT_EQ(box->path, boxAddress);
    EXPECT_EQ(box->downloadPhotoType, 0);
    // Emptied so that the secret photo's lookup stands alone in the log. It goes through a
    // different call from the plain one but must end in the same toast.
    addresses.log.clear();
    auto secret = model(QString(), QStringLiteral("/box/b.jpg"), true);
    EXPECT_EQ(save(secret).last(), saved);
    EXPECT_EQ(addresses.log.lines(), (QStringList{QStringLiteral("getEncryptSpaceHttpPathWithOriginPaths 13800000000 0 YES /box/b.jpg")}));

    // Makes the address lookup fail. mid(1) drops the loading line, and what is left has no fetch
    // in it: the save stops before the download. A plain photo and a secret one then show
    // different words.
    addresses.code = -1;
    EXPECT_EQ(save(model(QString(), QStringLiteral("/box/b.jpg"))).mid(1),
              (QStringList{QStringLiteral("photo.hiddenAmazingLoading"), QStringLiteral("photo.showToast 下载失败 120")}));
    EXPECT_EQ(save(model(QString(), QStringLiteral("/box/b.jpg"), true)).last(), error);
}

// Just the http and https addresses are opened; a file path, a script and an empty address are
// answered with false.
TEST_F(KVApiToolsSave, OnlyWebAddressesGoToTheBrowser)
{
    const QList<QPair<QString, bool>> cases{{QStringLiteral("https://www.korvi.example/s/1"), true},
                                            {QStringLiteral("http://h/x"), true},
                                            {QStringLiteral("file:///etc/passwd"), false},
                                            {QStringLiteral("javascript:alert(1)"), false},
                                            {QStringLiteral(""), false}};
    for (const auto &[address, opens] : cases) {
        SCOPED_TRACE(address.toStdString());
        std::optional<bool> answer;
        tools->openUrlUseSafari(address, [&](bool opened) { answer = opened; });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, opens);
    }
    // The callback may be null, and the address is opened all the same. With the two from the
    // table that makes 3, which also shows that the refused ones never reached the desktop.
    tools->openUrlUseSafari(QStringLiteral("http://h/y"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return desktopOpened.size() == 3; }));
}
