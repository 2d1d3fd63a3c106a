// The road from the box's page as a user takes it, in one process: "open_nas" signs in, the
// real page in QtWebEngine lists the root folder, and its controls call the page operations
// with the shared facade, the transfer manager and the simulated transfer service behind
// them: files and a folder are downloaded whole with their progress reaching the page, the
// sample file is uploaded through the (scripted) upload panel, a copy and a move land on
// the box, and a downloaded file is deleted again. Normal build only (the reason is beside
// KV_REQUIRE_WEBENGINE).

#include "tests/app/device/WebPageRoadFixture.h"
#include "ui/widgets/KVHoverTitleBtn.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/SeededProperty.h"
#include "sdk/core/KVFileInfo.h"

namespace {
using kv::test::pattern;
using kv::test::WebPageRoad;

// The desktop stands in while it lives: what the client hands it is recorded, nothing is run,
// and it answers `takes`; the open services before it come back at its end.
class StandInDesktop
{
public:
    explicit StandInDesktop(bool takes)
        : m_before(KVApiTools::shareApiTool()->openServices())
    {
        auto services = std::make_shared<KVApiTools::OpenServices>(*m_before);
        services->desktop = std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")),
                                                              [this, takes](const QUrl &url) {
                                                                  offered.append(url);
                                                                  return takes;
                                                              });
        KVApiTools::shareApiTool()->setOpenServices(services);
    }
    ~StandInDesktop() { KVApiTools::shareApiTool()->setOpenServices(m_before); }
    StandInDesktop(const StandInDesktop &) = delete;
    StandInDesktop &operator=(const StandInDesktop &) = delete;

    QList<QUrl> offered;

private:
    std::shared_ptr<KVApiTools::OpenServices> m_before;
};

TEST_F(WebPageRoad, DownloadUploadCopyMoveAndDeleteFromThePage)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    EXPECT_EQ(shownNames(), (QStringList{QStringLiteral("Documents"), QStringLiteral("Photos"), QStringLiteral("big.bin"),
                                         QStringLiteral("hello.txt")}));
    // The page objects are the page operations.
    EXPECT_EQ(run(QStringLiteral("typeof Native.get_list + typeof callbackObj.serverPort")).toString(),
              QStringLiteral("functionfunction"));
    ASSERT_TRUE(kv::test::waitUntil(
        [] { return !KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }, 20000));

    // Two files and a folder, downloaded whole into the download folder.
    const QString downloads = KVFunctionTools::downloadPath();
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/hello.txt', '/big.bin', '/Photos'])")).toInt(), 3);
    QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const QList<std::pair<QString, QString>> arrivals{
        {QStringLiteral("hello.txt"), QStringLiteral("hello.txt")},
        {QStringLiteral("big.bin"), QStringLiteral("big.bin")},
        {QStringLiteral("Photos/a.png"), QStringLiteral("Photos/a.png")},
        {QStringLiteral("Photos/2024/b.png"), QStringLiteral("Photos/2024/b.png")},
    };
    for (const auto &[boxPath, localPath] : arrivals) {
        SCOPED_TRACE(localPath.toStdString());
        const QByteArray expected = read(storage.filePath(boxPath));
        EXPECT_TRUE(kv::test::waitUntil([&] { return read(downloads + u'/' + localPath) == expected; }, 20000));
    }
    // Progress came through the page's socket handler, and the list ends with every task done.
    EXPECT_TRUE(waitForPage(QStringLiteral("kvPage.socketEvents.length > 0")));
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            const QJsonArray list = act(QStringLiteral("kvPage.ops.tasks(0)"));
            const QJsonArray rows = QJsonDocument::fromJson(list.at(2).toString().toUtf8())
                                        .object()
                                        .value(QStringLiteral("task_list"))
                                        .toArray();
            if (rows.size() < 3)
                return false;
            for (const QJsonValue &row : rows)
                if (row.toObject().value(QStringLiteral("status")).toInt() != 3)
                    return false;
            return true;
        },
        30000));
    EXPECT_GE(run(QStringLiteral("document.querySelectorAll('#tasks li.done').length")).toInt(), 3);

    // The sample file, picked in the upload panel, lands in the shown folder.
    dialogs->answerOk({sample});
    reply = act(QStringLiteral("kvPage.ops.upload()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(kv::test::waitUntil(
        [&] { return read(storage.filePath(QStringLiteral("sample-upload.txt"))) == read(sample); }, 20000));
    act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"));
    EXPECT_TRUE(shownNames().contains(QStringLiteral("sample-upload.txt")));

    // A copy and a move to folders picked in the page.
    run(QStringLiteral("kvPage.ops.select(['/hello.txt'])"));
    reply = act(QStringLiteral("kvPage.ops.copyTo('/Documents')"));
    EXPECT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(kv::test::waitUntil(
        [&] { return read(storage.filePath(QStringLiteral("Documents/hello.txt"))) == QByteArrayLiteral("hello"); },
        30000));
    EXPECT_TRUE(QFile::exists(storage.filePath(QStringLiteral("hello.txt"))));
    run(QStringLiteral("kvPage.ops.select(['/big.bin'])"));
    reply = act(QStringLiteral("kvPage.ops.moveTo('/Documents')"));
    EXPECT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            return QFileInfo(storage.filePath(QStringLiteral("Documents/big.bin"))).size() == 3 * 1024 * 1024 + 17
                && !QFile::exists(storage.filePath(QStringLiteral("big.bin")));
        },
        30000));

    // A downloaded file is deleted from the computer again.
    const QString local = downloads + QStringLiteral("/hello.txt");
    reply = act(QStringLiteral("kvPage.ops.deleteLocal([") + KVJSWireFormat::scriptStringLiteral(local)
                + QStringLiteral("])"));
    EXPECT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_TRUE(kv::test::waitUntil([&] { return !QFile::exists(local); }, 10000));
    EXPECT_TRUE(QFile::exists(downloads + QStringLiteral("/big.bin")));

    // The settings the page shows.
    reply = act(QStringLiteral("kvPage.ops.settings()"));
    const QJsonObject settings = QJsonDocument::fromJson(reply.at(2).toString().toUtf8()).object();
    EXPECT_EQ(settings.value(QStringLiteral("downloadpath")).toString(), downloads);
    EXPECT_FALSE(settings.value(QStringLiteral("name")).toString().isEmpty());

    QImage shot = KVDeviceWindow::shareInstance()->grab().toImage();
    kv::test::saveShot(shot, QStringLiteral("kv-page-road"));
}

// Downloads that fail for want of room on the computer: each failure reaches the log in full,
// with its file's name and its code, however many rows of its shape the transfers wrote
// before it.
TEST_F(WebPageRoad, EveryFailedDownloadIsInTheLogWithItsFileAndCode)
{
    kv::test::LogFileCapture log;
    constexpr int kFiles = 10;
    QStringList names;
    QString selection;
    for (int i = 0; i < kFiles; ++i) {
        names << QStringLiteral("report-%1.bin").arg(i, 2, 10, QChar(u'0'));
        write(names.last(), pattern(2000 + i, 'r'));
        selection += (i == 0 ? QString() : QStringLiteral(", ")) + KVJSWireFormat::scriptStringLiteral(QString(u'/' + names.last()));
    }
    world().peer().transfer().setFreeSpaceProbe([](const QString &) { return qint64(0); });
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select([") + selection + QStringLiteral("])")).toInt(), kFiles);
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    EXPECT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();

    const auto failuresLogged = [&] {
        const QByteArrayList lines = log.lines();
        int logged = 0;
        for (const QString &name : std::as_const(names)) {
            const QByteArray task = "\"task_name\":\"" + name.toUtf8() + '"';
            logged += std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) {
                return line.contains(" warning kv: WebSocket didReceiveMessage：") && line.contains(task)
                    && line.contains("\"err_no\":10322");
            }) ? 1 : 0;
        }
        return logged;
    };
    EXPECT_TRUE(kv::test::waitUntil([&] { return failuresLogged() == kFiles; }, 30000))
        << failuresLogged() << " of " << kFiles << "\n" << log.lines().join('\n').right(4000).constData();
    world().peer().transfer().setFreeSpaceProbe(nullptr);
}

// What the user reads when nothing went wrong but nothing happened either: a file panel closed
// without a choice reads "cancelled" (not a failure), and a document that no application on
// this computer opens says so in the page instead of doing nothing.
TEST_F(WebPageRoad, AClosedPanelReadsCancelledAndADocumentNothingOpensSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString cancelled = run(QStringLiteral("kvPage.opsTexts[kvPage.language].cancelled")).toString();
    ASSERT_FALSE(cancelled.isEmpty());
    for (const char *operation : {"upload", "uploadFolder"}) {
        SCOPED_TRACE(operation);
        dialogs->answerCancel();
        const QJsonArray reply = act(QStringLiteral("kvPage.ops.%1()").arg(QLatin1String(operation)));
        EXPECT_NE(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
        EXPECT_EQ(run(QStringLiteral("document.getElementById('opsStatus').textContent")).toString(), cancelled);
        EXPECT_FALSE(run(QStringLiteral("document.getElementById('opsStatus').classList.contains('error')")).toBool());
    }

    // The desktop takes nothing: a click on a text file in the list.
    QList<QUrl> offered;
    {
        StandInDesktop desktop(false);
        run(QStringLiteral("document.querySelector('#rows tr[data-path=\"/hello.txt\"] td.name').click(); 0"));
        const bool told = waitForPage(QStringLiteral("kvPage.notices.length > 0"));
        offered = desktop.offered;
        ASSERT_TRUE(told) << "offered " << offered.size();
    }
    ASSERT_EQ(offered.size(), 1);
    EXPECT_TRUE(offered[0].isLocalFile());
    const QString words = KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Document_No_Opener"));
    EXPECT_EQ(run(QStringLiteral("kvPage.notices[0]")).toString(), words);
    EXPECT_EQ(run(QStringLiteral("document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent")).toString(),
              words);
    kv::test::waitUntil([] { return false; }, 500); // the page's next frame
    kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(), QStringLiteral("kv-page-no-opener"));
}

// The client opens pictures, music and videos in its own windows and documents on the
// desktop, and nothing of any other kind (an archive, a name it does not know), without a
// word: a click on such a file's name says so in the page, in its language, and asks the
// client nothing; a file it opens still goes to it.
TEST_F(WebPageRoad, AClickOnAFileOfAKindTheClientOpensNowhereSaysSoInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    write(QStringLiteral("Quarterly report.odt"), "odt");
    write(QStringLiteral("pack.zip"), "zip");
    StandInDesktop desktop(true);
    QList<QUrl> &offered = desktop.offered;
    const struct
    {
        const char *language;
        const char *words;
    } cases[] = {
        {"en-US", "Quarterly report.odt does not open here: download it to open it on this computer"},
        {"zh-Hans-CN", "Quarterly report.odt 无法在此打开：请下载后在电脑上打开"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(c.language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        // The page of the other language may still be up as the window opens again: the one
        // of this language, ready with its controls.
        ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.language === '%1' && kvPage.ready"
                                               " && kvPage.entries.length > 0 && kvPage.ops !== undefined")
                                    .arg(QLatin1String(c.language).left(2))));
        // What the page asks the client to open, counted where the click's handler asks it.
        run(QStringLiteral("window.playAsked = []; (function () { var play = kvPage.ops.play;"
                           " kvPage.ops.play = function (path) { window.playAsked.push(path); return play(path); }; })(); 0"));
        const auto clickName = [this](const char *path) {
            const QString name = QStringLiteral("document.querySelector('#rows tr[data-path=\"%1\"] td.name')").arg(QLatin1String(path));
            EXPECT_TRUE(waitForPage(QStringLiteral("!!") + name)) << path;
            run(name + QStringLiteral(".click(); 0"));
        };
        // A file the client opens is asked of it.
        clickName("/hello.txt");
        EXPECT_TRUE(waitForPage(QStringLiteral("window.playAsked.indexOf('/hello.txt') >= 0")));
        EXPECT_TRUE(kv::test::waitUntil([&] { return !offered.isEmpty(); }, 30000));
        for (const QUrl &url : offered)
            EXPECT_EQ(url.fileName(), QStringLiteral("hello.txt"));
        offered.clear();

        clickName("/Quarterly report.odt");
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.notices.length > 0")));
        EXPECT_EQ(run(QStringLiteral("kvPage.notices[kvPage.notices.length - 1]")).toString(), QString::fromUtf8(c.words));
        EXPECT_EQ(run(QStringLiteral("document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent")).toString(),
                  QString::fromUtf8(c.words));
        kv::test::waitUntil([] { return false; }, 300); // the page's next frame
        kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(),
                           QStringLiteral("kv-page-opens-nowhere-%1").arg(QLatin1String(c.language)));
        clickName("/pack.zip");
        EXPECT_TRUE(waitForPage(QStringLiteral("kvPage.notices.length > 1")));
        // Neither was asked of the client.
        EXPECT_EQ(run(QStringLiteral("window.playAsked.filter(function (p) { return p !== '/hello.txt'; }).join('|')")).toString(),
                  QString());
        EXPECT_TRUE(offered.isEmpty());
        KVDeviceWindow::shareInstance()->close();
    }
}

// Whatever a file is named, the page takes a click on it for one the client opens exactly
// when the client's own reading of the name gives a kind it opens (a picture, music, a video
// or a document).
TEST_F(WebPageRoad, ThePageKnowsTheKindsTheClientOpensByAnyName)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    // Every ending the client knows, some it does not, and names without one.
    const QStringList listed = QStringLiteral(
        ".heic .jpg .png .gif .jpeg .bmp .tiff .ico .tif .tga .j2k .pcx .svg .jp2 .dng .raw .arw .webp "
        ".wav .mp3 .mid .m3u .ram .ra .ac3 .wma .flac .aac .m4a .ape .dts .m4r .mmf .mp2 .ogg "
        ".mpeg .asf .avi .mp4 .3gp .mkv .flv .mov .rmvb .ts .wmv .vob .swf .m2ts .dat .rm .tp .mpg "
        ".doc .docx .wps .xls .xlsx .ppt .pptx .pdf .txt .rtf .apk .ipa .psd .torrent "
        ".c .m .cp .cpp .c++ .cc .cxx .mm .h .hpp .h++ .hxx .java .jav .s .r .defs .mig .exp .js .jscript .css .html .sh "
        ".exe .dll .class .jar .qtz .log .bat .bin .ini .pem "
        ".rar .zip .tar .gz .tgz .7z .a .ds_store .odt .ods .kvx .jpgx .mp .tx .docx~ . ")
                                   .split(u' ', Qt::SkipEmptyParts);
    std::vector<QString> endings(listed.begin(), listed.end());
    endings.push_back(QString());
    const rc::detail::TestParams params = kv::test::propertyParams(200);
    const auto property = [&] {
        const QString stem = *rc::gen::element(QStringLiteral("a"), QStringLiteral("Report 2024"), QStringLiteral("x.tar"),
                                               QStringLiteral("照片"), QStringLiteral(".hidden"), QString());
        QString ending = *rc::gen::elementOf(endings);
        const int upper = *rc::gen::element(0, 1, 2);
        if (upper == 1)
            ending = ending.toUpper();
        else if (upper == 2 && ending.size() > 1)
            ending[1] = ending[1].toUpper();
        const QString name = stem + ending;
        RC_LOG() << "name: " << name.toStdString() << std::endl;
        const quint64 kind = KVFileInfo().acquireFileTypeWithName(name);
        const bool opened = kind >= 1 && kind <= 4;
        RC_ASSERT(run(QStringLiteral("kvPage.opensHere(%1)").arg(KVJSWireFormat::scriptStringLiteral(name))).toBool() == opened);
    };
    kv::test::checkProperty("PageOpensHere/AgreesWithTheClientsKindOfEveryName", property, params);
}

// A download folder that takes no file (a read-only disk, a folder of another account's) is
// said once as the box opens, above the page and on the console, and a download answers with
// the same words instead of adding a task that would fail.
TEST_F(WebPageRoad, ADownloadFolderThatTakesNoFileIsNamedAtSignInAndByTheDownload)
{
    const QString downloads = KVFunctionTools::downloadPath();
    ASSERT_TRUE(QDir().mkpath(downloads));
    kv::test::ReadOnlyFolder readOnly(KVFunctionTools::userDownloadsFolder());
    ASSERT_TRUE(readOnly.ready()) << "needs root's read-only mount or a user's permissions";
    const QString problem = KVFunctionTools::unwritableDownloadFolder(downloads);
    ASSERT_FALSE(problem.isEmpty());
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    EXPECT_TRUE(kv::test::waitUntil([&] { return window->folderWarningText() == problem; }, 10000))
        << window->folderWarningText().toStdString() << " / " << problem.toStdString();
    run(QStringLiteral("kvPage.ops.select(['/hello.txt'])"));
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    EXPECT_NE(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(reply.at(1).toString(), problem) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_FALSE(QFile::exists(downloads + QStringLiteral("/hello.txt")));
}

// A download that lands beside the user's own file of the same name takes "name(1).ext": its
// finished row names that file and its folder, and the row's Open opens the new bytes, never
// the user's older file.
TEST_F(WebPageRoad, AFinishedDownloadsRowOpensTheFileItBecame)
{
    QStringList opened;
    KVApiTools::PageServices services = KVApiTools::shareApiTool()->pageServices();
    services.openLocalPath = [&opened](const QString &path) {
        opened.append(path);
        return true;
    };
    KVApiTools::shareApiTool()->setPageServices(services);
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    const QString downloads = KVFunctionTools::downloadPath();
    ASSERT_TRUE(QDir().mkpath(downloads));
    write(QStringLiteral("notes.txt"), "from the box");
    const QString mine = downloads + QStringLiteral("/notes.txt");
    const QString landed = downloads + QStringLiteral("/notes(1).txt");
    {
        QFile file(mine);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("edited by the user");
    }
    // The finished row names the file it became, says where it is, and offers it.
    const QString row = downloadToFinishedRow(QStringLiteral("notes.txt"), QStringLiteral("notes(1).txt"));
    ASSERT_FALSE(row.isEmpty());
    EXPECT_TRUE(run(row + QStringLiteral(".querySelector('.where').textContent")).toString().endsWith(downloads));
    EXPECT_TRUE(run(QStringLiteral("!!") + row + QStringLiteral(".querySelector('button.showInFolder')")).toBool());
    // The row's folder line and its buttons fit the transfer panel: nothing of the row
    // reaches past the panel's right edge.
    EXPECT_TRUE(run(QStringLiteral("(function () { var r = ") + row
                    + QStringLiteral("; var edge = document.getElementById('tasks').getBoundingClientRect().right;"
                                     " return Array.prototype.every.call(r.querySelectorAll('button, .where'),"
                                     " function (e) { return e.getBoundingClientRect().right <= edge + 0.5; }); })()"))
                    .toBool());
    // The finished row as drawn: its state's green in the transfer panel on the right.
    QImage shot;
    const auto greenInPanel = [&shot] {
        int count = 0;
        for (int y = 48; y < shot.height(); ++y)
            for (int x = shot.width() - 250; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                count += std::abs(c.red() - 0x2e) + std::abs(c.green() - 0x7d) + std::abs(c.blue() - 0x32) < 60 ? 1 : 0;
            }
        return count;
    };
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return greenInPanel() > 20;
    }, 20000));
    kv::test::saveShot(shot, QStringLiteral("kv-page-landed-row"));

    run(row + QStringLiteral(".querySelector('button.openFile').click(); 0"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return !opened.isEmpty(); }, 20000));
    EXPECT_EQ(opened.constFirst(), landed);
    EXPECT_EQ(read(opened.constFirst()), QByteArrayLiteral("from the box"));
    EXPECT_EQ(read(mine), QByteArrayLiteral("edited by the user"));
    QFile::remove(mine);
    QFile::remove(landed);
}

// The page's words for the cases below, in each of its languages.
QString pageWords(const QString &language, const char *zh, const char *en)
{
    return QString::fromUtf8(language == QLatin1String("zh") ? zh : en);
}

// A folder larger than one page of the box's listing: the page says how many items it holds
// and how many it shows, and its More control brings the rest, each row once, ending at the
// box's count.
TEST_F(WebPageRoad, AFolderLargerThanAPageShowsItsCountAndPagesToTheRest)
{
    constexpr int kFiles = 2000;
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Many")));
    QStringList expected;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        expected.append(name);
        write(QStringLiteral("Many/") + name, QByteArray::number(i));
    }
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString language = run(QStringLiteral("kvPage.language")).toString();
    const auto countText = [this] { return run(QStringLiteral("document.getElementById('itemCount').textContent")).toString(); };
    const auto moreShown = [this] {
        return run(QStringLiteral("(function () { var b = document.getElementById('loadMore');"
                                  " return !b.hidden && b.getBoundingClientRect().height > 0; })()"))
            .toBool();
    };

    // The root fits one page: its count, and nothing more to fetch.
    EXPECT_EQ(countText(), pageWords(language, "共 5 项", "5 items"));
    EXPECT_FALSE(moreShown());

    act(QStringLiteral("kvPage.open('/Many').then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(shownNames().size(), 1000);
    EXPECT_EQ(countText(), pageWords(language, "已显示 1000 项，共 2000 项", "Showing 1000 of 2000 items"));
    ASSERT_TRUE(moreShown());
    // At the end of the list as drawn: the More control with its words, and the count above.
    run(QStringLiteral("document.getElementById('listBox').scrollTop = 1e9; 0"));
    QImage shot;
    const auto inked = [](QColor c) { return c.lightness() < 180; };
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return shareOfPixels(shot, QStringLiteral("#loadMore"), inked) > 0.03
            && shareOfPixels(shot, QStringLiteral("#itemCount"), inked) > 0.01;
    }, 10000)) << shareOfPixels(shot, QStringLiteral("#loadMore"), inked) << " "
               << shareOfPixels(shot, QStringLiteral("#itemCount"), inked);
    kv::test::saveShot(shot, QStringLiteral("kv-page-first-page"));

    run(QStringLiteral("document.getElementById('loadMore').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.entries.length >= 2000 && !kvPage.loading")))
        << run(QStringLiteral("kvPage.entries.length")).toInt();
    EXPECT_EQ(shownNames(), expected);
    EXPECT_EQ(countText(), pageWords(language, "共 2000 项", "2000 items"));
    EXPECT_FALSE(moreShown());
    // Every appended row is a row like the first page's: scrolled to, drawn with its check box,
    // in order, down to the last.
    run(QStringLiteral("document.getElementById('listBox').scrollTop = 1e9; 0"));
    EXPECT_TRUE(waitForPage(QStringLiteral("document.querySelector('#rows tr:last-child').dataset.path === '/Many/f1999.txt'")));
    EXPECT_TRUE(run(QStringLiteral("Array.prototype.every.call(document.querySelectorAll('#rows tr'), function (row, i, all) {"
                                   " return !!row.querySelector('input.pick') && (i === 0 || row.dataset.path > all[i - 1].dataset.path); })"))
                    .toBool());

    // At the end, asking for more reads nothing further; reading the folder again keeps
    // every row the user paged in.
    run(QStringLiteral("window.moreDone = false; kvPage.more().then(function () { window.moreDone = true; }); 0"));
    EXPECT_TRUE(waitForPage(QStringLiteral("window.moreDone")));
    EXPECT_EQ(shownNames().size(), kFiles);
    act(QStringLiteral("kvPage.open('/Many').then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(shownNames(), expected);
    EXPECT_FALSE(moreShown());
    kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(), QStringLiteral("kv-page-all-pages"));
}

// A folder of thousands of rows, paged in whole: the page draws only the rows in view, every
// row one height whatever its script, the list as tall as all of them, and each place in it
// showing the row that belongs there. What is ticked stays ticked out of view and back, a
// Shift-click ticks a range across rows never drawn, the box over the list ticks them all, the
// list keeps its place when the words over it take room or the folder is read again, and the
// Tab key walks down past the rows drawn at first.
TEST_F(WebPageRoad, AFolderOfThousandsDrawsTheRowsInViewAndKeepsItsTicksAndPlace)
{
    constexpr int kFiles = 2500;
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Big")));
    for (int i = 0; i < kFiles; ++i) {
        // Some names in Chinese, which the fonts draw taller than Latin ones.
        const QString name = i % 100 == 7 ? QStringLiteral("照片%1.txt").arg(i, 4, 10, QLatin1Char('0'))
                                          : QStringLiteral("b%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        write(QStringLiteral("Big/") + name, QByteArray(i % 50, 'x'));
    }
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    act(QStringLiteral("kvPage.open('/Big').then(function () { return [0, '', {}]; })"));
    ASSERT_TRUE(waitForPage(QStringLiteral("(function () { if (!kvPage.loading && kvPage.fetched < kvPage.total) {"
                                           " kvPage.more(); } return !kvPage.loading && kvPage.entries.length === %1; })()")
                                .arg(kFiles)));
    // What the test reads of the list as drawn: the rows' height from their boxes, where they
    // begin under the heading, the row at a point, the ticked ones.
    run(QStringLiteral(
        "window.t = {"
        " box: function () { return document.getElementById('listBox'); },"
        " drawn: function () { return document.querySelectorAll('#rows tr'); },"
        " height: function () { var d = t.drawn(); return (d[d.length - 1].getBoundingClientRect().bottom"
        "   - d[0].getBoundingClientRect().top) / d.length; },"
        " head: function () { return document.querySelector('#list thead').getBoundingClientRect().height; },"
        " steps: function () { var d = t.drawn(), steps = []; for (var i = 1; i < d.length; i++) {"
        "   steps.push(Math.round((d[i].getBoundingClientRect().top - d[i - 1].getBoundingClientRect().top) * 10) / 10); }"
        "   return steps; },"
        " inView: function () { var b = t.box(); return Math.floor((b.clientHeight - t.head()) / t.height()); },"
        " index: function (path) { for (var i = 0; i < kvPage.entries.length; i++) {"
        "   if (kvPage.entries[i].path === path) { return i; } } return -1; },"
        " at: function (y) { var b = t.box().getBoundingClientRect(); var e = document.elementFromPoint(b.left + 120, b.top + y);"
        "   var r = e && e.closest('#rows tr'); return r ? t.index(r.dataset.path) : -1; },"
        " scrollTo: function (i) { t.box().scrollTop = i * t.height(); },"
        " pick: function (i, shift) { var b = document.querySelector('#rows tr[data-path=\"' + kvPage.entries[i].path"
        "   + '\"] input.pick'); if (!b) { return false; } b.dispatchEvent(new MouseEvent('click', { bubbles: true,"
        "   cancelable: true, shiftKey: shift })); return true; },"
        " ticked: function () { return Array.prototype.filter.call(document.querySelectorAll('#rows input.pick'),"
        "   function (b) { return b.checked; }).map(function (b) { return t.index(b.dataset.path); }); },"
        " said: function () { var n = document.getElementById('pickLimit'); return n.hidden ? '' : n.firstChild.textContent; }"
        "}; 0"));
    const auto number = [this](const QString &script) { return run(script).toDouble(); };
    const auto pickedWords = [this](int count) {
        return run(QStringLiteral("kvPage.wordsOf(kvPage.opsTexts).t('tooManyToDownload', %1, 500)").arg(count)).toString();
    };
    const QString underHeading = QStringLiteral("t.at(t.head() + t.height() / 2)");
    // Scrolled to a row: that row just under the heading, and the one half-way down the view.
    const auto rowsAt = [&](int index) {
        run(QStringLiteral("t.scrollTo(%1); 0").arg(index));
        EXPECT_TRUE(waitForPage(underHeading + QStringLiteral(" === %1").arg(index)))
            << "the row under the heading is " << run(underHeading).toInt() << " where " << index << " belongs; "
            << run(QStringLiteral("JSON.stringify([t.box().scrollTop, t.box().scrollHeight, t.box().clientHeight, t.head(),"
                                  " t.height(), kvPage.drawnRows()])"))
                   .toString()
                   .toStdString();
        const int middle = index + int((number(QStringLiteral("t.box().clientHeight")) - number(QStringLiteral("t.head()")))
                                       / 2 / number(QStringLiteral("t.height()")));
        EXPECT_EQ(run(QStringLiteral("t.at(t.head() + (%1 - %2 + 0.5) * t.height())").arg(middle).arg(index)).toInt(), middle);
    };

    // Few rows drawn, the list as tall as every row.
    const int drawnAtTop = run(QStringLiteral("t.drawn().length")).toInt();
    EXPECT_GT(drawnAtTop, 5);
    EXPECT_LT(drawnAtTop, 100);
    const double height = number(QStringLiteral("t.height()"));
    EXPECT_GT(height, 15);
    EXPECT_NEAR(number(QStringLiteral("t.box().scrollHeight")), number(QStringLiteral("t.head()")) + kFiles * height, 2.0);
    // Down the list and back up, and where the rows in Chinese are (the box lists them last):
    // each place shows its rows, few of them drawn, each as tall as the next.
    const int chinese = run(QStringLiteral("Math.min(kvPage.entries.length - t.inView() - 1, kvPage.entries.findIndex(function (e) {"
                                           " return /照片/.test(e.name); }))"))
                            .toInt();
    for (const int index : {0, 1234, 760, chinese}) {
        SCOPED_TRACE(index);
        rowsAt(index);
        EXPECT_LT(run(QStringLiteral("t.drawn().length")).toInt(), 100);
        const QStringList steps = run(QStringLiteral("t.steps().join(',')")).toString().split(u',');
        EXPECT_EQ(QSet<QString>(steps.begin(), steps.end()).size(), 1) << steps.join(u' ').toStdString();
    }
    EXPECT_TRUE(run(QStringLiteral("Array.prototype.some.call(t.drawn(), function (r) { return /照片/.test(r.textContent); })"))
                    .toBool())
        << "no row in Chinese was among those measured";

    // A tick, then Shift with a click far below: every row between, drawn or not, is ticked.
    rowsAt(1200);
    ASSERT_TRUE(run(QStringLiteral("t.pick(1200, false)")).toBool());
    const int nearEnd = kFiles - 1 - run(QStringLiteral("t.inView()")).toInt();
    rowsAt(nearEnd);
    const int tallBefore = run(QStringLiteral("t.box().clientHeight")).toInt();
    ASSERT_TRUE(run(QStringLiteral("t.pick(2490, true)")).toBool());
    EXPECT_EQ(run(QStringLiteral("t.said()")).toString(), pickedWords(2490 - 1200 + 1));
    // The words take room from the list, which keeps the row it showed at its top.
    ASSERT_TRUE(waitForPage(QStringLiteral("t.box().clientHeight < %1").arg(tallBefore)));
    run(QStringLiteral("window.framed = false; requestAnimationFrame(function () { requestAnimationFrame(function () {"
                       " window.framed = true; }); }); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("window.framed")));
    EXPECT_EQ(run(underHeading).toInt(), nearEnd);
    // Back where the range began: ticked from its first row on, not before.
    rowsAt(1195);
    const QString ticked = run(QStringLiteral("t.ticked().join(',')")).toString();
    EXPECT_TRUE(ticked.startsWith(QStringLiteral("1200,1201,"))) << ticked.toStdString();

    // The list as drawn there: the rows' words, and the ticked boxes in the accent colour.
    QImage shot;
    const auto inked = [](QColor c) { return c.lightness() < 150; };
    const auto accent = [](QColor c) { return c.blue() > 180 && c.red() < 120; };
    const QString tickedCell = QStringLiteral("#rows tr[data-path=\"") + run(QStringLiteral("kvPage.entries[1201].path")).toString()
        + QStringLiteral("\"] td.pick");
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return shareOfPixels(shot, QStringLiteral("#listBox"), inked) > 0.02 && shareOfPixels(shot, tickedCell, accent) > 0.1;
    }, 10000)) << shareOfPixels(shot, QStringLiteral("#listBox"), inked) << " " << shareOfPixels(shot, tickedCell, accent);
    kv::test::saveShot(shot, QStringLiteral("kv-page-large-folder-ticked"));

    // Read again, the folder keeps its place and its ticks.
    const double scrolled = number(QStringLiteral("t.box().scrollTop"));
    act(QStringLiteral("kvPage.reread().then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(number(QStringLiteral("t.box().scrollTop")), scrolled);
    EXPECT_EQ(run(underHeading).toInt(), 1195);
    EXPECT_EQ(run(QStringLiteral("t.said()")).toString(), pickedWords(2490 - 1200 + 1));

    // The box over the list ticks every row, those never drawn too; again, none.
    run(QStringLiteral("document.getElementById('pickAll').click(); 0"));
    EXPECT_EQ(run(QStringLiteral("t.said()")).toString(), pickedWords(kFiles));
    rowsAt(40);
    EXPECT_TRUE(run(QStringLiteral("Array.prototype.every.call(document.querySelectorAll('#rows input.pick'),"
                                   " function (b) { return b.checked; })"))
                    .toBool());
    run(QStringLiteral("document.getElementById('pickAll').click(); 0"));
    EXPECT_EQ(run(QStringLiteral("t.ticked().length")).toInt(), 0);

    // The Tab key from the last box in view walks down the rows, past those drawn at first,
    // each box it comes to in view; Space ticks the one it stopped at.
    QWidget *keys = KVDeviceWindow::shareInstance()->webView()->focusProxy();
    ASSERT_NE(keys, nullptr);
    // The page told that it has the keyboard, whatever the window had before.
    QApplication::setActiveWindow(KVDeviceWindow::shareInstance());
    keys->setFocus();
    ASSERT_TRUE(waitForPage(QStringLiteral("document.hasFocus()")));
    const int lastInView = run(QStringLiteral("t.at(t.box().clientHeight - t.height() / 2)")).toInt();
    ASSERT_GT(lastInView, 40);
    const QString lastBox = QStringLiteral("document.querySelector('#rows tr[data-path=\"' + kvPage.entries[%1].path + '\"] input.pick')")
                                .arg(lastInView);
    run(lastBox + QStringLiteral(".focus(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("document.activeElement === ") + lastBox));
    constexpr int kTabs = 45;
    for (int i = 1; i <= kTabs; ++i) {
        QTest::keyClick(keys, Qt::Key_Tab);
        ASSERT_TRUE(waitForPage(QStringLiteral("(function () { var a = document.activeElement; if (!a || !a.dataset.path) {"
                                               " return false; } var r = a.getBoundingClientRect(), b = t.box().getBoundingClientRect();"
                                               " return t.index(a.dataset.path) === %1 && r.top >= b.top && r.bottom <= b.bottom; })()")
                                    .arg(lastInView + i),
                                5000))
            << "Tab " << i << " from " << lastInView << " went to "
            << run(QStringLiteral("(function () { var a = document.activeElement, r = a.getBoundingClientRect(),"
                                  " b = t.box().getBoundingClientRect(); return a.outerHTML + ' ' + t.index(a.dataset.path) + ' at '"
                                  " + r.top + '-' + r.bottom + ' in ' + b.top + '-' + b.bottom; })()"))
                   .toString()
                   .toStdString();
    }
    QTest::keyClick(keys, Qt::Key_Space);
    EXPECT_TRUE(waitForPage(QStringLiteral("t.ticked().join(',') === '%1'").arg(lastInView + kTabs)))
        << run(QStringLiteral("t.ticked().join(',')")).toString().toStdString();
}

// Delete asks first, naming how many items go; every way of saying no deletes nothing, and
// yes deletes what was asked about.
TEST_F(WebPageRoad, DeleteAsksFirstNamingHowManyAndNoDeletesNothing)
{
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Old")));
    for (const char *name : {"a.txt", "b.txt", "c.txt"})
        write(QStringLiteral("Old/") + QLatin1String(name), name);
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString language = run(QStringLiteral("kvPage.language")).toString();
    act(QStringLiteral("kvPage.open('/Old').then(function () { return [0, '', {}]; })"));
    const auto asking = [this] {
        return run(QStringLiteral("(function () { var d = document.getElementById('ask');"
                                  " return !!d && !d.hidden && d.getBoundingClientRect().height > 0; })()"))
            .toBool();
    };
    const auto deletes = [this] {
        return run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'reply' && e.operation === 'delete'; }).length"))
            .toInt();
    };

    const struct
    {
        const char *name;
        const char *no;
        bool picture;
    } refusals[] = {
        {"Cancel", "document.getElementById('askNo').click()", true},
        {"Escape", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))", false},
        {"a click beside the question", "document.getElementById('ask').click()", false},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/Old/a.txt', '/Old/b.txt'])")).toInt(), 2);
        run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('ask') || !document.getElementById('ask').hidden"), 5000));
        ASSERT_TRUE(asking());
        EXPECT_EQ(run(QStringLiteral("document.getElementById('askText').textContent")).toString(),
                  pageWords(language, "确定删除选中的 2 项吗？", "Delete the 2 selected items?"));
        EXPECT_EQ(run(QStringLiteral("document.getElementById('askYes').textContent + '|' + document.getElementById('askNo').textContent"))
                      .toString(),
                  pageWords(language, "确定|取消", "OK|Cancel"));
        if (refusal.picture) {
            // The question as drawn: its white panel with dark words, over the page's bar
            // darkened by the veil.
            QImage shot;
            const auto isWhite = [](QColor c) { return c == QColor(Qt::white); };
            const auto isDark = [](QColor c) { return c.lightness() < 100; };
            const auto isBarBlue = [](QColor c) { return c == QColor(0x1f, 0x6f, 0xeb); };
            EXPECT_TRUE(kv::test::waitUntil([&] {
                shot = KVDeviceWindow::shareInstance()->grab().toImage();
                return shareOfPixels(shot, QStringLiteral("#askPanel"), isWhite) > 0.5
                    && shareOfPixels(shot, QStringLiteral("#askText"), isDark) > 0.02
                    && shareOfPixels(shot, QStringLiteral("#bar"), isBarBlue) < 0.05;
            }, 10000));
            kv::test::saveShot(shot, QStringLiteral("kv-page-delete-asks"));
        }
        run(QString::fromUtf8(refusal.no) + QStringLiteral("; 0"));
        EXPECT_FALSE(asking());
        EXPECT_EQ(run(QStringLiteral("document.getElementById('opsStatus').textContent")).toString(),
                  run(QStringLiteral("kvPage.opsTexts[kvPage.language].cancelled")).toString());
    }

    // Yes for one item deletes it; the bridge keeps order, so once it is gone anything the
    // refusals had sent would have been done too.
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/Old/c.txt'])")).toInt(), 1);
    run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('ask').hidden"), 5000));
    EXPECT_EQ(run(QStringLiteral("document.getElementById('askText').textContent")).toString(),
              pageWords(language, "确定删除选中的 1 项吗？", "Delete the 1 selected item?"));
    run(QStringLiteral("document.getElementById('askYes').click(); 0"));
    EXPECT_TRUE(kv::test::waitUntil([&] { return !QFile::exists(storage.filePath(QStringLiteral("Old/c.txt"))); }, 20000));
    EXPECT_TRUE(waitForPage(QStringLiteral("kvPage.entries.length === 2 && !kvPage.loading")));
    EXPECT_EQ(deletes(), 1);
    EXPECT_EQ(shownNames(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    EXPECT_TRUE(QFile::exists(storage.filePath(QStringLiteral("Old/a.txt"))));
    EXPECT_TRUE(QFile::exists(storage.filePath(QStringLiteral("Old/b.txt"))));
}

// Deleting several items: once the box has done, their rows leave, the count follows and
// the ticks clear, and while it works the page says it is deleting; a second Delete then has
// nothing picked. With 3 and with 1,000 items at the box's own pace, and with 3 items slowed
// to one a poll, where the page shows the rows still there while it says it is deleting.
TEST_F(WebPageRoad, DeletedRowsLeaveOnceTheBoxHasDone)
{
    using Pace = kv::sim::SimCloudFileTasks::Pace;
    const struct
    {
        const char *name;
        int files;
        Pace pace;
    } cases[] = {
        {"3 items", 3, Pace::Box},
        {"1000 items", 1000, Pace::Box},
        {"3 items, one a poll", 3, Pace::OnePerPoll},
    };
    for (const auto &c : cases) {
        const QString folder = QStringLiteral("Bulk%1%2").arg(c.files).arg(c.pace == Pace::Box ? QString() : QStringLiteral("slow"));
        ASSERT_TRUE(storage.mkpath(folder));
        for (int i = 0; i < c.files; ++i)
            write(folder + QStringLiteral("/f%1.txt").arg(i, 4, 10, QLatin1Char('0')), QByteArray::number(i));
        write(folder + QStringLiteral("/keep.txt"), "kept");
    }
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString language = run(QStringLiteral("kvPage.language")).toString();
    const QString deleting = run(QStringLiteral("kvPage.opsTexts[kvPage.language].deleting")).toString();
    const QString deleted = run(QStringLiteral("kvPage.opsTexts[kvPage.language].deleted")).toString();
    ASSERT_FALSE(deleting.isEmpty());
    const auto statusText = [this] { return run(QStringLiteral("document.getElementById('opsStatus').textContent")).toString(); };
    const auto ticked = [this] { return tickedCount(); };
    const auto deleteReplies = [this] {
        return run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'reply' && e.operation === 'delete'; }).length"))
            .toInt();
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = QStringLiteral("Bulk%1%2").arg(c.files).arg(c.pace == Pace::Box ? QString() : QStringLiteral("slow"));
        const QString keep = u'/' + folder + QStringLiteral("/keep.txt");
        world().cloudFileTasks().setPace(c.pace);
        act(QStringLiteral("kvPage.open('/%1').then(function () { return [0, '', {}]; })").arg(folder));
        // Rows past the first page of the listing are brought in as the user does, with More.
        if (shownNames().size() < c.files + 1) {
            run(QStringLiteral("window.moreDone = false; kvPage.more().then(function () { window.moreDone = true; }); 0"));
            ASSERT_TRUE(waitForPage(QStringLiteral("window.moreDone")));
        }
        ASSERT_EQ(shownNames().size(), c.files + 1);
        // Every row but one ticked, as the user ticks them.
        ASSERT_NO_FATAL_FAILURE(tickAllBut({keep}));
        ASSERT_EQ(ticked(), c.files);
        const int logBefore = run(QStringLiteral("kvPage.log.total")).toInt();
        const int repliesBefore = deleteReplies();

        // Every text the status line above the rows shows from here on.
        run(QStringLiteral("window.statusSeen = []; if (window.statusWatch) statusWatch.disconnect();"
                           " window.statusWatch = new MutationObserver(function () { var s = document.getElementById('status');"
                           " statusSeen.push(s.hidden ? '' : s.textContent); });"
                           " statusWatch.observe(document.getElementById('status'), {childList: true, characterData: true,"
                           " subtree: true, attributes: true}); 0"));

        QElapsedTimer clock;
        clock.start();
        run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
        ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('ask').hidden"), 5000));
        run(QStringLiteral("document.getElementById('askYes').click(); 0"));
        qint64 boxDoneMs = -1;
        const bool shown = kv::test::waitUntil(
            [&] {
                if (boxDoneMs < 0 && QDir(storage.filePath(folder)).entryList(QDir::Files).size() == 1)
                    boxDoneMs = clock.elapsed();
                return run(QStringLiteral("kvPage.entries.length === 1 && !kvPage.loading && document.getElementById('opsStatus')"
                                          ".textContent === ")
                           + KVJSWireFormat::scriptStringLiteral(deleted))
                    .toBool();
            },
            60000); // a hang guard; the figures below are reported, not judged
        const qint64 pageDoneMs = clock.elapsed();
        std::cout << "[ timing   ] deleting " << c.name << ": on the box after " << boxDoneMs
                  << " ms, shown by the page after " << (shown ? pageDoneMs : -1) << " ms" << std::endl;
        ASSERT_TRUE(shown) << statusText().toStdString() << " rows " << shownNames().size();

        EXPECT_EQ(shownNames(), QStringList{QStringLiteral("keep.txt")});
        EXPECT_EQ(run(QStringLiteral("document.querySelectorAll('#rows tr').length")).toInt(), 1);
        EXPECT_EQ(run(QStringLiteral("document.getElementById('itemCount').textContent")).toString(),
                  pageWords(language, "共 1 项", "1 item"));
        EXPECT_EQ(ticked(), 0);
        EXPECT_FALSE(run(QStringLiteral("document.getElementById('opsStatus').classList.contains('error')")).toBool());
        EXPECT_EQ(QDir(storage.filePath(folder)).entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
        EXPECT_EQ(deleteReplies(), repliesBefore + 1);
        // What the page said meanwhile: deleting, then done; slowed, it listed the folder with
        // rows still there while it said so.
        const QString said = run(QStringLiteral("JSON.stringify(kvPage.log.since(%1).filter(function (e) {"
                                                " return e.kind === 'status' && e.id === 'opsStatus'; }).map(function (e) { return e.text; }))")
                                     .arg(logBefore))
                                 .toString();
        EXPECT_EQ(said, QStringLiteral("[\"%1\",\"%2\"]").arg(deleting, deleted));
        // The page read the folder again and again meanwhile without saying it was loading.
        EXPECT_FALSE(run(QStringLiteral("statusSeen.indexOf(kvPage.t('loading')) >= 0")).toBool())
            << run(QStringLiteral("JSON.stringify(statusSeen)")).toString().toStdString();
        if (c.pace == Pace::OnePerPoll) {
            EXPECT_TRUE(run(QStringLiteral("kvPage.log.since(%1).some(function (e) { return e.kind === 'list' && e.count > 1; })")
                                .arg(logBefore))
                            .toBool());
        }

        // Nothing is picked any more: a second Delete asks for a pick and sends nothing.
        run(QStringLiteral("document.getElementById('opDelete').click(); 0"));
        EXPECT_TRUE(run(QStringLiteral("document.getElementById('ask').hidden")).toBool());
        EXPECT_EQ(statusText(), run(QStringLiteral("kvPage.opsTexts[kvPage.language].selectFirst")).toString());
        EXPECT_EQ(deleteReplies(), repliesBefore + 1);
    }
    world().cloudFileTasks().setPace(Pace::Box);
}

// A move or a copy the box carries out after the client answered: moved rows leave the
// folder once the box has done, the count follows and the destination, opened, lists them;
// copied rows show in the destination once done, whether it was shown when the copy began
// (the box names the copies "name(1).ext" there) or opened while the box still copied. With 3
// and with 1,000 items, the copies of 3 slowed so that the destination is opened half done.
TEST_F(WebPageRoad, MovedAndCopiedRowsFollowTheBox)
{
    enum class Kind { Move, Copy, CopyHere };
    const struct
    {
        const char *name;
        Kind kind;
        int files;
        int chunkDelayMs;
    } cases[] = {
        {"move 3", Kind::Move, 3, 0},
        {"move 1000", Kind::Move, 1000, 0},
        {"copy 3, the destination opened while the box copies", Kind::Copy, 3, 700},
        {"copy 1000", Kind::Copy, 1000, 0},
        {"copy 3 into the folder shown", Kind::CopyHere, 3, 0},
    };
    const auto folderOf = [](const auto &c) { return QStringLiteral("Src%1%2").arg(c.files).arg(int(c.kind)); };
    for (const auto &c : cases) {
        const QString folder = folderOf(c);
        ASSERT_TRUE(storage.mkpath(folder + QStringLiteral("/Into")));
        for (int i = 0; i < c.files; ++i)
            write(folder + QStringLiteral("/f%1.txt").arg(i, 4, 10, QLatin1Char('0')), QByteArray::number(i));
        write(folder + QStringLiteral("/keep.txt"), "kept");
    }
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString language = run(QStringLiteral("kvPage.language")).toString();
    const auto statusText = [this] { return run(QStringLiteral("document.getElementById('opsStatus').textContent")).toString(); };
    const auto opsText = [this](const char *key) {
        return run(QStringLiteral("kvPage.opsTexts[kvPage.language].%1").arg(QLatin1String(key))).toString();
    };
    const auto countText = [this] { return run(QStringLiteral("document.getElementById('itemCount').textContent")).toString(); };
    const auto ticked = [this] { return tickedCount(); };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = folderOf(c);
        const QString into = u'/' + folder + QStringLiteral("/Into");
        const QString keep = u'/' + folder + QStringLiteral("/keep.txt");
        QStringList names;
        for (int i = 0; i < c.files; ++i)
            names.append(QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0')));
        world().box().tasks().setChunkDelayMs(c.chunkDelayMs);
        act(QStringLiteral("kvPage.open('/%1').then(function () { return [0, '', {}]; })").arg(folder));
        if (shownNames().size() < c.files + 2) {
            run(QStringLiteral("window.moreDone = false; kvPage.more().then(function () { window.moreDone = true; }); 0"));
            ASSERT_TRUE(waitForPage(QStringLiteral("window.moreDone")));
        }
        ASSERT_EQ(shownNames().size(), c.files + 2);
        // Every file but one ticked, as the user ticks them.
        ASSERT_NO_FATAL_FAILURE(tickAllBut({keep, into}));
        ASSERT_EQ(ticked(), c.files);
        const int logBefore = run(QStringLiteral("kvPage.log.total")).toInt();
        const bool move = c.kind == Kind::Move;
        const QString done = opsText(move ? "movedDone" : "copiedDone");
        const QString doneScript = QStringLiteral("!kvPage.loading && document.getElementById('opsStatus').textContent === ")
            + KVJSWireFormat::scriptStringLiteral(done);

        if (c.kind == Kind::CopyHere) {
            act(QStringLiteral("kvPage.ops.copyTo(kvPage.currentPath)"));
            ASSERT_TRUE(waitForPage(doneScript + QStringLiteral(" && kvPage.total === %1").arg(2 * c.files + 2), 60000))
                << statusText().toStdString() << " " << countText().toStdString();
            QStringList expected{QStringLiteral("Into")};
            for (const QString &name : names)
                expected << name << QString(name).replace(QStringLiteral(".txt"), QStringLiteral("(1).txt"));
            expected << QStringLiteral("keep.txt");
            QStringList shown = shownNames();
            shown.sort();
            expected.sort();
            EXPECT_EQ(shown, expected);
            EXPECT_EQ(countText(), pageWords(language, "共 8 项", "8 items"));
        } else {
            run(QStringLiteral("document.getElementById('destination').value = %1; document.getElementById('%2').click(); 0")
                    .arg(KVJSWireFormat::scriptStringLiteral(into), move ? QStringLiteral("opMove") : QStringLiteral("opCopy")));
            if (move) {
                // The rows leave the folder shown once the box has moved them, and the count follows.
                ASSERT_TRUE(waitForPage(doneScript + QStringLiteral(" && kvPage.entries.length === 2"), 60000))
                    << statusText().toStdString() << " rows " << shownNames().size();
                EXPECT_EQ(shownNames(), (QStringList{QStringLiteral("Into"), QStringLiteral("keep.txt")}));
                EXPECT_EQ(run(QStringLiteral("document.querySelectorAll('#rows tr').length")).toInt(), 2);
                EXPECT_EQ(countText(), pageWords(language, "共 2 项", "2 items"));
                EXPECT_EQ(ticked(), 0);
                // The destination, opened, lists them.
                run(QStringLiteral("document.querySelector('#rows tr[data-path=\"%1\"] td.name').click(); 0").arg(into));
                ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === %1 && !kvPage.loading")
                                            .arg(KVJSWireFormat::scriptStringLiteral(into))));
            } else {
                // The destination opened as soon as the box has taken the copy on: it lists the
                // copies once the box has made them all.
                ASSERT_TRUE(waitForPage(QStringLiteral("document.getElementById('opsStatus').textContent === ")
                                        + KVJSWireFormat::scriptStringLiteral(opsText("copied"))));
                run(QStringLiteral("document.querySelector('#rows tr[data-path=\"%1\"] td.name').click(); 0").arg(into));
                ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === %1 && ").arg(KVJSWireFormat::scriptStringLiteral(into))
                                            + doneScript + QStringLiteral(" && kvPage.entries.length === %1").arg(c.files),
                                        60000))
                    << statusText().toStdString() << " rows " << shownNames().size();
                if (c.chunkDelayMs > 0) {
                    // Slowed, the destination was first listed with copies still to come.
                    EXPECT_TRUE(run(QStringLiteral("kvPage.log.since(%1).some(function (e) { return e.kind === 'list' && e.count < %2; })")
                                        .arg(logBefore)
                                        .arg(c.files))
                                    .toBool());
                }
            }
            EXPECT_EQ(shownNames(), names);
            EXPECT_EQ(countText(), c.files == 1000 ? pageWords(language, "共 1000 项", "1000 items")
                                                   : pageWords(language, "共 3 项", "3 items"));
            EXPECT_FALSE(run(QStringLiteral("document.getElementById('opsStatus').classList.contains('error')")).toBool());
        }
        EXPECT_EQ(QDir(storage.filePath(folder + QStringLiteral("/Into"))).entryList(QDir::Files),
                  c.kind == Kind::CopyHere ? QStringList() : names);
        EXPECT_EQ(QDir(storage.filePath(folder)).entryList(QDir::Files).size(),
                  move ? 1 : (c.kind == Kind::Copy ? c.files + 1 : 2 * c.files + 1));
    }
    world().box().tasks().setChunkDelayMs(0);
}

// Once an action is taken on the ticked rows, they are no longer ticked: a later Download
// fetches nothing again unasked. The words beside the buttons belong to the folder they were
// said in, and leave with it.
TEST_F(WebPageRoad, AnActionTakenClearsTheTicksAndLeavingTheFolderItsWords)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    write(QStringLiteral("copied.txt"), "copied");
    write(QStringLiteral("moved.txt"), "moved");
    act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"));
    const auto ticked = [this] { return run(QStringLiteral("document.querySelectorAll('#rows input.pick:checked').length")).toInt(); };
    const auto replies = [this](const char *operation) {
        return run(QStringLiteral("kvPage.log.filter(function (e) { return e.kind === 'reply' && e.operation === '%1'; }).length")
                       .arg(QLatin1String(operation)))
            .toInt();
    };
    const auto statusText = [this] { return run(QStringLiteral("document.getElementById('opsStatus').textContent")).toString(); };
    const struct
    {
        const char *operation;
        const char *button;
        const char *path;
        const char *said;
    } actions[] = {
        {"download", "opDownload", "/hello.txt", "added"},
        {"copy", "opCopy", "/copied.txt", "copied"},
        {"move", "opMove", "/moved.txt", "moved"},
    };
    for (const auto &a : actions) {
        SCOPED_TRACE(a.operation);
        run(QStringLiteral("document.querySelector('#rows input.pick[data-path=\"%1\"]').click(); 0").arg(QLatin1String(a.path)));
        ASSERT_EQ(ticked(), 1);
        const int before = replies(a.operation);
        const int logBefore = run(QStringLiteral("kvPage.log.total")).toInt();
        run(QStringLiteral("document.getElementById('destination').value = '/Documents';"
                           " document.getElementById('%1').click(); 0")
                .arg(QLatin1String(a.button)));
        ASSERT_TRUE(kv::test::waitUntil([&] { return replies(a.operation) == before + 1; }, 30000));
        // What the page said first once the client answered (a move then says when the box
        // has done it).
        const QString said = run(QStringLiteral("kvPage.log.since(%1).filter(function (e) { return e.kind === 'status'"
                                                " && e.id === 'opsStatus'; }).map(function (e) { return e.text; })[0]")
                                     .arg(logBefore))
                                 .toString();
        EXPECT_EQ(said, run(QStringLiteral("kvPage.opsTexts[kvPage.language].%1").arg(QLatin1String(a.said))).toString());
        if (QLatin1String(a.operation) == QLatin1String("download")) {
            // In the client's own words.
            EXPECT_EQ(said, KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
                                QStringLiteral("DL_Download_Task_Add_Success")));
        }
        EXPECT_EQ(ticked(), 0);
        if (QLatin1String(a.operation) == QLatin1String("move")) {
            ASSERT_TRUE(waitForPage(QStringLiteral("document.getElementById('opsStatus').textContent === "
                                                   "kvPage.opsTexts[kvPage.language].movedDone")));
        }
        // Pressed again, the button has nothing to act on.
        run(QStringLiteral("document.getElementById('%1').click(); 0").arg(QLatin1String(a.button)));
        kv::test::waitUntil([] { return false; }, 300); // a reply, were one sent, would be logged by now
        EXPECT_EQ(replies(a.operation), before + 1);
        EXPECT_EQ(statusText(), run(QStringLiteral("kvPage.opsTexts[kvPage.language].selectFirst")).toString());
    }
    EXPECT_TRUE(kv::test::waitUntil(
        [&] { return read(storage.filePath(QStringLiteral("Documents/moved.txt"))) == QByteArrayLiteral("moved"); }, 30000));

    // Words said in the root stay there: another folder opened by a click on its row starts
    // without them, and so does the way back.
    run(QStringLiteral("document.getElementById('opDownload').click(); 0"));
    ASSERT_FALSE(statusText().isEmpty());
    run(QStringLiteral("document.querySelector('#rows tr[data-path=\"/Photos\"] td.name').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === '/Photos' && !kvPage.loading")));
    EXPECT_EQ(statusText(), QString());
    run(QStringLiteral("document.getElementById('opDownload').click(); 0"));
    ASSERT_FALSE(statusText().isEmpty());
    run(QStringLiteral("document.querySelector('#crumbs a[data-path=\"/\"]').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.currentPath === '/' && !kvPage.loading")));
    EXPECT_EQ(statusText(), QString());
}

// A transfer row the user deletes leaves the list, a failed one with Retry as well as a
// finished one, and stays away when the list is read again; the others stay.
TEST_F(WebPageRoad, ADeletedTransferRowLeavesTheList)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    const QString downloads = KVFunctionTools::downloadPath();
    const QStringList names{QStringLiteral("row-kept.txt"), QStringLiteral("row-dropped.txt"), QStringLiteral("row-vanished.txt")};
    for (const QString &name : names) {
        QFile::remove(downloads + u'/' + name);
        write(name, name.toUtf8());
    }
    act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/row-kept.txt', '/row-dropped.txt', '/row-vanished.txt'])")).toInt(), 3);
    // Gone from the box after the page listed it: its download fails.
    ASSERT_TRUE(QFile::remove(storage.filePath(QStringLiteral("row-vanished.txt"))));
    const QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();

    const auto rowOf = [](const QString &name) {
        return QStringLiteral("Array.prototype.filter.call(document.querySelectorAll('#tasks li'), function (li) {"
                              " return li.querySelector('.name').textContent === '%1'; })[0]")
            .arg(name);
    };
    const auto shown = [&](const QString &name) { return run(QStringLiteral("!!") + rowOf(name)).toBool(); };
    const auto state = [&](const QString &name) {
        return run(QStringLiteral("(function () { var r = ") + rowOf(name) + QStringLiteral("; return r ? r.className : ''; })()"))
            .toString();
    };
    ASSERT_TRUE(kv::test::waitUntil(
        [&] {
            return state(names[0]) == QLatin1String("done") && state(names[1]) == QLatin1String("done")
                && state(names[2]) == QLatin1String("failed");
        },
        30000))
        << run(QStringLiteral("document.getElementById('tasks').textContent")).toString().toStdString();
    // The rows are the service's pushed rows, as the user saw them arrive.
    EXPECT_GT(run(QStringLiteral("Object.keys(kvPage.tasks).length")).toInt(), 0);
    EXPECT_EQ(run(QStringLiteral("Array.prototype.map.call(") + rowOf(names[2])
                  + QStringLiteral(".querySelectorAll('button'), function (b) { return b.textContent; }).join('|')"))
                  .toString(),
              run(QStringLiteral("kvPage.t('retry') + '|' + kvPage.t('remove')")).toString());

    const int listChanges = run(QStringLiteral("kvPage.listChanges")).toInt();
    for (const QString &name : {names[2], names[1]}) {
        SCOPED_TRACE(name.toStdString());
        run(rowOf(name) + QStringLiteral(".querySelector('button.removeTask').click(); 0"));
        EXPECT_TRUE(kv::test::waitUntil([&] { return !shown(name); }, 20000));
    }
    // Still away once the service said its list changed and the page read it again, and
    // after a listing of its own.
    EXPECT_TRUE(waitForPage(QStringLiteral("kvPage.listChanges > %1").arg(listChanges)));
    act(QStringLiteral("kvPage.ops.tasks(0)"));
    EXPECT_FALSE(shown(names[1]));
    EXPECT_FALSE(shown(names[2]));
    EXPECT_EQ(state(names[0]), QStringLiteral("done"));
    kv::test::saveShot(KVDeviceWindow::shareInstance()->grab().toImage(), QStringLiteral("kv-page-row-deleted"));
    for (const QString &name : names)
        QFile::remove(downloads + u'/' + name);
}

// Signed out in the page and in again with finished tasks at the transfer service (two
// downloads and an upload): the page opened anew shows them without a Refresh, and says it
// is loading until it has read them, never that there are none.
TEST_F(WebPageRoad, SignedInAgainTheTransferListShowsTheTasksThere)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    const QString downloads = KVFunctionTools::downloadPath();
    const QStringList names{QStringLiteral("again-a.txt"), QStringLiteral("again-b.txt")};
    for (const QString &name : names) {
        QFile::remove(downloads + u'/' + name);
        write(name, name.toUtf8());
    }
    act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"));
    EXPECT_EQ(run(QStringLiteral("kvPage.ops.select(['/again-a.txt', '/again-b.txt'])")).toInt(), 2);
    const int listChanges = run(QStringLiteral("kvPage.listChanges")).toInt();
    QJsonArray reply = act(QStringLiteral("kvPage.ops.download()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    dialogs->answerOk({sample});
    reply = act(QStringLiteral("kvPage.ops.upload()"));
    ASSERT_EQ(reply.at(0).toString(), QStringLiteral("0")) << QJsonDocument(reply).toJson().toStdString();
    const QString doneRows = QStringLiteral("document.querySelectorAll('#tasks li.done').length");
    ASSERT_TRUE(kv::test::waitUntil(
        [&] {
            act(QStringLiteral("kvPage.ops.tasks(0)"));
            return run(doneRows).toInt() == 3;
        },
        30000))
        << run(QStringLiteral("document.getElementById('tasks').textContent")).toString().toStdString();

    // The client tells the page that tasks came a while after each of the two adds: this
    // page hears both, so the page opened next hears of nothing that happened here.
    ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.listChanges >= %1").arg(listChanges + 2)));

    // Signed out as the user does it in the page, and in again.
    run(QStringLiteral("window.signedOutHere = true; kvPage.ops.switchAccount(); 0"));
    ASSERT_TRUE(kv::test::waitUntil(
        [] { return KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }, 20000));
    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && !window.signedOutHere && kvPage.ready")))
        << run(QStringLiteral("document.URL")).toString().toStdString();

    // Nothing asks the page to read its list: it shows the three by itself, as the service
    // lists them (rows the service may still push for them, from the stop at sign-out, are
    // no listing).
    EXPECT_TRUE(waitForPage(doneRows + QStringLiteral(" === 3 && kvPage.taskRows.length === 3"), 30000)) // a hang guard
        << run(QStringLiteral("document.getElementById('transfers').textContent")).toString().toStdString();
    EXPECT_TRUE(run(QStringLiteral("document.getElementById('transferNote').hidden")).toBool());
    QStringList shown = run(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('#tasks li .name'),"
                                           " function (n) { return n.textContent; }).join('|')"))
                            .toString()
                            .split(u'|');
    shown.sort();
    EXPECT_EQ(shown, (QStringList{names[0], names[1], QFileInfo(sample).fileName()}));
    // What the list said before: that it was loading, never that there were no tasks.
    EXPECT_EQ(run(QStringLiteral("JSON.stringify(kvPage.log.filter(function (e) { return e.kind === 'tasks note'; })"
                                 ".map(function (e) { return e.text; }))"))
                  .toString(),
              run(QStringLiteral("JSON.stringify([kvPage.t('loading'), ''])")).toString());
    for (const QString &name : names)
        QFile::remove(downloads + u'/' + name);
}

// With nothing on the desktop to open a file or a folder, a finished row's Open and Show in
// folder say so in the page, where the user clicked, in words true of what was asked: a file
// nothing opens, a folder nothing shows. Show in folder opens the folder the file or the
// downloaded folder landed in, and a folder outside the download folders answers as a missing
// one.
TEST_F(WebPageRoad, WithNothingToOpenThemAFinishedRowsOpenAndShowInFolderSaySoInThePage)
{
    QList<QUrl> offered;
    KVDesktopOpener::install(std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")),
                                                               [&offered](const QUrl &url) {
                                                                   offered.append(url);
                                                                   return false;
                                                               }));
    struct Restore
    {
        ~Restore() { KVDesktopOpener::install(nullptr); }
    } restore;
    ASSERT_NO_FATAL_FAILURE(openPageWithOps(true));
    const QString downloads = KVFunctionTools::downloadPath();
    const QString landed = downloads + QStringLiteral("/shown.txt");
    const QString landedFolder = downloads + QStringLiteral("/Shown");
    QFile::remove(landed);
    QDir(landedFolder).removeRecursively();
    write(QStringLiteral("shown.txt"), "shown");
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Shown")));
    write(QStringLiteral("Shown/inside.txt"), "inside");

    // Nothing takes the file, nor a folder (the file's or a downloaded folder): the words say
    // that nothing opens this file or folder, never that a folder were a file.
    const auto words = [](const char *key) {
        return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QLatin1String(key));
    };
    const struct
    {
        const char *name;
        QString landed;
        QList<std::tuple<const char *, QUrl, QString>> buttons;
    } rows[] = {
        {"shown.txt", landed,
         {{"openFile", QUrl::fromLocalFile(landed), words("DL_File_Folder_Open_Failed")},
          {"showInFolder", QUrl::fromLocalFile(downloads), words("DL_File_Folder_Open_Failed")}}},
        {"Shown", landedFolder,
         {{"openFile", QUrl::fromLocalFile(landedFolder), words("DL_File_Folder_Open_Failed")},
          {"showInFolder", QUrl::fromLocalFile(downloads), words("DL_File_Folder_Open_Failed")}}},
    };
    ASSERT_TRUE(words("DL_File_Folder_Open_Failed").contains(QStringLiteral("folder")));
    QString row;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        row = downloadToFinishedRow(QLatin1String(r.name), QLatin1String(r.name));
        ASSERT_FALSE(row.isEmpty());
        ASSERT_TRUE(QFileInfo::exists(r.landed));
        const auto note = [&] {
            return run(QStringLiteral("(function () { var r = ") + row
                       + QStringLiteral("; var n = r && r.querySelector('.note'); return n ? n.textContent : ''; })()"))
                .toString();
        };
        for (const auto &[button, offer, said] : r.buttons) {
            SCOPED_TRACE(button);
            offered.clear();
            run(QStringLiteral("kvPage.taskNotes = {}; kvPage.showTasks(); ") + row + QStringLiteral(".querySelector('button.")
                + QLatin1String(button) + QStringLiteral("').click(); 0"));
            ASSERT_TRUE(kv::test::waitUntil([&] { return !note().isEmpty(); }, 20000)) << "offered " << offered.size();
            EXPECT_EQ(note(), said);
            EXPECT_EQ(offered, QList<QUrl>{offer});
            // Nothing went into the closed settings dialog.
            EXPECT_TRUE(run(QStringLiteral("document.getElementById('more').hidden")).toBool());
            EXPECT_EQ(run(QStringLiteral("document.getElementById('localStatus').textContent")).toString(), QString());
        }
    }
    // The words as drawn: red, in the transfer panel, inside the row.
    QImage shot;
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return shareOfPixels(shot, QStringLiteral("#tasks li.done .note"), [](QColor c) {
                   return c.red() > 150 && c.green() < 110 && c.blue() < 110;
               }) > 0.02;
    }, 10000));
    EXPECT_TRUE(run(QStringLiteral("(function () { var n = ") + row
                    + QStringLiteral(".querySelector('.note').getBoundingClientRect(); var p = document.getElementById('tasks')"
                                     ".getBoundingClientRect(); return n.height > 0 && n.left >= p.left && n.right <= p.right + 0.5; })()"))
                    .toBool());
    kv::test::saveShot(shot, QStringLiteral("kv-page-show-in-folder"));

    // A folder outside the download folders answers as a missing one, and nothing is offered.
    offered.clear();
    const QJsonArray outside = act(QStringLiteral("kvPage.ops.showInFolder('/etc/passwd')"));
    EXPECT_EQ(outside.at(0).toString(), QStringLiteral("-1")) << QJsonDocument(outside).toJson().toStdString();
    EXPECT_EQ(outside.at(1).toString(),
              KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_File_Not_Exist")));
    EXPECT_TRUE(offered.isEmpty());
    QFile::remove(landed);
    QDir(landedFolder).removeRecursively();
}


// The settings dialog after the user changed the download folder twice: every folder it names
// is the one downloads now go into, and its tick shows what the client stored, in words true
// of a picked folder, drawn as it stands: changed by a click and shown again as stored.
TEST_F(WebPageRoad, TheSettingsDialogNamesTheFolderInUseAndItsTickAsStored)
{
    ASSERT_NO_FATAL_FAILURE(openPageWithOps());
    const QString language = run(QStringLiteral("kvPage.language")).toString();
    const QString branded = QFileInfo(KVFunctionTools::downloadPath()).fileName();
    const QString pick = QDir(scratchPath()).filePath(QStringLiteral("pick"));
    const QString pick2 = QDir(scratchPath()).filePath(QStringLiteral("pick2"));
    ASSERT_TRUE(QDir().mkpath(pick));
    ASSERT_TRUE(QDir().mkpath(pick2));
    const auto text = [this](const char *id) {
        return run(QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id))).toString();
    };
    // The folder the facts name, in the row that says it is the download folder; empty while
    // they name none.
    const QString shownFolder = QStringLiteral(
        "(function () { var dd = Array.prototype.filter.call(document.querySelectorAll('#settingsInfo dt'),"
        " function (dt) { return dt.textContent === %1; })[0];"
        " return dd ? dd.nextElementSibling.textContent : ''; })()")
        .arg(KVJSWireFormat::scriptStringLiteral(pageWords(language, "下载文件夹", "Download folder")));
    const QString tick = QStringLiteral("document.getElementById('setDefault')");

    run(QStringLiteral("document.getElementById('openSettings').click(); 0"));
    ASSERT_TRUE(waitForPage(QStringLiteral("!document.getElementById('more').hidden && !") + tick + QStringLiteral(".disabled")));
    EXPECT_EQ(run(shownFolder).toString(), KVFunctionTools::downloadPath());
    EXPECT_TRUE(run(tick + QStringLiteral(".checked")).toBool());

    for (const QString &picked : {pick, pick2}) {
        SCOPED_TRACE(picked.toStdString());
        const QString folder = picked + u'/' + branded;
        dialogs->answerOk({picked});
        run(QStringLiteral("document.getElementById('setFolder').click(); 0"));
        ASSERT_TRUE(waitForPage(shownFolder + QStringLiteral(" === ") + KVJSWireFormat::scriptStringLiteral(folder)))
            << run(shownFolder).toString().toStdString();
        EXPECT_EQ(KVFunctionTools::downloadPath(), folder);
        EXPECT_EQ(text("settingsStatus"),
                  pageWords(language, "下载目录已改为：", "Download folder is now: ") + folder);
    }
    // Nothing in the dialog names the folder left behind.
    EXPECT_FALSE(text("settingsGroup").contains(pick + u'/' + branded)) << text("settingsGroup").toStdString();
    // A picked folder still takes downloads without asking, and the tick's words say just that.
    EXPECT_FALSE(KVFunctionTools::defalutlDownloadPathIsClose());
    EXPECT_TRUE(run(tick + QStringLiteral(".checked")).toBool());
    EXPECT_EQ(text("setDefaultLabel").trimmed(),
              pageWords(language, "下载时不询问，直接存入下载目录", "Save downloads in the download folder without asking"));

    // The tick as drawn: the dialog over the page with its words (the change's among them), the
    // tick filled with the accent colour while it is ticked and white once it is not.
    const auto ticked = [](QColor c) { return c.blue() > 180 && c.red() < 120; };
    const auto dark = [](QColor c) { return c.lightness() < 110; };
    QImage shot;
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return shareOfPixels(shot, QStringLiteral("#setDefault"), ticked) > 0.3
            && shareOfPixels(shot, QStringLiteral("#settingsInfo"), dark) > 0.01
            && shareOfPixels(shot, QStringLiteral("#settingsStatus"), dark) > 0.01;
    }, 10000)) << shareOfPixels(shot, QStringLiteral("#setDefault"), ticked);
    kv::test::saveShot(shot, QStringLiteral("kv-page-settings-picked"));

    // A click stores the switch off; the tick then shows what was stored.
    run(tick + QStringLiteral(".click(); 0"));
    EXPECT_TRUE(kv::test::waitUntil([&] { return KVFunctionTools::defalutlDownloadPathIsClose(); }, 10000));
    EXPECT_TRUE(waitForPage(QStringLiteral("!") + tick + QStringLiteral(".checked && !") + tick + QStringLiteral(".disabled")));
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = KVDeviceWindow::shareInstance()->grab().toImage();
        return shareOfPixels(shot, QStringLiteral("#setDefault"), ticked) < 0.05;
    }, 10000)) << shareOfPixels(shot, QStringLiteral("#setDefault"), ticked);
    kv::test::saveShot(shot, QStringLiteral("kv-page-settings-unticked"));

    // Switched on again elsewhere: the dialog opened anew shows it so, and the same folder.
    KVFunctionTools::updateDefaultDownlaodPathOpenState(false);
    run(QStringLiteral("kvPage.showSettings(false); document.getElementById('openSettings').click(); 0"));
    EXPECT_TRUE(waitForPage(tick + QStringLiteral(".checked")));
    EXPECT_EQ(run(shownFolder).toString(), pick2 + u'/' + branded);
    run(QStringLiteral("kvPage.showSettings(false); 0"));
}

// A size reads in the page as the client writes it everywhere else (its picture viewer's
// "View original …" among others), in either language: the rows of the listing, and every
// size the transfer rows may show, across each unit's edges.
TEST_F(WebPageRoad, ASizeReadsInThePageAsTheClientWritesItInEitherLanguage)
{
    struct Languages
    {
        ~Languages() { kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages")); }
    } languages;
    const quint64 sizes[] = {0,       1,        1023,        1024,         1088,          1152,
                             1536,    10239,    10752,       126419,       1048575,       1048576,
                             11534335, 734003200, 1610612736, 549755813888ULL, 1099511627776ULL * 3};
    for (const char *language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QLatin1String(language)});
        ASSERT_NO_FATAL_FAILURE(openPageWithOps());
        ASSERT_TRUE(waitForPage(QStringLiteral("kvPage.language === '%1'").arg(QLatin1String(language).left(2))));
        for (const quint64 size : sizes) {
            SCOPED_TRACE(size);
            EXPECT_EQ(run(QStringLiteral("kvPage.formatSize(%1)").arg(size)).toString(), KVFunctionTools::formattedFileSize(size));
        }
        // Read once the row is drawn: on a busy machine the list may be drawn a moment after
        // the page says its language.
        for (const char *name : {"hello.txt", "big.bin"}) {
            SCOPED_TRACE(name);
            const QString cell = QStringLiteral("(function () { var c = document.querySelector('#rows tr[data-path=\"/%1\"] td.size');"
                                                " return c ? c.textContent : ''; })()")
                                     .arg(QLatin1String(name));
            const QString expected = KVFunctionTools::formattedFileSize(QFileInfo(storage.filePath(QLatin1String(name))).size());
            kv::test::waitUntil([&] { return !run(cell).toString().isEmpty(); }, 30000);
            EXPECT_EQ(run(cell).toString(), expected);
        }
        KVDeviceWindow::shareInstance()->close();
    }
}

} // namespace

namespace {

using kv::test::distinctColours;
using kv::test::screenOver;
using kv::test::showsColour;

QByteArray png(QColor left, QColor right)
{
    return kv::test::twoColourPng(400, 300, left, right);
}

using kv::test::WebPageRoadOnScreen;

TEST_F(WebPageRoadOnScreen, ClickingAVideoPlaysItAndClickingAPictureShowsIt)
{
    ASSERT_TRUE(storage.mkpath(QStringLiteral("Movies")));
    QFile clip(kv::test::TestMedia::shared().clip());
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    write(QStringLiteral("Movies/clip.mp4"), clip.readAll());
    write(QStringLiteral("Photos/p0.png"), png(Qt::red, Qt::blue));
    write(QStringLiteral("Photos/p1.png"), png(Qt::green, Qt::yellow));

    openNas(world().box().deviceId());
    ASSERT_TRUE(waitForPage(QStringLiteral("window.kvPage !== undefined && kvPage.ready && kvPage.ops !== undefined "
                                           "&& kvPage.entries.length > 0")));
    KVDeviceWindow *window = KVDeviceWindow::shareInstance();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QImage shot;
    EXPECT_TRUE(kv::test::waitUntil([&] {
        // The listing drawn: the bar's blue, and the rows' text where the loading note was.
        shot = screenOver(window, QStringLiteral("device-window"));
        int dark = 0;
        for (int y = 120; y < 250; y += 2)
            for (int x = 20; x < 300; x += 2)
                dark += QColor(shot.pixel(x, y)).lightness() < 128 ? 1 : 0;
        return showsColour(shot, QColor(0x1f, 0x6f, 0xeb)) && dark > 100;
    }, 10000)) << distinctColours(shot);

    act(QStringLiteral("kvPage.open('/Movies').then(function () { return [0, '', {}]; })"));
    click(QStringLiteral("/Movies/clip.mp4"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(movieHolder); }, 10000));
    auto movie = std::dynamic_pointer_cast<kv::media::XXMoviePlayerWindowController>(movieHolder.get());
    ASSERT_TRUE(movie);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(movie->window()));
    auto *player = movie->playerController();
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(kv::test::waitUntil([&] { return player->fixVideoTimes() >= 2 && player->displayAlpha() == 1.0; }, 15000));
    EXPECT_TRUE(kv::test::waitUntil([&] {
        // The clip's red, green and blue quadrants, not the controls on black.
        shot = screenOver(movie->window(), QStringLiteral("video-window"));
        return showsColour(shot, Qt::red) && showsColour(shot, Qt::green) && showsColour(shot, Qt::blue);
    }, 10000)) << distinctColours(shot);
    movie->close();

    act(QStringLiteral("kvPage.open('/Photos').then(function () { return [0, '', {}]; })"));
    click(QStringLiteral("/Photos/p1.png"));
    ASSERT_TRUE(kv::test::waitUntil([&] { return bool(photoBrowser); }, 10000));
    auto *browser = static_cast<kv::media::XXPhotoShowWindowController *>(photoBrowser.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser->window()));
    auto *viewer = browser->contentViewController();
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return viewer->currentShowPageVC() && !viewer->currentShowPageVC()->imageContentLayer().contents.isNull();
    }, 15000));
    // The clicked picture of the folder's files (a.png, p0.png, p1.png) is shown.
    EXPECT_EQ(viewer->currentShowIndex(), 2);
    // Its original is offered at the size the page's row gives the file, the file's own.
    const QString rowSize = run(QStringLiteral("document.querySelector('#rows tr[data-path=\"/Photos/p1.png\"] td.size').textContent")).toString();
    EXPECT_EQ(rowSize, KVFunctionTools::formattedFileSize(QFileInfo(storage.filePath(QStringLiteral("Photos/p1.png"))).size()));
    ASSERT_TRUE(kv::test::waitUntil([&] { return viewer->showOriginBtn()->isVisible(); }, 10000));
    EXPECT_TRUE(viewer->showOriginBtn()->title().endsWith(rowSize)) << viewer->showOriginBtn()->title().toStdString() << " against "
                                                                     << rowSize.toStdString();
    EXPECT_TRUE(kv::test::waitUntil([&] {
        shot = screenOver(browser->window(), QStringLiteral("photo-viewer"));
        return distinctColours(shot) >= 3;
    }, 5000)) << distinctColours(shot);
}

} // namespace
