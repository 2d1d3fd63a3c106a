// What the box keeps of the user's is bounded, and the box's page says so in its language
// rather than losing anything: a deletion the recycle bin has no room for moves nothing and
// the page says why within a few seconds, and a kept state taken up in part is noted above the
// files with what was left out and how many. Normal build only (the reason is beside
// KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"

#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/box/SimBoxRequests.h"

namespace {
using kv::test::WebPageRoad;

struct Languages
{
    ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
};

TEST_F(WebPageRoad, AFullBinRefusesADeletionAndThePageSaysWhyInItsLanguage)
{
    Languages languages;
    kv::sim::SimBoxFiles &files = world().box().state()->files();
    for (int i = 0; i < kv::sim::SimBoxFiles::kMostRecycleEntries; ++i) {
        const QString name = QStringLiteral("binned-%1.txt").arg(i);
        write(name, "b");
        ASSERT_EQ(files.remove(u'/' + name, 1), kv::sim::SimBoxFiles::Result::Ok);
    }
    const struct
    {
        const char *language;
        const char *page;
        const char *words;
        const char *slowed; // a password tried too often, told to wait 2 s
    } cases[] = {
        {"zh-Hans-CN", "zh", "回收站已满，未删除任何内容，本页面无法清空回收站。您可以将这些项目移到一个单独的文件夹中。",
         "该账号的密码错误次数过多：请 2 秒后再试。"},
        {"en-US", "en", "The recycle bin is full, so nothing was deleted, and this page cannot empty it. You can move the items into a folder "
         "of their own instead.",
         "Too many wrong passwords for this account: try again in 2 s."},
    };
    QImage earlier; // the other language's picture: the window must have drawn this one
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.language === '%1'").arg(QLatin1String(c.page))));
        // The box's refusal of a password tried too often reads in the same words table, with
        // the wait its answer names.
        EXPECT_EQ(run(QStringLiteral("kvPage.boundText(%1, {retry_after: 2})").arg(kv::sim::SimBoxPasswordChecks::kErrorSlowed)).toString(),
                  QString::fromUtf8(c.slowed));
        // The root folder the page opened on, with the file to delete listed.
        ASSERT_TRUE(kv::test::waitUntil([&] { return shownNames().contains(QStringLiteral("hello.txt")); }, 30000));
        EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/hello.txt'])")).toInt(), 1);
        run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('ask').hidden"), 5000));
        run(QStringLiteral("document.getElementById('askYes').click(); 0"));
        // Said long before the page's patience with a deletion that makes no progress runs out.
        const QString status = QStringLiteral("document.getElementById('opsStatus').textContent");
        EXPECT_TRUE(waitForPage(status + QStringLiteral(" === ") + KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(c.words)), 10000))
            << run(status).toString().toStdString();
        EXPECT_TRUE(run(QStringLiteral("document.getElementById('opsStatus').classList.contains('error')")).toBool());
        EXPECT_TRUE(QFile::exists(storage.filePath(QStringLiteral("hello.txt"))));
        EXPECT_EQ(files.recycleEntries().size(), kv::sim::SimBoxFiles::kMostRecycleEntries);
        EXPECT_TRUE(shownNames().contains(QStringLiteral("hello.txt")));
        // The words drawn whole in the failure's red.
        EXPECT_TRUE(run(QStringLiteral("document.getElementById('opsStatus').scrollWidth <= document.getElementById('opsStatus').clientWidth"))
                        .toBool());
        QImage shot;
        EXPECT_TRUE(kv::test::waitUntil(
            [&] {
                shot = KVDeviceWindow::shareInstance()->grab().toImage();
                return shot != earlier && shareOfPixels(shot, QStringLiteral("#opsStatus"), [](QColor colour) {
                           return colour.red() > 120 && colour.red() > colour.green() + 60 && colour.red() > colour.blue() + 60;
                       }) > 0.02;
            },
            10000));
        earlier = shot;
        kv::test::saveShot(shot, QStringLiteral("kv-page-bin-full-%1").arg(QLatin1String(c.page)));
    }
    // With room for one of two, the page says how many it may pick, and that it cannot make more.
    ASSERT_EQ(files.deleteRecycled(files.recycleEntries().constFirst().path), kv::sim::SimBoxFiles::Result::Ok);
    write(QStringLiteral("hello-too.txt"), "t");
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    ASSERT_TRUE(kv::test::waitUntil([&] { return shownNames().contains(QStringLiteral("hello-too.txt")); }, 30000));
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/hello.txt', '/hello-too.txt'])")).toInt(), 2);
    run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('ask').hidden"), 5000));
    run(QStringLiteral("document.getElementById('askYes').click(); 0"));
    const QString status = QStringLiteral("document.getElementById('opsStatus').textContent");
    const QString room = QStringLiteral("The recycle bin has room for 1 more items, not 2, so nothing was deleted, and this page cannot "
                                        "empty it. Pick at most 1 of them to delete, and move the rest into a folder of their own.");
    EXPECT_TRUE(waitForPage(status + QStringLiteral(" === ") + KVJSWireFormat::scriptStringLiteral(room), 10000))
        << run(status).toString().toStdString();
    EXPECT_TRUE(QFile::exists(storage.filePath(QStringLiteral("hello-too.txt"))));
}

TEST_F(WebPageRoad, AKeptStateTakenUpInPartIsNotedWithWhatWasLeftOutInTheLanguage)
{
    Languages languages;
    // The box answers as the client's embedded world does for a kept state taken up in part.
    world().box().restRoute(QStringLiteral("/v1/sim/shown_box"), [](const kv::sim::SimBox::RestRequest &) {
        return kv::sim::boxrequest::ok(QVariantMap{
            {QStringLiteral("shown"), QStringLiteral("keptInPart")},
            {QStringLiteral("leftOut"), QVariantMap{{QStringLiteral("shareLinks"), 1200}, {QStringLiteral("favourites"), 1}}}});
    });
    const struct
    {
        const char *language;
        const char *page;
        const char *note;
    } cases[] = {
        {"zh-Hans-CN", "zh", "设备保存的状态有一部分已略过：1,200 个分享链接、1 个收藏。主窗口的“详细信息”说明了原因。"},
        {"en-US", "en", "Part of the box's kept state was left out: 1,200 share links, 1 favourite. Details in the main window say why."},
    };
    QImage earlier; // the other language's picture: the window must have drawn this one
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.language === '%1' && kvPage.shownBox === 'keptInPart'").arg(QLatin1String(c.page))));
        EXPECT_EQ(run(QStringLiteral("document.getElementById('boxNote').textContent")).toString(), QString::fromUtf8(c.note));
        // Drawn above the files: the note's warning band, with the ink of its words.
        QImage shot;
        const auto band = [](QColor colour) {
            return qAbs(colour.red() - 0xff) <= 3 && qAbs(colour.green() - 0xf4) <= 3 && qAbs(colour.blue() - 0xe5) <= 3;
        };
        EXPECT_TRUE(kv::test::waitUntil(
            [&] {
                shot = KVDeviceWindow::shareInstance()->grab().toImage();
                return shot != earlier && shareOfPixels(shot, QStringLiteral("#boxNote"), band) > 0.5
                    && shareOfPixels(shot, QStringLiteral("#boxNote"), [](QColor colour) { return colour.lightness() < 110; }) > 0.01;
            },
            10000));
        earlier = shot;
        kv::test::saveShot(shot, QStringLiteral("kv-page-kept-in-part-%1").arg(QLatin1String(c.page)));
    }
}

} // namespace
