// At each bound of what the user keeps on the box, the next one is refused with the box's code
// and words, on every road that makes one (the box's REST interface, its engine, the cloud's
// file tasks), and nothing the user made before it is touched: a deletion into a full bin
// moves no file, the first link and mark stay. The bin tells how many more items it takes.

#include "sim/SimWorld.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxUserFiles.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace simboxbounds {
namespace {

using kv::sim::SimBoxFiles;
using kv::sim::SimBoxState;
using kv::sim::SimBoxUserFiles;

// Drives one simulated box by four routes (its state objects, its REST handler, the engine and the
// cloud over HTTP) and compares each answer with what the box holds afterwards. A test first
// builds its starting state directly, then runs a table of cases whose lambdas each make one
// request and return a code with words. One loop checks that pair and then the state that had to
// stay as it was. The cases share one box, so each relies on the one before having changed
// nothing. The second test runs its table twice, first with keeping refused and then allowed, and
// there the order of the rows matters.
class SimBoxBounds : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        // The plus sign has to travel as %2B in an address, because a bare plus in a query is
        // commonly read as a space; cloudTask() therefore writes this token as tok%2B1.
        world().cloud().addAccessToken(QStringLiteral("tok+1"));
        // Requests carry this value as "kid". rest() reads it back from the box, but the deletion
        // through the cloud writes the same digits out, so the two places have to change together.
        world().box().setSourceToken(QStringLiteral("7340021"));
    }

    // Box paths begin with a slash and are appended to this root as they are, so
    // "/Photos/kept.jpg" lands in the Photos folder below it.
    QString storage() { return world().box().storageRoot(); }
    SimBoxFiles &files() { return world().box().state()->files(); }

    // Gives true when the file opened and its 4 bytes were accepted. QFile makes no folders, so
    // the parent folder has to exist before the call; the file is closed when the function
    // returns.
    bool put(const QString &path)
    {
        QFile file(storage() + path);
        return file.open(QIODevice::WriteOnly) && file.write("kept") == 4;
    }

    // The box's REST answer to an operation with this body (its token added).
    QJsonObject rest(const QString &operation, QJsonObject body)
    {
        // The body is taken by value, so the insertion leaves the caller's object alone; a "kid"
        // that the caller had put in would be replaced.
        body.insert(QStringLiteral("kid"), world().box().sourceToken());
        kv::sim::HttpRequest request;
        request.method = "POST";
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        // The handler is called directly and not over the network, so the answer is complete when
        // the call returns. An answer that is no JSON object becomes an empty one, which code()
        // reads as -1.
        return QJsonDocument::fromJson(world().box().handleRest(operation, request).body).object();
    }

    // The cloud's answer to one of the box's file tasks, over HTTP.
    QJsonObject cloudTask(const char *path, const QJsonObject &body)
    {
        // The query is written already escaped. Unlike rest(), nothing here adds the box's "kid":
        // a caller whose task needs it puts it in the body.
        QNetworkRequest request{QUrl(world().cloud().http().baseUrl() + QLatin1String(path) + QStringLiteral("?accessToken=tok%2B1&deviceId=")
                                     + world().box().deviceId())};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json;charset=UTF-8"));
        QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson());
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns an object.
        EXPECT_TRUE(kv::test::waitUntil([&] { return reply->isFinished(); }));
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }

    // Has to outlive the replies it hands out, which are its children; as a member it lives as
    // long as the test object.
    QNetworkAccessManager network;
};

// An answer without a numeric "error_code" gives -1, so an empty or malformed answer cannot pass
// for the success code 0.
int code(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("error_code")).toInt(-1);
}

// Fills the bin, the links, the tags and the favourites exactly to their bounds, asks each road
// for one more, then frees a single place in the bin and shows that the same deletion is now
// taken.
TEST_F(SimBoxBounds, EachOfTheUsersListsRefusesItsNextWithItsCodeAndWords)
{
    // The bin at its bound, the links and the marks too.
    for (int i = 0; i < SimBoxFiles::kMostRecycleEntries; ++i) {
        // Each file is binned before the next is written, so the names differ and the bin grows by
        // one entry a round. The asserts stop the test here if the bound is not reached, since the
        // cases below would mean nothing.
        const QString path = QStringLiteral("/binned-%1.txt").arg(i);
        ASSERT_TRUE(put(path));
        ASSERT_EQ(files().remove(path, 1), SimBoxFiles::Result::Ok);
    }
    // put() makes no folders, so the folder has to come first.
    ASSERT_TRUE(QDir(storage()).mkpath(QStringLiteral("Photos")));
    ASSERT_TRUE(put(QStringLiteral("/Photos/kept.jpg")));
    // The links point at the same folder under different names, so the bound being met is on the
    // number of links and not on the paths shared.
    for (int i = 0; i < SimBoxFiles::kMostShareLinks; ++i)
        ASSERT_TRUE(files().addShareLink({QStringLiteral("/Photos")}, QStringLiteral("link %1").arg(i), 1, false, 0));
    // Tags and favourites are filled in one object and handed over in one call, instead of
    // thousands of separate requests.
    SimBoxUserFiles::Kept marks;
    for (int i = 0; i < SimBoxUserFiles::kMostTags; ++i)
        marks.tags.append(QStringLiteral("tag %1").arg(i));
    // The second member rises by one with the index, so no two marks share it. The first entry,
    // "/marked-0", is the one the loop below looks for.
    for (int i = 0; i < SimBoxUserFiles::kMostFavorites; ++i)
        marks.favorites.append({QStringLiteral("/marked-%1").arg(i), 1765000000 + i});
    world().box().userFiles().restoreKept(marks);

    // The length asked for is 0, yet "room" and "total_count" describe the whole bin, not the page
    // returned.
    const QJsonObject bin = rest(QStringLiteral("/v1/basic/file/get_recycle_file_list"),
                                 {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 0}, {QStringLiteral("sort_type"), 0}});
    // The default of -1 matters: with the usual default of 0, an answer that has no "room" at all
    // would look like a full bin.
    EXPECT_EQ(bin[QStringLiteral("data")][QStringLiteral("room")].toInt(-1), 0);
    EXPECT_EQ(bin[QStringLiteral("data")][QStringLiteral("total_count")].toInt(), SimBoxFiles::kMostRecycleEntries);

    // Deletions, links and the mark all name this one file. It has to survive each refused case,
    // as the next cases and the accepted deletion at the end need it.
    const QString doomed = QStringLiteral("/Photos/kept.jpg");
    const QVariantList doomedInfo{QVariantMap{{QStringLiteral("path"), doomed}}};
    // A case joins a road's name, shown when a check fails, to its request and to the code and
    // words expected back.
    struct Case
    {
        const char *road;
        // Runs when the loop calls it, not while the table is built, so the requests go out one at
        // a time between the checks.
        std::function<std::pair<int, QString>()> refused; // the code and words the road answers
        int code;
        const char *words;
    } cases[] = {
        {"a deletion through the cloud's file tasks",
         [&] {
             // The "kid" is written out here because cloudTask() sends the body as given.
             const QJsonObject answer = cloudTask("/ota/v1/device/deleteFileList",
                                                  {{QStringLiteral("paths"), QJsonArray{doomed}}, {QStringLiteral("kid"), QStringLiteral("7340021")}});
             return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
         },
         SimBoxFiles::kErrorRecycleFull, "the recycle bin is full"},
        {"a deletion through the engine",
         [&] { return std::pair{int(sim->ppcDeleteDiskFileWithFileInfoArray(doomedInfo, 41, [](const QVariantMap &) {}).result), QString()}; },
         SimBoxFiles::kErrorRecycleFull, ""},
        {"a link over REST",
         [&] {
             // The link asks for a file that exists and has no password, which leaves the number
             // of links as the reason for the refusal.
             const QJsonObject answer = rest(QStringLiteral("/v1/basic/file/create_share"),
                                             {{QStringLiteral("share_name"), QStringLiteral("one more")},
                                              {QStringLiteral("file_list"), QJsonArray{doomed}},
                                              {QStringLiteral("have_pwd"), 0},
                                              {QStringLiteral("expire"), 0},
                                              {QStringLiteral("type"), 0}});
             return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
         },
         SimBoxFiles::kErrorShareLinksFull, "at most 1,000 share links"},
        {"a link through the engine",
         [&] {
             // The engine's answer is read for its code alone, so a null QString takes the place
             // of the words.
             return std::pair{int(sim->ppcCreateShareLinkWithFiles(doomedInfo, QStringLiteral("one more"), 1, false, 0, 0).result), QString()};
         },
         SimBoxFiles::kErrorShareLinksFull, ""},
        {"a mark",
         [&] {
             const QJsonObject answer = rest(QStringLiteral("/device/v1/users/user/favorite_files/add"),
                                             {{QStringLiteral("file_list"), QJsonArray{doomed}}});
             return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
         },
         SimBoxUserFiles::kErrorFavoritesFull, "at most 5,000 favourites"},
        {"a tag",
         [&] {
             const QJsonObject answer = rest(QStringLiteral("/device/v1/users/user/tags/add"), {{QStringLiteral("tag_name"), QStringLiteral("one more")}});
             return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
         },
         SimBoxUserFiles::kErrorTagsFull, "at most 1,000 tags"},
        {"the box's name past its length",
         [&] {
             // One character over the bound: with the 255 that the expected words name, the
             // nickname sent has 256.
             const QJsonObject answer = rest(QStringLiteral("/v1/device/dev/admin_set_nick"),
                                             {{QStringLiteral("nickName"), QString(SimBoxState::kMostNameChars + 1, u'n')}});
             return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
         },
         kv::sim::SimBoxAdmin::kErrorParameter, "longer than 255 characters"},
    };
    // Copies, taken once the bounds are reached and before any case runs, so a case that changes
    // the box cannot change what it is compared with.
    const auto linksBefore = files().shareLinks();
    const auto binBefore = files().recycleEntries();
    // The checks are EXPECTs, so a road that fails does not keep the later ones from being tried;
    // the trace names the road.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.road);
        const auto [answered, words] = c.refused();
        EXPECT_EQ(answered, c.code);
        EXPECT_TRUE(words.contains(QLatin1String(c.words))) << words.toStdString();
        // Nothing moved, nothing older gave way.
        EXPECT_TRUE(QFileInfo::exists(storage() + doomed));
        // The count alone would miss an exchange: one entry dropped from the end and one added at
        // the front leave it the same. The id of the last entry, checked next, tells the two
        // apart.
        EXPECT_EQ(files().recycleEntries().size(), binBefore.size());
        EXPECT_EQ(files().recycleEntries().constLast().id, binBefore.constLast().id);
        EXPECT_EQ(files().shareLinks().size(), linksBefore.size());
        // As with the bin, the last link's id shows an old link that gave way to a new one while
        // the count stayed at the bound.
        EXPECT_EQ(files().shareLinks().constLast().shareId, linksBefore.constLast().shareId);
        EXPECT_EQ(world().box().userFiles().favorites().constFirst(), QStringLiteral("/marked-0"));
        EXPECT_EQ(world().box().userFiles().tags().size(), SimBoxUserFiles::kMostTags);
    }

    // Room made, the next one is taken again.
    ASSERT_EQ(files().deleteRecycled(binBefore.constLast().path), SimBoxFiles::Result::Ok);
    // One entry was deleted for good, so the room goes from 0 to 1, enough for exactly the
    // deletion that follows.
    EXPECT_EQ(rest(QStringLiteral("/v1/basic/file/get_recycle_file_list"),
                   {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 0}, {QStringLiteral("sort_type"), 0}})
                  [QStringLiteral("data")][QStringLiteral("room")].toInt(-1),
              1);
    // A result of 0 says that the task was accepted, not that the file has moved; the wait below
    // sees to that.
    EXPECT_EQ(int(sim->ppcDeleteDiskFileWithFileInfoArray(doomedInfo, 42, [](const QVariantMap &) {}).result), 0);
    // The engine's events are delivered inside the condition, so each new look at the file comes
    // after the work that was waiting has had its turn.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        sim->deliverEvents();
        return !QFileInfo::exists(storage() + doomed);
    }));
    // The newest entry stands first in the bin, so the file just deleted is found at the front.
    EXPECT_EQ(files().recycleEntries().constFirst().originalPath, doomed);
}

// While the box's state cannot be kept, every change to what it keeps is refused with the box's
// code and words, on every road that makes one, and nothing is changed: no link, mark, tag,
// name, account or setting made, no file moved into the bin or out of it, no rename or folder
// written in the activity log. Once it can be kept again, each is taken.
TEST_F(SimBoxBounds, AChangeTheBoxCannotKeepIsRefusedOnEveryRoadAndMadeNowhere)
{
    // A named object, so it lasts to the end of the test; an unnamed temporary would be destroyed
    // at the end of its own statement.
    const SimBoxState::FewerRoundsForTests fewerRounds(1000);
    ASSERT_TRUE(QDir(storage()).mkpath(QStringLiteral("Photos")));
    ASSERT_TRUE(put(QStringLiteral("/Photos/kept.jpg")));
    const QString doomed = QStringLiteral("/Photos/kept.jpg");
    const QVariantList doomedInfo{QVariantMap{{QStringLiteral("path"), doomed}}};
    // What the other changes act on, made while the state is kept: a file to rename, two in the
    // bin, a link, an entry of the activity log, a second account, the engine signed in.
    ASSERT_TRUE(put(QStringLiteral("/Photos/named.jpg")));
    // The order decides which file is which later: back.jpg goes into the bin first, gone.jpg
    // second.
    for (const char *name : {"/Photos/back.jpg", "/Photos/gone.jpg"}) {
        ASSERT_TRUE(put(QLatin1String(name)));
        ASSERT_EQ(files().remove(QLatin1String(name), 1), SimBoxFiles::Result::Ok);
    }
    // With the newest entry first, constLast() is back.jpg, which a case restores, and
    // constFirst() is gone.jpg, which another deletes for good.
    const QList<SimBoxFiles::RecycleEntry> binBefore = files().recycleEntries();
    // Both ends of the list are used below as two different entries, so the count is asserted
    // before anything relies on it.
    ASSERT_EQ(binBefore.size(), 2);
    const auto oldLink = files().addShareLink({doomed}, QStringLiteral("old"), 1, false, 0);
    // Asserted because the cancelling case dereferences the link to get its id and address.
    ASSERT_TRUE(oldLink);
    const SimBoxFiles::RecentRecord logged = files().recentRecords().constFirst();
    QList<SimBoxState::Account> accounts = world().box().state()->accounts();
    // The guest starts as a copy of the first account, so whatever is not overwritten here, its
    // password included, is the same as that account's.
    SimBoxState::Account guest = accounts.constFirst();
    guest.userId = 9;
    guest.userName = QStringLiteral("guest");
    guest.isAdmin = false;
    accounts.append(guest);
    // The call takes the whole list, so the first account has to be in it beside the guest. The
    // local list stays as the record of how many accounts there should be.
    ASSERT_TRUE(world().box().state()->setAccounts(accounts));
    // Signing in comes before the keeping check is installed and before the change counts are
    // read, so whatever it records is not taken for a change made by a case.
    ASSERT_EQ(sim->ppcLoginDeviceAccountWithDeviceIp(QStringLiteral("127.0.0.1"), accounts.constFirst().userName,
                                                     accounts.constFirst().password, {}, {}, {}, {}),
              0);
    // The directory is deleted along with this object. It has to last through both runs of the
    // table, since the portrait's case names a file in it each time.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString portrait = elsewhere.filePath(QStringLiteral("portrait.png"));
    {
        // The inner block closes the file at its end, which flushes QFile's buffer; without it the
        // three bytes might not be on disk when the engine opens the portrait.
        QFile file(portrait);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("png");
    }
    const QString diskId = world().box().state()->disks().constFirst().diskId;
    const QString diskName = world().box().state()->disks().constFirst().nickname;
    // The check captures this flag by reference, so setting it to true later opens the box to
    // changes without installing another check.
    bool keeps = false;
    // The reason is written whatever the outcome; the return value is what decides. These are the
    // words the REST cases have to bring back.
    world().box().state()->setKeepingCheck([&keeps](QString *why) {
        *why = QStringLiteral("the disk is full");
        return keeps;
    });
    // The engine answers with a number alone, so the expected words are supplied here. For engine
    // cases the loop's check of the words therefore always holds, and the code is what is tested.
    const auto engineCode = [](qint32 answered) { return std::pair{int(answered), QStringLiteral("the disk is full")}; };
    // Here the words come from the answer itself, so the REST cases test both the code and the
    // text.
    const auto restCode = [&](const char *operation, const QJsonObject &body) {
        const QJsonObject answer = rest(QLatin1String(operation), body);
        return std::pair{code(answer), answer.value(QStringLiteral("msg")).toString()};
    };
    // No expected code is stored, as it is the same for each row: kErrorNotKept in the first run
    // and 0 in the second. The rows' order counts in the second run: links to kept.jpg are made
    // before its deletion, single bin entries are restored or deleted before the bin is emptied,
    // and the guest's password is reset before the guest is deleted.
    struct Case
    {
        const char *change;
        std::function<std::pair<int, QString>()> asked;
    } cases[] = {
        {"a link over REST",
         [&] {
             return restCode("/v1/basic/file/create_share", {{QStringLiteral("share_name"), QStringLiteral("holiday")},
                                                              {QStringLiteral("file_list"), QJsonArray{doomed}},
                                                              {QStringLiteral("have_pwd"), 0},
                                                              {QStringLiteral("expire"), 0},
                                                              {QStringLiteral("type"), 0}});
         }},
        {"a link through the engine",
         [&] {
             return std::pair{int(sim->ppcCreateShareLinkWithFiles(doomedInfo, QStringLiteral("holiday"), 1, false, 0, 0).result),
                              QStringLiteral("the disk is full")};
         }},
        {"a mark", [&] { return restCode("/device/v1/users/user/favorite_files/add", {{QStringLiteral("file_list"), QJsonArray{doomed}}}); }},
        {"a tag", [&] { return restCode("/device/v1/users/user/tags/add", {{QStringLiteral("tag_name"), QStringLiteral("trip")}}); }},
        {"the bin's keep time", [&] { return restCode("/v1/basic/file/set_recycle_survive_time", {{QStringLiteral("survive_time"), 7}}); }},
        {"the box's name", [&] { return restCode("/v1/device/dev/admin_set_nick", {{QStringLiteral("nickName"), QStringLiteral("Ann's")}}); }},
        {"the LED", [&] { return restCode("/v1/device/dev/set_led_control", {{QStringLiteral("led_control_status"), 7}}); }},
        {"a deletion into the bin through the engine",
         [&] {
             return std::pair{int(sim->ppcDeleteDiskFileWithFileInfoArray(doomedInfo, 41, [](const QVariantMap &) {}).result),
                              QStringLiteral("the disk is full")};
         }},
        {"a folder over REST", [&] { return restCode("/v1/basic/file/mkdir", {{QStringLiteral("path"), QStringLiteral("/Photos/made")}}); }},
        {"a folder through the engine", [&] { return engineCode(sim->ppcCreateFileWithPath(QStringLiteral("/Photos/made2"), 1)); }},
        {"a rename through the engine",
         [&] { return engineCode(sim->ppcRenameFileWithPath(QStringLiteral("/Photos/named.jpg"), 1, QStringLiteral("renamed.jpg"))); }},
        {"a restore from the bin through the engine",
         [&] {
             // The path handed over is the entry's place in the bin, not the one the file was
             // deleted from.
             return engineCode(sim->ppcRestoreRecycleFileListWithPaths({binBefore.constLast().path}, 43, [](const QVariantMap &) {}));
         }},
        {"a deletion for good through the engine",
         [&] {
             return engineCode(sim->ppcDeleteRecycleFileListWithPaths({binBefore.constFirst().path}, 44, [](const QVariantMap &) {}));
         }},
        {"emptying the bin through the engine",
         [&] { return engineCode(sim->ppcClearRecycleFileListWithTaskFlag(45, [](const QVariantMap &) {})); }},
        {"the bin's keep time through the engine", [&] { return engineCode(sim->ppcSetRecycleFileSurviveTimeWithTime(7)); }},
        {"a link cancelled through the engine",
         [&] { return engineCode(sim->ppcCancelShareLinkFileWithShareId(qint32(oldLink->shareId), oldLink->shareUrl)); }},
        {"an activity hidden through the engine",
         [&] { return engineCode(sim->ppcSetRecentRecordHideWithLogId(qint32(logged.logId), logged.userId, 1)); }},
        {"the box's name through the engine", [&] { return engineCode(sim->ppcModifyDeviceNickname(QStringLiteral("Ann's"))); }},
        {"a disk's name through the engine",
         [&] {
             return engineCode(sim->ppcRenameDeviceDiskNicknameWithDeviceIp(QStringLiteral("127.0.0.1"), 0, QString(), diskId,
                                                                           QStringLiteral("Media"), 46, [](const QVariantMap &) {})
                                   .result);
         }},
        {"a password reset through the engine",
         [&] { return engineCode(sim->ppcResetDeviceUserAccountPasswordWithUserName(QStringLiteral("guest"), QStringLiteral("pass"))); }},
        {"an account deleted through the engine",
         [&] { return engineCode(sim->ppcDeleteDeviceAccountWithUserName(QStringLiteral("guest"))); }},
        {"the first password through the engine",
         [&] { return engineCode(sim->ppcSetDeviceAccountPasswrodWithDeviceIp(QStringLiteral("127.0.0.1"), QStringLiteral("first"))); }},
        {"a portrait through the engine",
         [&] { return engineCode(sim->ppcSetUserHeadPortraitWithCache(portrait, 47, [](const QVariantMap &) {})); }},
    };
    // Marks and tags are counted apart from the rest of the box's state, so the two counts are
    // added and a step in either shows in the sum.
    const quint64 changes = world().box().state()->changeCount() + world().box().userFiles().changeCount();
    const QString name = world().box().state()->identity().nickname;
    const qint64 survive = files().surviveTime();
    const qint32 led = world().box().admin().settings().ledStatus;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        const auto [answered, words] = c.asked();
        EXPECT_EQ(answered, SimBoxState::kErrorNotKept);
        EXPECT_TRUE(words.contains(QStringLiteral("the disk is full"))) << words.toStdString();
        // Catches changes that have no check of their own below, such as a password, a portrait or
        // a hidden activity.
        EXPECT_EQ(world().box().state()->changeCount() + world().box().userFiles().changeCount(), changes);
        // The one link is "old", made before the check was installed.
        EXPECT_EQ(files().shareLinks().size(), 1);
        EXPECT_TRUE(world().box().userFiles().favorites().isEmpty());
        EXPECT_TRUE(world().box().userFiles().tags().isEmpty());
        EXPECT_EQ(world().box().state()->identity().nickname, name);
        EXPECT_EQ(files().surviveTime(), survive);
        EXPECT_EQ(world().box().admin().settings().ledStatus, led);
        EXPECT_EQ(files().recycleEntries().size(), binBefore.size());
        EXPECT_TRUE(QFileInfo::exists(storage() + doomed));
        EXPECT_TRUE(QFileInfo::exists(storage() + QStringLiteral("/Photos/named.jpg")));
        EXPECT_FALSE(QFileInfo::exists(storage() + QStringLiteral("/Photos/made")));
        EXPECT_FALSE(QFileInfo::exists(storage() + QStringLiteral("/Photos/made2")));
        // back.jpg is still in the bin, so its old place has to stay empty; a file here would mean
        // that the refused restore went ahead.
        EXPECT_FALSE(QFileInfo::exists(storage() + QStringLiteral("/Photos/back.jpg")));
        EXPECT_EQ(world().box().state()->accounts().size(), accounts.size());
        EXPECT_EQ(world().box().state()->disks().constFirst().nickname, diskName);
        // A refused call could still have left work queued for later. Delivering the events and
        // comparing the counts again shows that none of it changes the box.
        sim->deliverEvents();
        EXPECT_EQ(world().box().state()->changeCount() + world().box().userFiles().changeCount(), changes)
            << "changed once its events were delivered";
    }
    // Reading stays open.
    EXPECT_EQ(code(rest(QStringLiteral("/v1/basic/file/get_recycle_file_list"),
                        {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 0}, {QStringLiteral("sort_type"), 0}})),
              0);
    // From here the same lambdas are asked again, unchanged, so the difference in their answers
    // comes from this flag.
    keeps = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_EQ(c.asked().first, 0);
    }
    // One old link, plus one over REST and one through the engine, less the old one cancelled,
    // leaves two.
    EXPECT_EQ(files().shareLinks().size(), 2);
    EXPECT_EQ(world().box().state()->identity().nickname, QStringLiteral("Ann's"));
    EXPECT_TRUE(QFileInfo::exists(storage() + QStringLiteral("/Photos/renamed.jpg")));
    // isDir() is false for a path that does not exist, so this covers both that the entry was made
    // and that it is a folder.
    EXPECT_TRUE(QFileInfo(storage() + QStringLiteral("/Photos/made2")).isDir());
    EXPECT_FALSE(world().box().state()->account(QStringLiteral("guest")));
    // The second run delivered no events, so the accepted deletion is given its chance to finish
    // here.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        sim->deliverEvents();
        return !QFileInfo::exists(storage() + doomed);
    }));
}

} // namespace
} // namespace simboxbounds
