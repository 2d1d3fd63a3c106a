/*
 * Gives the autopilot a list of steps that work the box page by script, then check the outcome on
 * disk, in the page and in screenshots of the windows. addSteps fills the shared g_road and the
 * box's storage first; the step bodies run later on the main thread and read what it left there. A
 * step body starts a control through act or actOk, waits through poll, and reports through the
 * Done callback it was handed. The order of the steps matters: the first one of either list stores
 * the download folder, and later ones use files, tasks or the hold that earlier ones left behind.
 */
#include "app/client/KVClientRoad.h"

#include "app/client/KVClientApplication.h"
#include "app/client/KVEmbeddedWorld.h"
#include "app/device/KVDeviceWindow.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSWireFormat.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "app/webapi/DialogProvider.h"
#include "app/webapi/KVApiTools.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoScrollView.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "media/video/XXMovieWindow.h"
#include "platform/gui/ScreenPicture.h"
#include "platform/gui/XDisplayProbe.h"
#include "platform/media/StillClip.h"
#include "sim/SimWorld.h"
#include "sim/flutter/SimFlutterAutopilot.h"
#include "sim/transfer/SimTransferModule.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <QSemaphore>

#include <atomic>
#include <memory>

namespace {

using Done = kv::sim::SimFlutterAutopilot::Done;
using Step = kv::sim::SimFlutterAutopilot::Step;
using Check = std::function<void(std::function<void(bool)>)>;

// What the road keeps between its steps (main thread only).
struct Road
{
    // Stays empty when addSteps got no world; step() takes that as the sign that a step cannot
    // run.
    QString storage;   // the box's storage folder
    QString downloads; // the download folder, once the page is up
    QString sample;    // the file the upload panel is answered with
    QString shots;     // where the screenshots go, and nothing else
    std::unique_ptr<QTemporaryDir> scratch; // the road's own files, gone when the client ends
    // Not owned. The failure steps reach the box and the transfer manager through it, so it has to
    // outlive the road.
    KVEmbeddedWorld *world = nullptr;
    // This and the next three are filled by the "downloaded" and "uploaded" steps and read by
    // transferSummary; on the failure road they stay 0.
    qint64 bytesDown = 0;
    qint64 msDown = 0;
    qint64 bytesUp = 0;
    qint64 msUp = 0;
};

// Null until addSteps points it at its static Road. Code that may run before that, such as step()
// and transferSummary, tests it first.
Road *g_road = nullptr;

// Comes to 3145745 bytes. The "moved" step compares the moved file's size with this constant, so
// the written file and the check have to share it.
constexpr int kBigFileSize = 3 * 1024 * 1024 + 17;
constexpr int kSampleSize = 70000;

// Byte i is seed + i * 7 cut to a char, so seed 'a' (97) gives 97, 104, 111 and so on, repeating
// after 256 bytes. The same size and seed give the same bytes again. The array may start
// uninitialised because the loop fills it whole.
QByteArray pattern(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7);
    return bytes;
}

// Makes the parent folder first, so "Photos/p0.png" can be written into an empty storage folder,
// and replaces a file already there. False when the file cannot be opened or takes fewer bytes
// than given.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing or unreadable file reads as empty, the same as an empty one. A comparison with a
// stored file that has content therefore stays false until the other file is there and whole.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The halves meet at x = 200: columns 0 to 199 take the left colour, 200 to 399 the right. The PNG
// is built in memory, so the caller decides where it goes.
QByteArray twoColourPng(QColor left, QColor right)
{
    QImage image(400, 300, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 200, 300, left);
    painter.fillRect(200, 0, 200, 300, right);
    // The painter has to let go of the image before the image is encoded.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A 3 s MP4 of four coloured quadrants (red, green, blue, white from the top left), made by
// libVLC from a still picture. Empty on success, else why not.
QString makeClip(const QString &folder, const QString &out)
{
    QImage frame(160, 120, QImage::Format_RGB32);
    QPainter painter(&frame);
    // The colours run clockwise, so white lies at the bottom left and blue at the bottom right.
    painter.fillRect(0, 0, 80, 60, Qt::red);
    painter.fillRect(80, 0, 80, 60, Qt::green);
    painter.fillRect(0, 60, 80, 60, Qt::white);
    painter.fillRect(80, 60, 80, 60, Qt::blue);
    painter.end();
    const QString picture = QDir(folder).filePath(QStringLiteral("frame.png"));
    if (!frame.save(picture))
        return QStringLiteral("the frame could not be written");
    const QString error = kv::makeStillClip(picture, QString(), 3.0, out);
    // The still is only an input, so it goes whether or not the clip was made. This keeps the
    // folder tidy when it is the screenshot folder, which addSteps falls back to.
    QFile::remove(picture);
    return error;
}

// The upload panel, answered with the road's sample file as the user would pick it.
class RoadDialogs : public kv::DialogProvider
{
public:
    explicit RoadDialogs(QString sample) : m_sample(std::move(sample)) {}
    void runOpenPanel(const kv::OpenPanelOptions &, QWidget *, Done done) override
    {
        const QStringList paths{m_sample};
        // The answer goes through the event loop, so runOpenPanel has returned before the caller's
        // callback runs. The paths are captured by value because the local list is gone by then.
        QTimer::singleShot(0, qApp, [done = std::move(done), paths] { done(true, paths); });
    }

private:
    QString m_sample;
};

// Asks `check` every quarter second until it says yes (then `then`), or until the time is up
// (then the step fails with `what`). A check that never answers ends the asking; the
// autopilot's own limit then ends the step.
void poll(Check check, std::function<void()> then, Done done, QString what, int timeoutMs = 60000)
{
    // Time counts from the call of poll, not from the first question.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto ask = std::make_shared<std::function<void()>>();
    // The function holds itself only weakly; a strong reference would be a cycle that keeps it and
    // its captures for good. The pending timer, or the callback given to the check, is what keeps
    // it alive, so a check that drops its callback frees the lot.
    std::weak_ptr<std::function<void()>> weak = ask;
    *ask = [check = std::move(check), then = std::move(then), done, what = std::move(what), clock, weak, timeoutMs] {
        auto self = weak.lock();
        if (!self)
            return;
        check([self, then, done, what, clock, timeoutMs](bool yes) {
            // A yes is looked at before the clock, so one that comes after the deadline still
            // counts. The clock is read only when an answer arrives: with the default limit, a no
            // at 60001 ms ends the poll.
            if (yes)
                return then();
            if (clock->elapsed() > timeoutMs)
                return done(false, what);
            // The pause starts after the answer, so a slow check stretches the interval and two
            // questions of one poll do not overlap.
            QTimer::singleShot(250, qApp, [self] { (*self)(); });
        });
    };
    // Even the first question waits for the event loop, so neither `then` nor `done` runs before
    // poll has returned to its caller.
    QTimer::singleShot(0, qApp, [ask] { (*ask)(); });
}

// The script should end in a boolean, as its value is read with toBool. The invalid value that
// evaluateInPage gives without a page reads as false, which means "not yet" to poll. A script
// dropped by a navigation may give no answer, and then the asking stops.
Check pageSays(const QString &script)
{
    return [script](std::function<void(bool)> answer) {
        KVClientApplication::evaluateInPage(script, [answer](const QVariant &value) { answer(value.toBool()); });
    };
}

// Answers inside the same call, so when the condition holds, poll runs `then` at once, with no
// event loop turn between. Several steps count on this when they use an object the condition has
// just found.
Check holds(std::function<bool()> condition)
{
    return [condition = std::move(condition)](std::function<void(bool)> answer) { answer(condition()); };
}

QString compact(const QJsonArray &reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// Runs a control of the page and hands on the reply it resolves with: [code, message, data].
void act(const QString &action, std::function<void(const QJsonArray &)> then, Done done)
{
    // The old reply is cleared in the same script that starts the action, so an earlier answer
    // cannot pass for this one. A rejected promise becomes ['error', text] and arrives as a reply;
    // an action that throws at once leaves nothing, and the wait below runs out. The page has one
    // kvRoadAct, so a second act must wait until the first has its reply.
    KVClientApplication::evaluateInPage(
        QStringLiteral("window.kvRoadAct = undefined; Promise.resolve(") + action
            + QStringLiteral(").then(function (r) { window.kvRoadAct = JSON.stringify(r); }, "
                             "function (e) { window.kvRoadAct = JSON.stringify(['error', String(e)]); }); 0"),
        [](const QVariant &) {});
    // Shared by the check that parses the reply and the continuation that hands it on.
    auto reply = std::make_shared<QJsonArray>();
    poll(
        [reply](std::function<void(bool)> answer) {
            KVClientApplication::evaluateInPage(QStringLiteral("window.kvRoadAct === undefined ? '' : window.kvRoadAct"),
                                                [reply, answer](const QVariant &value) {
                                                    const QString text = value.toString();
                                                    // Empty text means the promise has not settled. A
                                                    // control that resolves with undefined also looks
                                                    // like this, because JSON.stringify then gives
                                                    // undefined.
                                                    if (text.isEmpty())
                                                        return answer(false);
                                                    *reply = QJsonDocument::fromJson(text.toUtf8()).array();
                                                    answer(true);
                                                });
        },
        [reply, then] { then(*reply); }, done, QStringLiteral("no reply to ") + action, 30000);
}

// Runs a control and goes on only when it answered code 0.
void actOk(const QString &action, std::function<void()> then, Done done)
{
    // The code may come as text or as a number. "0" passes the first test and 0 the second, since
    // toInt gives -1 for a string; ['error', ...] passes neither. An empty or unparsable reply has
    // no element 0 and is refused too.
    act(action, [action, then, done](const QJsonArray &reply) {
        if (reply.at(0).toString() != QLatin1String("0") && reply.at(0).toInt(-1) != 0)
            return done(false, action + QStringLiteral(" answered ") + compact(reply));
        then();
    }, done);
}

// Used wherever a path or file name is joined into script text, so that it arrives there as one
// string value.
QString pathLiteral(const QString &path)
{
    return KVJSWireFormat::scriptStringLiteral(path);
}

// A screenshot of the window, saved and checked: neither blank nor one colour, and showing
// what `shows` asks for.
void shoot(QPointer<QWidget> window, const QString &name, std::function<bool(const QImage &)> shows,
           std::function<void()> then, Done done)
{
    // Holds the latest shot for the check, the saving and the failure handler alike. It stays a
    // null image while the window has not been visible. The QPointer turns null if the window is
    // deleted, which then counts as "not shown yet".
    auto last = std::make_shared<QImage>();
    poll(
        holds([window, shows, last] {
            if (!window || !window->isVisible())
                return false;
            *last = kv::screenOverWindow(window);
            return kv::distinctColours(*last) >= 3 && shows(*last);
        }),
        [last, name, then, done] {
            const QString file = QDir(g_road->shots).filePath(name + QStringLiteral(".png"));
            if (!last->save(file))
                return done(false, QStringLiteral("could not save ") + file);
            then();
        },
        [last, name, done](bool ok, const QString &detail) {
            // What was on the screen instead, kept for a look.
            last->save(QDir(g_road->shots).filePath(name + QStringLiteral("-failed.png")));
            // poll calls this handler with false, so the step still fails; the colour count is
            // added to tell a blank window from one with the wrong content.
            done(ok, detail + QStringLiteral(" (") + QString::number(kv::distinctColours(*last)) + QStringLiteral(" colours)"));
        },
        QStringLiteral("the ") + name + QStringLiteral(" never showed its picture"), 20000);
}

// Wraps a step body so that it starts only with a road and an embedded world. The bodies may then
// use g_road and its world without testing them. timeoutMs is the limit the autopilot puts on the
// whole step, while each poll inside has its own, so a body that chains long waits needs a larger
// value.
Step step(const QString &name, std::function<void(Done)> run, int timeoutMs = 90000)
{
    Step s;
    s.name = name;
    s.run = [run = std::move(run)](Done done) {
        if (!g_road || g_road->storage.isEmpty())
            return done(false, QStringLiteral("no embedded world"));
        run(std::move(done));
    };
    s.timeoutMs = timeoutMs;
    return s;
}

// A script array pasted into the page's check. addSteps creates four of these; Documents it does
// not, so the world's own storage has to bring it, and the copy and move steps use it as their
// target.
const char *const kRootNames = "['Documents','Movies','Photos','big.bin','hello.txt']";

// The order is part of the design: "moved" takes big.bin out of the root, so the download has to
// come before it, and "local file deleted" needs the copies that "downloaded" left in the download
// folder.
QList<Step> roadSteps()
{
    QList<Step> steps;
    steps.append(step(QStringLiteral("root listed"), [](Done done) {
        // The port comes first, because it shows that the transfer service is up before the page's
        // listing is judged. The listing may hold more than the wanted names.
        poll(holds([] { return !KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }),
             [done] {
                 poll(pageSays(QStringLiteral("(function () { var shown = kvPage.entries.map(function (e) { return e.name; }); "
                                              "return ")
                               + QLatin1String(kRootNames)
                               + QStringLiteral(".every(function (n) { return shown.indexOf(n) >= 0; }); })()")),
                      [done] {
                          // The later steps build their local paths from this, so it is set before
                          // the step reports success.
                          g_road->downloads = KVFunctionTools::downloadPath();
                          done(true, {});
                      },
                      done, QStringLiteral("the root folder lacks the road's files"));
             },
             done, QStringLiteral("the transfer service never held a port"));
    }));

    steps.append(step(QStringLiteral("downloaded"), [](Done done) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        // The download call takes no paths and works on this selection, so the selection has to be
        // sent first. Its answer is of no use and is dropped.
        KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/hello.txt', '/big.bin', '/Photos'])"),
                                            [](const QVariant &) {});
        actOk(QStringLiteral("kvPage.ops.download()"), [done, clock] {
            // Three selected entries stand for four files here, since /Photos is a folder with two
            // pictures in it.
            const QStringList files{QStringLiteral("hello.txt"), QStringLiteral("big.bin"), QStringLiteral("Photos/p0.png"),
                                    QStringLiteral("Photos/p1.png")};
            poll(holds([files] {
                     for (const QString &file : files)
                         if (readFile(g_road->downloads + u'/' + file) != readFile(g_road->storage + u'/' + file))
                             return false;
                     return true;
                 }),
                 [done, clock, files] {
                     // Taken at the first check that finds the four files whole, so it includes
                     // the selection, the reply and up to about a quarter second of polling.
                     g_road->msDown = clock->elapsed();
                     g_road->bytesDown = 0;
                     for (const QString &file : files)
                         g_road->bytesDown += QFileInfo(g_road->downloads + u'/' + file).size();
                     // Progress came through the page's socket handler, and the list ends with
                     // every task finished.
                     poll(pageSays(QStringLiteral("kvPage.socketEvents.length > 0")),
                          [done] {
                              auto finished = std::make_shared<bool>(false);
                              poll(
                                  [finished, done](std::function<void(bool)> answer) {
                                      // The check itself runs a control of the page. If that gets
                                      // no reply, act ends the step through `done` and this check
                                      // never answers, which also stops the outer poll.
                                      act(QStringLiteral("kvPage.ops.tasks(0)"), [answer](const QJsonArray &reply) {
                                          // The third element of the reply is JSON text rather
                                          // than an object, so it is parsed a second time.
                                          const QJsonArray rows = QJsonDocument::fromJson(reply.at(2).toString().toUtf8())
                                                                      .object()
                                                                      .value(QStringLiteral("task_list"))
                                                                      .toArray();
                                          // At least one row for each of the three selected
                                          // entries. The minimum also keeps an empty list from
                                          // passing, since the loop below would leave it true.
                                          bool all = rows.size() >= 3;
                                          // One row with another status makes the whole answer no,
                                          // and a row without a status reads as 0.
                                          for (const QJsonValue &row : rows)
                                              all = all && row.toObject().value(QStringLiteral("status")).toInt() == 3;
                                          answer(all);
                                      }, done);
                                  },
                                  [done] { done(true, {}); }, done,
                                  QStringLiteral("the task list never showed the downloads finished"));
                          },
                          done, QStringLiteral("no progress reached the page"));
                 },
                 done, QStringLiteral("the downloads never arrived whole in ") + g_road->downloads);
        }, done);
    }));

    steps.append(step(QStringLiteral("uploaded"), [](Done done) {
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        // The control opens the upload panel, which RoadDialogs answers with the sample file, so
        // no dialog waits for a user.
        actOk(QStringLiteral("kvPage.ops.upload()"), [done, clock] {
            const QString name = QFileInfo(g_road->sample).fileName();
            poll(holds([name] { return readFile(g_road->storage + u'/' + name) == readFile(g_road->sample); }),
                 [done, clock, name] {
                     g_road->msUp = clock->elapsed();
                     g_road->bytesUp = QFileInfo(g_road->sample).size();
                     // Opens the root again so that the listing is fetched anew; the file on the
                     // box's disk alone would not show that the page knows of it.
                     KVClientApplication::evaluateInPage(QStringLiteral("kvPage.open('/'); 0"), [](const QVariant &) {});
                     poll(pageSays(QStringLiteral("!kvPage.loading && kvPage.entries.some(function (e) { return e.name === ")
                                   + pathLiteral(name) + QStringLiteral("; })")),
                          [done] { done(true, {}); }, done, QStringLiteral("the upload is not in the page's listing"));
                 },
                 done, QStringLiteral("the sample file never arrived whole on the box"));
        }, done);
    }));

    steps.append(step(QStringLiteral("copied"), [](Done done) {
        KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/hello.txt'])"), [](const QVariant &) {});
        actOk(QStringLiteral("kvPage.ops.copyTo('/Documents')"), [done] {
            // The original must still be there as well, which tells a copy from a move.
            poll(holds([] {
                     return readFile(g_road->storage + QStringLiteral("/Documents/hello.txt")) == QByteArrayLiteral("hello")
                         && QFile::exists(g_road->storage + QStringLiteral("/hello.txt"));
                 }),
                 [done] { done(true, {}); }, done, QStringLiteral("the copy never showed up on the box"));
        }, done);
    }));

    steps.append(step(QStringLiteral("moved"), [](Done done) {
        KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/big.bin'])"), [](const QVariant &) {});
        actOk(QStringLiteral("kvPage.ops.moveTo('/Documents')"), [done] {
            // A missing file has size 0, so the size test holds only once the target is there in
            // full; the second test tells a move from a copy.
            poll(holds([] {
                     return QFileInfo(g_road->storage + QStringLiteral("/Documents/big.bin")).size() == kBigFileSize
                         && !QFile::exists(g_road->storage + QStringLiteral("/big.bin"));
                 }),
                 [done] { done(true, {}); }, done, QStringLiteral("the move never showed up on the box"));
        }, done);
    }));

    steps.append(step(QStringLiteral("device window shot"), [](Done done) {
        // Whatever open resolves with is replaced by a fixed array, so act has a defined reply to
        // find. The listing is drawn by then, and the shot shows the root folder.
        act(QStringLiteral("kvPage.open('/').then(function () { return [0, '', {}]; })"), [done](const QJsonArray &) {
            QPointer<QWidget> window = KVDeviceWindow::shareInstance();
            // The page's bar blue drawn with the listing.
            shoot(window, QStringLiteral("device-window"),
                  [](const QImage &shot) { return kv::showsColour(shot, QColor(0x1f, 0x6f, 0xeb)); },
                  [done] { done(true, {}); }, done);
        }, done);
    }));

    steps.append(step(QStringLiteral("video played"), [](Done done) {
        act(QStringLiteral("kvPage.open('/Movies').then(function () { return [0, '', {}]; })"), [done](const QJsonArray &) {
            // The row exists only after its folder was opened, so the click has to follow the
            // reply. The final 0 gives the script a plain value.
            KVClientApplication::evaluateInPage(
                QStringLiteral("document.querySelector('#rows tr[data-path=\"/Movies/clip.mp4\"] td.name').click(); 0"),
                [](const QVariant &) {});
            // Looked up anew on each call, because the controller may appear only some time after
            // the click. The cast gives null when there is none or it is of another type.
            auto movie = [] {
                return std::dynamic_pointer_cast<kv::media::XXMoviePlayerWindowController>(
                    KVFunctionTools::shareFunctionTools()->movieWindowController());
            };
            poll(holds([movie] {
                     auto window = movie();
                     auto *player = window ? window->playerController() : nullptr;
                     // Both values have to be reached, not just a visible window, so the shot is
                     // not taken before the clip's picture is up.
                     return player && window->window() && window->window()->isVisible() && player->fixVideoTimes() >= 2
                         && player->displayAlpha() == 1.0;
                 }),
                 [done, movie] {
                     // No null test is needed: the condition above has just found the controller
                     // and its window, and this runs in the same turn of the event loop.
                     QPointer<QWidget> window = movie()->window();
                     shoot(window, QStringLiteral("video-window"),
                           [](const QImage &shot) {
                               // Three of the clip's four colours are asked for; white is left
                               // out.
                               return kv::showsColour(shot, Qt::red) && kv::showsColour(shot, Qt::green)
                                   && kv::showsColour(shot, Qt::blue);
                           },
                           [done, movie] {
                               // The window is closed so that it does not lie over the windows of
                               // later steps. It is looked up again, as it may have gone while the
                               // shot was taken.
                               if (auto window = movie())
                                   window->close();
                               done(true, {});
                           },
                           done);
                 },
                 done, QStringLiteral("the video window never played the clip"), 30000);
        }, done);
    }));

    steps.append(step(QStringLiteral("picture shown"), [](Done done) {
        act(QStringLiteral("kvPage.open('/Photos').then(function () { return [0, '', {}]; })"), [done](const QJsonArray &) {
            KVClientApplication::evaluateInPage(
                QStringLiteral("document.querySelector('#rows tr[data-path=\"/Photos/p1.png\"] td.name').click(); 0"),
                [](const QVariant &) {});
            auto browser = [] {
                return std::dynamic_pointer_cast<kv::media::XXPhotoShowWindowController>(
                    KVFunctionTools::shareFunctionTools()->photoBrowserWindowController());
            };
            // Walks from the controller to the page's image layer and stops at the first null.
            // This only proves that some picture is set; whether it is the right one is compared
            // next.
            poll(holds([browser] {
                     auto shown = browser();
                     auto *viewer = shown ? shown->contentViewController() : nullptr;
                     return viewer && shown->window() && shown->window()->isVisible() && viewer->currentShowPageVC()
                         && !viewer->currentShowPageVC()->imageContentLayer().contents.isNull();
                 }),
                 [done, browser] {
                     // What the viewer shows is the picture the box holds: the stored one drawn
                     // onto the page's picture area, each part of it where it belongs (the
                     // box's small and median pictures of it pass as well, the original comes
                     // only on request).
                     const QImage stored = QImage::fromData(readFile(g_road->storage + QStringLiteral("/Photos/p1.png")));
                     // Outlives the single check, so the failure handler can save and measure the
                     // last grab.
                     auto seen = std::make_shared<QImage>();
                     auto area = std::make_shared<QRect>();
                     poll(holds([browser, stored, seen, area] {
                              auto shown = browser();
                              auto *viewer = shown ? shown->contentViewController() : nullptr;
                              auto *page = viewer ? viewer->currentShowPageVC() : nullptr;
                              // A stored picture that could not be read answers no, so the step
                              // ends with its own message rather than comparing with nothing.
                              if (!page || stored.isNull())
                                  return false;
                              *seen = page->view()->grab().toImage();
                              // The rectangle is in widget units and the grab in device pixels. At
                              // a ratio of 2, a 400 by 300 rectangle at (10, 20) becomes 800 by
                              // 600 at (20, 40). toAlignedRect rounds outward, so the result is
                              // cut to the grab's bounds.
                              const QRectF rect = page->shownPictureRect();
                              const double scale = seen->devicePixelRatio();
                              *area = QRectF(rect.topLeft() * scale, rect.size() * scale).toAlignedRect().intersected(seen->rect());
                              return kv::showsPicture(*seen, *area, stored);
                          }),
                          [done, browser] {
                              QPointer<QWidget> window = browser()->window();
                              shoot(window, QStringLiteral("photo-viewer"), [](const QImage &shot) { return kv::distinctColours(shot) >= 3; },
                                    [done] { done(true, {}); }, done);
                          },
                          [done, seen, area, stored](bool ok, const QString &detail) {
                              // What the viewer showed instead, kept for a look.
                              seen->save(QDir(g_road->shots).filePath(QStringLiteral("photo-viewer-picture-failed.png")));
                              // Measured on the same grab and area as the last check, so the
                              // numbers in the message belong to the saved picture.
                              const kv::PictureDifference difference = kv::pictureDifference(*seen, *area, stored);
                              done(ok, detail + QStringLiteral(" (mean difference %1, worst part %2)")
                                                    .arg(difference.mean, 0, 'f', 1)
                                                    .arg(difference.worstCell, 0, 'f', 1));
                          },
                          QStringLiteral("the photo viewer never showed the picture the box holds"), 20000);
                 },
                 done, QStringLiteral("the photo viewer never showed the picture"), 30000);
        }, done);
    }));

    steps.append(step(QStringLiteral("local file deleted"), [](Done done) {
        const QString local = g_road->downloads + QStringLiteral("/hello.txt");
        actOk(QStringLiteral("kvPage.ops.deleteLocal([") + pathLiteral(local) + QStringLiteral("])"), [done, local] {
            // big.bin from the earlier download must still be there, which shows that the deletion
            // kept to the one path it was given.
            poll(holds([local] { return !QFile::exists(local) && QFile::exists(g_road->downloads + QStringLiteral("/big.bin")); }),
                 [done] { done(true, {}); }, done, QStringLiteral("the downloaded file was not deleted"));
        }, done);
    }));
    return steps;
}


// ---- the road off the happy road: what a user sees when things go wrong

// The page fits its window and shows no raw reply: nothing wider or taller than the window,
// no JSON text anywhere.
const char *const kPageIsTidy =
    "(function () { var d = document.documentElement; var text = document.body.innerText;"
    " return d.scrollWidth <= window.innerWidth && d.scrollHeight <= window.innerHeight"
    " && text.indexOf('{\"') < 0 && text.indexOf('\":') < 0; })()";

// Counts the pixels near a colour in a part of a shot (every pixel, not a sampling grid: a
// line of text is thin).
int pixelsNear(const QImage &shot, const QRect &area, QColor colour)
{
    // The area is cut to the shot first, so no pixel outside it is read, and an area wholly
    // outside gives 0.
    int hits = 0;
    const QRect inside = area.intersected(shot.rect());
    // QRect's bottom() and right() are the last row and column inside, hence the <=. For QRect(0,
    // 48, 540, 502) the rows run from 48 to 549.
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            // Each channel has to be less than 40 away. Against a red of 198, a pixel's 237 still
            // counts and 238 does not.
            if (std::abs(pixel.red() - colour.red()) < 40 && std::abs(pixel.green() - colour.green()) < 40
                && std::abs(pixel.blue() - colour.blue()) < 40)
                ++hits;
        }
    }
    return hits;
}

// What holds the second file of a folder download while the road looks at a running task.
struct Hold
{
    // Given one permit by comeBack; the held download waits for it.
    QSemaphore release;
    // Counts the probe's calls for the Photos folder. The fields are atomic because the probe
    // blocks the thread it is called on, while the steps read and set them on the main thread.
    std::atomic<int> photoPieces{0};
    std::atomic<bool> held{false};
    // A one-time order: the next probe call for the download folder itself takes the box off the
    // network.
    std::atomic<bool> cutBox{false};
};
// Null until the "running and failed shown" step sets it. comeBack uses it without a test, so that
// step has to run first.
Hold *g_hold = nullptr;

void comeBack(kv::sim::SimWorld &world, Done done);
void fullScreenFits(Done done);

// The steps build on one another: one holds a folder download and cuts the box off, the settings
// are looked at while that state lasts, and only then does the box come back. Reordering them
// would leave comeBack without a hold to release.
QList<Step> failureSteps()
{
    QList<Step> steps;
    steps.append(step(QStringLiteral("root listed"), [](Done done) {
        poll(holds([] { return !KVNetWorkTransmitManager::shareNetWorkTransmitManager()->currentPort().isEmpty(); }),
             [done] {
                 // Any entry will do here, unlike on the other road, where the files are asked for
                 // by name.
                 poll(pageSays(QStringLiteral("kvPage.ready && !kvPage.loading && kvPage.entries.length > 0")),
                      [done] {
                          g_road->downloads = KVFunctionTools::downloadPath();
                          done(true, {});
                      },
                      done, QStringLiteral("the root folder was never listed"));
             },
             done, QStringLiteral("the transfer service never held a port"));
    }));

    steps.append(step(QStringLiteral("signed-in window shot"), [](Done done) {
        // The layout is tested before the shot, so an overflowing page fails with its own message
        // rather than as a missing picture.
        poll(pageSays(QLatin1String(kPageIsTidy)), [done] {
            QPointer<QWidget> window = KVDeviceWindow::shareInstance();
            shoot(window, QStringLiteral("device-window-signed-in"),
                  [](const QImage &shot) {
                      // The bar's blue, the listing's white, the folders' yellow.
                      return shot.size() == QSize(800, 550) && kv::showsColour(shot, QColor(0x1f, 0x6f, 0xeb))
                          && kv::showsColour(shot, Qt::white)
                          && pixelsNear(shot, QRect(0, 48, 540, 502), QColor(0xf5, 0xb8, 0x2e)) > 100;
                  },
                  [done] { done(true, {}); }, done);
        }, done, QStringLiteral("the page does not fit its window, or shows raw JSON"));
    }));

    steps.append(step(QStringLiteral("same name kept"), [](Done done) {
        // The user's file is put in place before the download starts. The box's hello.txt then has
        // to land as hello(1).txt, and the edited text has to stay as it was.
        const QString mine = g_road->downloads + QStringLiteral("/hello.txt");
        if (!writeFile(mine, "edited by the user"))
            return done(false, QStringLiteral("could not write ") + mine);
        KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/hello.txt'])"), [](const QVariant &) {});
        actOk(QStringLiteral("kvPage.ops.download()"), [done, mine] {
            poll(holds([mine] {
                     return readFile(g_road->downloads + QStringLiteral("/hello(1).txt")) == QByteArrayLiteral("hello")
                         && readFile(mine) == QByteArrayLiteral("edited by the user");
                 }),
                 [done] { done(true, {}); }, done, QStringLiteral("the download did not land beside the user's file"));
        }, done);
    }));

    // A folder download is held at its second file (running, part done) while the big file's
    // download loses the box as its first bytes arrive.
    steps.append(step(QStringLiteral("running and failed shown"), [](Done done) {
        // Static because the probe and a later step go on using it long after this body has
        // returned.
        static Hold hold;
        g_hold = &hold;
        kv::sim::SimWorld &world = g_road->world->world();
        // Both this and the folder the probe is given are cleaned, so a doubled or trailing slash
        // does not spoil the comparison.
        const QString photos = QDir::cleanPath(g_road->downloads + QStringLiteral("/Photos"));
        const QString root = QDir::cleanPath(g_road->downloads);
        // The probe serves as a hook into the running downloads: it is called with the target
        // folder, and can stop or disturb the transfer at that moment.
        world.peer().transfer().setFreeSpaceProbe([&world, photos, root](const QString &folder) -> qint64 {
            const QString where = QDir::cleanPath(folder);
            // The counter moves only for the Photos folder. The first call sees 0 and passes, the
            // second sees 1 and is held, and later ones see 2 or more and pass.
            if (where == photos && g_hold->photoPieces++ == 1) {
                g_hold->held = true;
                // Waits for comeBack's permit, but for 120 s at most, so a road that broke off
                // does not block this thread for good. The download goes on either way.
                g_hold->release.tryAcquire(1, 120000);
                g_hold->held = false;
            } else if (where == root && g_hold->cutBox.exchange(false)) {
                // exchange has read and cleared the order in one step, so a single call acts on it
                // even if several arrive at once.
                world.box().leaveLocalNetwork();
            }
            // The figure is the same in each case; only the moment of the call is made use of.
            return -1;
        });
        KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/Photos'])"), [](const QVariant &) {});
        actOk(QStringLiteral("kvPage.ops.download()"), [done] {
            poll(holds([] { return g_hold->held.load(); }), [done] {
                // Given only once the folder download is held, so the box is still reachable while
                // that download gets its first file.
                g_hold->cutBox = true;
                KVClientApplication::evaluateInPage(QStringLiteral("kvPage.ops.select(['/big.bin'])"), [](const QVariant &) {});
                actOk(QStringLiteral("kvPage.ops.download()"), [done] {
                    // Both states have to be seen together: a running task with some progress, and
                    // a failed one whose text names the unreachable box in English or Chinese.
                    poll(pageSays(QStringLiteral("(function () { var failed = document.querySelector('#tasks li.failed');"
                                                 " var running = document.querySelector('#tasks li.running');"
                                                 " return !!failed && !!running && running.querySelector('progress').value > 0"
                                                 " && /box unreachable|无法连接到设备/.test(failed.textContent); })()")),
                         [done] {
                             poll(pageSays(QLatin1String(kPageIsTidy)), [done] {
                                 QPointer<QWidget> window = KVDeviceWindow::shareInstance();
                                 shoot(window, QStringLiteral("device-window-failed"),
                                       [](const QImage &shot) {
                                           // The bar's blue, and the failure's red words in the
                                           // transfer panel on the right.
                                           return shot.size() == QSize(800, 550)
                                               && kv::showsColour(shot, QColor(0x1f, 0x6f, 0xeb))
                                               && pixelsNear(shot, QRect(540, 48, 260, 502), QColor(0xc6, 0x28, 0x28)) > 20;
                                       },
                                       [done] { done(true, {}); }, done);
                             }, done, QStringLiteral("the page does not fit its window, or shows raw JSON"));
                         },
                         done, QStringLiteral("the page never showed a running task and one whose box went away"));
                }, done);
            }, done, QStringLiteral("the folder download never reached its second file"));
        }, done);
    }));

    steps.append(step(QStringLiteral("settings shown"), [](Done done) {
        KVClientApplication::evaluateInPage(QStringLiteral("document.getElementById('openSettings').click(); 0"),
                                            [](const QVariant &) {});
        poll(pageSays(QStringLiteral("!document.getElementById('more').hidden && "
                                     "document.querySelectorAll('#settingsInfo dd').length >= 3 && ")
                      + QLatin1String(kPageIsTidy)),
             [done] {
                 QPointer<QWidget> window = KVDeviceWindow::shareInstance();
                 // The middle area is 200 by 150, or 30000 pixels, and more than 2000 of them have
                 // to be near white, which leaves room for the dialog's text.
                 shoot(window, QStringLiteral("device-window-settings"),
                       [](const QImage &shot) {
                           // The page dimmed behind the dialog, the dialog's white inside.
                           return shot.size() == QSize(800, 550) && kv::showsColour(shot, QColor(149, 153, 158))
                               && pixelsNear(shot, QRect(300, 200, 200, 150), Qt::white) > 2000;
                       },
                       [done] {
                           // The dialog is closed before the step reports, so the next ones find
                           // the page uncovered.
                           KVClientApplication::evaluateInPage(QStringLiteral("kvPage.showSettings(false); 0"),
                                                               [](const QVariant &) {});
                           done(true, {});
                       },
                       done);
             },
             done, QStringLiteral("the settings dialog never showed the settings"));
    }));

    // The box comes back: the watch finds the route again, and its init takes both tasks up
    // from the byte reached.
    steps.append(step(QStringLiteral("resumed when the box came back"), [](Done done) {
        // This step's limit is raised to 150000 ms because its first two waits alone may take
        // 60000 and 90000.
        kv::sim::SimWorld &world = g_road->world->world();
        // First the watch finds the box gone from the local network and leaves that road.
        const QString lan = kv::sim::SimWorld::kBoxAddress.toString();
        // No route at all passes as well as one to another address. Waiting for this before the
        // box returns makes sure that the loss was noticed and the route has to be found anew.
        poll(holds([&world, lan] {
                 const auto route = world.peer().transfer().serviceRoute();
                 return !route || route->ip != lan;
             }),
             [done, &world] { comeBack(world, done); }, done,
             QStringLiteral("the transfer manager never noticed the box gone"), 60000);
    }, 150000));
    steps.append(step(QStringLiteral("full screen fits"), [](Done done) { fullScreenFits(std::move(done)); }));
    return steps;
}

void fullScreenFits(Done done)
{
    // The same page on the whole screen: still nothing beyond the window, and the window
    // back to its size after.
    QPointer<QWidget> window = KVDeviceWindow::shareInstance();
    // Kept so that the window can be put back to the size it had, whatever the screen's.
    const QRect before = window->geometry();
    window->showMaximized();
    // Without a window manager (a bare virtual display) nobody carries the maximised state
    // out: the window takes the screen's area itself.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !kv::xWindowManagerRuns())
        if (const QScreen *screen = window->screen())
            window->setGeometry(screen->availableGeometry());
    // The normal window is 800 wide, so a page width above 1000 shows that the new size has
    // reached the page; the tidiness test alone could still be passing on the old one.
    poll(pageSays(QStringLiteral("window.innerWidth > 1000 && ") + QLatin1String(kPageIsTidy)),
         [done, window, before] {
             if (window) {
                 // The maximised state is left first, then the exact geometry is set.
                 window->showNormal();
                 window->setGeometry(before);
             }
             done(true, {});
         },
         done, QStringLiteral("the page does not fit the whole screen"), 20000);
}

void comeBack(kv::sim::SimWorld &world, Done done)
{
    {
        // The box has to be reachable before the held download is let go, so that it goes on
        // against a box that answers.
        if (!world.box().rejoinLocalNetwork())
            return done(false, QStringLiteral("the box's private port could not listen again"));
        // One permit for the one waiting probe call.
        g_hold->release.release();
        // hello.txt is left out: the local one holds the user's text by now and is meant to differ
        // from the box's.
        const QStringList files{QStringLiteral("big.bin"), QStringLiteral("Photos/p0.png"), QStringLiteral("Photos/p1.png")};
        poll(holds([files] {
                 for (const QString &file : files)
                     if (readFile(g_road->downloads + u'/' + file) != readFile(g_road->storage + u'/' + file))
                         return false;
                 // Whole, and no part file left beside them.
                 for (const QString &folder : QStringList{g_road->downloads, g_road->downloads + QStringLiteral("/Photos")})
                     if (!QDir(folder).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty())
                         return false;
                 return true;
             }),
             [done, &world] {
                 // The hook has done its work; taking it off leaves later downloads undisturbed.
                 world.peer().transfer().setFreeSpaceProbe(nullptr);
                 // At least three done tasks are expected: hello.txt, the Photos folder and
                 // big.bin, each started by an earlier step.
                 poll(pageSays(QStringLiteral("document.querySelectorAll('#tasks li.failed, #tasks li.running').length === 0"
                                              " && document.querySelectorAll('#tasks li.done').length >= 3")),
                      [done] { done(true, {}); }, done, QStringLiteral("the page never showed every task done"));
             },
             done, QStringLiteral("the downloads never arrived whole once the box was back"), 90000);
    }
}

} // namespace

// Call it before the autopilot starts. Without a world the steps are still added, and each then
// fails at once with "no embedded world". Returns the folder the screenshots go to.
QString KVClientRoad::addSteps(kv::sim::SimFlutterAutopilot &autopilot, KVEmbeddedWorld *world, Kind kind)
{
    // Static because the steps run long after this function has returned and reach it through
    // g_road.
    static Road road;
    g_road = &road;
    road.world = world;
    road.shots = qEnvironmentVariable("KV_DEMO_SHOTS");
    if (road.shots.isEmpty()) {
        QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("kvclient-demo-XXXXXX")));
        // Without this the folder would be deleted at the end of this block, before the first shot
        // is saved.
        folder.setAutoRemove(false);
        road.shots = folder.path();
    }
    QDir().mkpath(road.shots);
    if (world) {
        // The road's files on the box; its own (the clip's frame, the sample to upload) in a
        // folder of its own, so the screenshot folder holds only what the demo shows.
        road.scratch = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("kvclient-road-XXXXXX")));
        // The road still runs when no temporary folder could be made; its working files then go
        // beside the screenshots.
        const QString scratch = road.scratch->isValid() ? road.scratch->path() : road.shots;
        road.storage = world->world().box().storageRoot();
        const QString storage = road.storage + u'/';
        writeFile(storage + QStringLiteral("hello.txt"), "hello");
        writeFile(storage + QStringLiteral("big.bin"), KVClientRoad::bigFileBytes());
        writeFile(storage + QStringLiteral("Photos/p0.png"), twoColourPng(Qt::red, Qt::blue));
        writeFile(storage + QStringLiteral("Photos/p1.png"), twoColourPng(Qt::green, Qt::yellow));
        // makeClip writes into the folder but does not make it.
        QDir(storage).mkpath(QStringLiteral("Movies"));
        const QString clipError = makeClip(scratch, storage + QStringLiteral("Movies/clip.mp4"));
        // A missing clip is only logged, so the other steps still run and the trouble shows at the
        // video step.
        if (!clipError.isEmpty())
            qWarning("kvclient: no clip for the road: %s", qPrintable(clipError));
        road.sample = QDir(scratch).filePath(QStringLiteral("sample-upload.txt"));
        writeFile(road.sample, pattern(kSampleSize, 's'));
        // The present services are taken, one is changed, and the set is put back, so the others
        // stay as they were.
        KVApiTools::PageServices services = KVApiTools::shareApiTool()->pageServices();
        services.dialogs = std::make_shared<RoadDialogs>(road.sample);
        KVApiTools::shareApiTool()->setPageServices(services);
    }
    // The temporary list lives until the loop ends, and its steps are moved out of it rather than
    // copied.
    for (Step &s : kind == Kind::Failures ? failureSteps() : roadSteps())
        autopilot.addStep(std::move(s));
    return road.shots;
}

// The match is exact and case-sensitive: "failures" is known, while "Failures" or "true" gives
// Unknown, which lets the caller tell a mistyped value from an unset one.
KVClientRoad::Asked KVClientRoad::asked(const QString &value)
{
    if (value.isEmpty() || value == QLatin1String("0"))
        return Asked::None;
    if (value == QLatin1String("1"))
        return Asked::Happy;
    if (value == QLatin1String("failures"))
        return Asked::Failures;
    return Asked::Unknown;
}

// Empty until the "downloaded" step has measured something, and so for the whole failure road. The
// text starts with "; " so that it can follow another sentence. 1234 ms is written as "1.2 s", and
// before the upload that half reads 0 bytes in 0.0 s.
QString KVClientRoad::transferSummary()
{
    if (!g_road || g_road->bytesDown == 0)
        return {};
    const auto seconds = [](qint64 ms) -> QString { return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s"); };
    return QStringLiteral("; %1 bytes down in %2, %3 bytes up in %4")
        .arg(g_road->bytesDown)
        .arg(seconds(g_road->msDown))
        .arg(g_road->bytesUp)
        .arg(seconds(g_road->msUp));
}

// Built anew on each call with the same content, so a caller can compare a file with it without
// keeping a copy.
QByteArray KVClientRoad::bigFileBytes()
{
    return pattern(kBigFileSize, 'a');
}
