// The simulated engine's transfer machinery on its own: it reads local files only through
// the registered callbacks and believes them no further than they agree with each other,
// walks uploaded folders file by file, keeps box paths inside the box's folder and local
// writes inside the task's folder, and its transfer service answers only its own
// protocol, addressed to itself, in JSON.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/transfer/SimTransferFailures.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/SettledFile.h"
#include "tests/support/QtMessageCapture.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

using kv::sim::SimTransferFailures;
using kv::sim::SimTransferModule;
using kv::sim::SimTransferParts;

// How long a call to the service waits out a silence before it counts as unanswered: the
// service answers an add once its journal holds it, which a busy machine (or the address
// checker) can hold up for seconds.
constexpr int kAnswerWaitMs = 60000;

// Local files served to the engine through the C callbacks, from the disk, with knobs that
// make the client misbehave.
struct FakeStreams
{
    // Guards the fields below, because the engine enters the callbacks from its own threads while
    // the test thread sets knobs and reads counters. It is not recursive: a callback that runs a
    // test's hook copies the hook out and drops the lock first, since a hook may wait for an
    // answer from the service while another callback needs this mutex.
    QMutex mutex;
    qint64 failAfter = -1;    // a read past this many bytes of a stream answers -1
    bool refuseOpen = false;
    qint64 sizeLie = 0;       // added to the size the child information gives
    QString nameLie;          // a name the child information gives instead
    std::function<void(const QString &path)> onChildInfo; // runs as the engine asks
    std::function<void(const QString &path)> onNotify;    // runs as a file is said landed
    // The file's bytes are taken whole when it is opened, so a change on the disk afterwards does
    // not alter what the reads hand over. The position moves with each successful read and decides
    // where the limits "failAfter" and "holdAt" bite.
    struct Stream
    {
        QByteArray content;
        qint64 position = 0;
    };
    // Keyed by the text fakeOpen returned. An entry lives from the open to the matching close, so
    // the size of this hash is the number of streams open at that moment, which is what "mostOpen"
    // records.
    QHash<QByteArray, Stream> streams;
    int opens = 0;
    int closes = 0;
    int mostOpen = 0;         // the most streams open at once
    QStringList childInfoAsked;
    QList<QByteArray> notified;
    // The key given out last. The hash entry made from it shares its buffer, so the pointer
    // fakeOpen returns stays valid when a later open assigns a new key here, until fakeClose drops
    // the entry.
    QByteArray lastKey;
    // The application's open permission: every path asked, and the folder it refuses (and
    // everything under it); empty grants all.
    QStringList permissionAsked;
    QString refusedFolder;
    QString keptFolder;          // the client's own: it describes and opens nothing in it
    int readDelayMs = 0;         // each read waits this long, so a transfer stays running
    qint64 holdAt = -1;          // a read of a stream at or past this position waits until it is -1
    bool grantOpen = true;       // what the open permission answers
    QStringList permissions;     // "open:", "pause:" and "close:" with the path, in order
};

// The C callbacks carry no context argument, so their state has to be reachable from a plain
// function. One object serves the whole process, which is why the fixture resets its knobs and
// counters before each test.
FakeStreams &fake()
{
    static FakeStreams streams;
    return streams;
}

// Stands for the client's "open": null means refused, for the knob, for a path inside the kept
// folder, or for a file that cannot be read. Just the successful opens are counted, so a test can
// tell a refusal from an open that failed later on.
const char *fakeOpen(const char *path)
{
    QMutexLocker locker(&fake().mutex);
    QFile file(QString::fromUtf8(path));
    // The slash is added before the comparison so that the kept folder covers what lies inside it
    // and not a neighbour whose name merely begins alike: with ".../own.store" kept,
    // ".../own.store/0a1b" is refused and ".../own.store2" is not.
    const QString kept = fake().keptFolder;
    if (fake().refuseOpen || (!kept.isEmpty() && file.fileName().startsWith(kept + u'/'))
        || !file.open(QIODevice::ReadOnly))
        return nullptr;
    ++fake().opens;
    // The running count makes two opens of the same path two streams with their own positions: the
    // first open of "/a" in a test gives "/a&flag=1", the next "/a&flag=2". Without it the second
    // insert would replace the first and send its reader back to byte 0.
    fake().lastKey = QByteArray(path) + "&flag=" + QByteArray::number(fake().opens);
    fake().streams.insert(fake().lastKey, {file.readAll(), 0});
    // Taken after the insert, so the stream just opened counts as well. The tests of how many
    // transfers run at once compare this peak with the limit.
    fake().mostOpen = std::max(fake().mostOpen, int(fake().streams.size()));
    return fake().lastKey.constData();
}

// Serves a read in three steps: an optional delay, an optional wait at "holdAt", then the copy.
// The first two take the lock briefly and sleep without it, so other streams, the permission
// callbacks and the test thread are not blocked while one read is slow or held.
int64_t fakeRead(const char *key, char *buffer, uint64_t length)
{
    int delay = 0;
    {
        QMutexLocker locker(&fake().mutex);
        delay = fake().readDelayMs;
    }
    if (delay > 0)
        QThread::msleep(static_cast<unsigned long>(delay));
    // Polls every 5 ms until the read may go on: the hold is lifted, the stream is gone, or its
    // position is still below the hold. The position is that of the read's start, so with a hold
    // at 1 MiB a read of 1 MiB from byte 0 passes and the one that follows it waits.
    for (;;) {
        {
            QMutexLocker locker(&fake().mutex);
            const auto it = fake().streams.constFind(QByteArray(key));
            if (fake().holdAt < 0 || it == fake().streams.constEnd() || it->position < fake().holdAt)
                break;
        }
        QThread::msleep(5);
    }
    QMutexLocker locker(&fake().mutex);
    // Looked up again, because the lock was given up after the wait and the stream may have been
    // closed in between. A key that is not open answers -1, as a failed read does.
    const auto it = fake().streams.find(QByteArray(key));
    if (it == fake().streams.end())
        return -1;
    // At the end of the content nothing is available, so the count is 0 and 0 is returned: that is
    // the end of the stream, as distinct from -1 for a failure.
    const qint64 available = it->content.size() - it->position;
    const qint64 count = std::min<qint64>(available, static_cast<qint64>(length));
    // A read that would cross the limit fails as a whole and hands over nothing. With a limit of
    // 1048581 and reads of 1048576 bytes the first succeeds and the second fails, though 5 more
    // bytes were within the limit. A limit of 0 fails the first read that has a byte to give, and
    // a read at the end still answers 0 if the limit was not passed.
    if (fake().failAfter >= 0 && it->position + count > fake().failAfter)
        return -1;
    std::memcpy(buffer, it->content.constData() + it->position, static_cast<size_t>(count));
    it->position += count;
    return count;
}

// Counts every call, also one for a key that is not open, so a stream closed twice shows as more
// closes than opens.
void fakeClose(const char *key)
{
    QMutexLocker locker(&fake().mutex);
    fake().streams.remove(QByteArray(key));
    ++fake().closes;
}

// The common body of the two child information callbacks, which differ in the engine function that
// packs the answer. 0 means the client describes no such item. The hook runs first and without the
// lock, so what it does to the disk, such as removing a file, is already seen by the lookup that
// follows it.
uint64_t childInfoOf(const char *path, uint64_t (*transform)(const char *, int64_t, uint64_t))
{
    std::function<void(const QString &)> hook;
    {
        QMutexLocker locker(&fake().mutex);
        fake().childInfoAsked.append(QString::fromUtf8(path));
        // A copy, so that the hook can run after the lock is dropped. A hook here posts to the
        // service and waits for its answer, and with the mutex held the other callbacks would
        // stand still meanwhile.
        hook = fake().onChildInfo;
    }
    if (hook)
        hook(QString::fromUtf8(path));
    const QFileInfo info(QString::fromUtf8(path));
    QMutexLocker locker(&fake().mutex);
    // The kept folder is refused by its own path as well as by what lies below it. The walk of an
    // upload therefore learns nothing of the folder when it asks about it, and has no reason to
    // ask about its contents.
    const QString kept = fake().keptFolder;
    if ((!info.isFile() && !info.isDir())
        || (!kept.isEmpty() && (info.filePath() == kept || info.filePath().startsWith(kept + u'/'))))
        return 0;
    // The name and the size can each be made untrue on their own: "nameLie" replaces the name when
    // it is not empty, and "sizeLie" is added to the real size, so -1 describes a file one byte
    // shorter than its stream is.
    const QByteArray name = (fake().nameLie.isEmpty() ? info.fileName() : fake().nameLie).toUtf8();
    if (info.isDir())
        return transform(name.constData(), 0, 0);
    return transform(name.constData(), 0, static_cast<uint64_t>(info.size() + fake().sizeLie));
}

// The engine has two registrations for this question, one per transfer interface, each with its
// own function for packing the answer. Both end in childInfoOf, so the knobs and the list of paths
// asked hold whichever one the engine uses.
uint64_t fakeChildInfo(const char *path)
{
    return childInfoOf(path, ppc_pro_task_child_info_transform);
}

uint64_t fakeTaskChildInfo(const char *path)
{
    return childInfoOf(path, ppc_task_child_info_transform);
}

// Appends the question to the one ordered list of permission calls, then passes the answer
// through. Opens, pauses and closes share the list, so a test can check their order and not just
// their number.
bool permission(const char *kind, const char *path, bool answer)
{
    QMutexLocker locker(&fake().mutex);
    fake().permissions.append(QLatin1String(kind) + QString::fromUtf8(path));
    return answer;
}

// Refuses when all opens are refused or when the path is the refused folder or lies under it. The
// lock is confined to the inner block because permission() takes the same mutex, and locking it
// twice on one thread would hang.
bool fakeOpenPermission(const char *path)
{
    bool granted = true;
    {
        QMutexLocker locker(&fake().mutex);
        const QString asked = QString::fromUtf8(path);
        fake().permissionAsked.append(asked);
        const QString refused = fake().refusedFolder;
        // With "/t/private" refused, "/t/private" and "/t/private/sub" are refused while
        // "/t/private2" is granted, since the prefix compared ends in a slash. An empty refused
        // folder leaves the decision to "grantOpen".
        granted = fake().grantOpen && (refused.isEmpty() || !(asked == refused || asked.startsWith(refused + u'/')));
    }
    return permission("open:", path, granted);
}

// Giving a path back, paused or closed, is answered yes by both of these callbacks. The tests look
// at whether and when they are called, through the recorded list.
bool fakePausePermission(const char *path)
{
    return permission("pause:", path, true);
}

bool fakeClosePermission(const char *path)
{
    return permission("close:", path, true);
}

// Records the direction with the path, so an upload's notice cannot pass for a download's, and
// then runs the hook without the lock. The hook runs inside the engine's call, which lets a test
// change the disk between one file's landing and the next file.
void fakeNotify(bool upload, const char *path)
{
    std::function<void(const QString &)> onNotify;
    {
        QMutexLocker locker(&fake().mutex);
        fake().notified.append((upload ? "up:" : "down:") + QByteArray(path));
        onNotify = fake().onNotify;
    }
    if (onNotify)
        onNotify(QString::fromUtf8(path));
}

// Compact form, with no blank between a name and its value. The test of damaged journals relies on
// it when it looks for the text "total":131072 in an entry written here.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The part file a download of `name` into `folder` is written to: a hidden name of the
// service's own choice; empty when there is none (or more than one).
QString partIn(const QString &folder, const QString &name)
{
    // For "big.bin" the pattern is ".big.bin.*.kvpart", so a user's visible "big.bin.kvpart" does
    // not match. Hidden is needed because the name begins with a dot, and System because a link
    // that leads nowhere is not listed without it. More than one match gives no answer rather than
    // a guess.
    const QStringList found =
        QDir(folder).entryList({u'.' + name + QStringLiteral(".*.kvpart")}, QDir::Files | QDir::Hidden | QDir::System);
    return found.size() == 1 ? folder + u'/' + found.first() : QString();
}

// Each test gets its own temporary folder with "box" and "home" in it, a service on a free port,
// and a private port through which that service reaches the box. The members are destroyed in
// reverse order: the module goes first, then the private port, and the temporary folder last,
// after whatever still worked in it.
class SimTransferModuleTest : public ::testing::Test
{
protected:
    // The order matters. The knobs are reset before the callbacks are registered, the box folder
    // and the private port are ready before the service starts, and "init" comes last because it
    // names the private port's number. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        {
            // The state of the callbacks is shared by the process, so a knob left set by one test,
            // above all by one that stopped at a failed assertion, would otherwise spoil the next.
            QMutexLocker locker(&fake().mutex);
            fake().failAfter = -1;
            fake().refuseOpen = false;
            fake().sizeLie = 0;
            fake().nameLie.clear();
            fake().onChildInfo = nullptr;
            fake().onNotify = nullptr;
            fake().streams.clear();
            fake().opens = fake().closes = 0;
            fake().mostOpen = 0;
            fake().childInfoAsked.clear();
            fake().notified.clear();
            fake().permissionAsked.clear();
            fake().refusedFolder.clear();
            fake().keptFolder.clear();
            fake().readDelayMs = 0;
            fake().holdAt = -1;
            fake().grantOpen = true;
            fake().permissions.clear();
        }
        ppc_set_permission_callback(fakeOpenPermission, fakePausePermission, fakeClosePermission);
        // The engine keeps a stream registration of its own and a separate set for tasks. Both get
        // the same open, read and close, so the counters add up whichever path a transfer takes.
        ppc_transfer_set_stream_callback(fakeOpen, fakeRead, fakeClose, fakeChildInfo);
        ppc_transfer_set_notify_callback(fakeNotify);
        ppc_task_set_open_stream_callback(fakeOpen);
        ppc_task_set_read_stream_callback(fakeRead);
        ppc_task_set_close_stream_callback(fakeClose);
        ppc_task_set_read_child_info_callback(fakeTaskChildInfo);
        ppc_task_set_notify_callback(fakeNotify);
        module.setBoxFolder(folder.filePath(QStringLiteral("box")));
        // The service reaches the box only over the road init names: the box's private port.
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
        QDir().mkpath(local(QStringLiteral("home")));
        // A port of 0 means none was found. It is checked before use so that a machine without a
        // free port fails here and not in each request that follows.
        port = kv::test::freePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_EQ(module.initHttpServer(port, QStringLiteral("/db")), 0);
        ASSERT_EQ(post("init", initBody(privatePort.port())).status, 200);
    }

    // The body that names the road to the box. The default "kid" is the same text the private
    // port's storage gives as its token, so the two sides agree. Tests that stop and restart the
    // port pass the number kept from before, since the stopped port has none to give.
    static QJsonObject initBody(quint16 boxPort, const QString &kid = QStringLiteral("box-token"))
    {
        return {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), boxPort}, {QStringLiteral("kid"), kid}, {QStringLiteral("strategy"), 2}};
    }

    QString local(const QString &relative) const { return folder.filePath(relative); }

    // Written, and waited for until a transfer of it may be taken up later (SettledFile.h).
    static void write(const QString &path, const QByteArray &content)
    {
        // Makes the parent folders, so a test may name a deep path without preparing it. This also
        // creates the box's folder on the first write into it.
        QDir().mkpath(QFileInfo(path).path());
        {
            // The block closes the file, and with that puts its bytes and its time on the disk,
            // before waitSettled looks at it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        ASSERT_TRUE(kv::test::waitSettled(path));
    }

    // A missing or unreadable file gives the same empty array as an empty one. Where the
    // difference matters, a test checks for the file's existence as well.
    QByteArray read(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The Host header the service accepts for itself: the loopback address with the port it
    // listens on. Other values are tried in the test of the protocol.
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port); }

    // Sends one operation, its name in the query and its arguments as a JSON body. The long wait
    // applies to every call made through here, so a slow answer on a loaded machine is not taken
    // for silence.
    kv::test::RawHttpAnswer post(const QByteArray &opt, const QJsonObject &body, const QList<QByteArray> &headers = {})
    {
        return kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=" + opt, host(), json(body), headers, kAnswerWaitMs);
    }

    // Adds one task through the transfer service and waits for its end; its last dictionary.
    QVariantMap transfer(int type, const QString &src, const QString &des, bool isDir = false)
    {
        // Adds exactly one source, so the first id in the answer is the task's. A refused add is
        // reported at once by the checks below, and the wait then runs on id 0 and ends in an
        // empty dictionary, in which a status reads as 0 and so does not pass for a finished or
        // failed task.
        const auto answer = post("add", {{QStringLiteral("task_type"), type},
                                         {QStringLiteral("des_path"), des},
                                         {QStringLiteral("task_list"),
                                          QJsonArray{QJsonObject{{QStringLiteral("path"), src},
                                                                 {QStringLiteral("is_dir"), isDir ? 1 : 0}}}}});
        EXPECT_EQ(answer.status, 200) << answer.body.constData();
        const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
        // The default of -1 matters here and in the similar checks: an answer without
        // "error_code", or one that is no JSON, would otherwise read as 0, which is success.
        EXPECT_EQ(reply.value(QStringLiteral("error_code")).toInt(-1), 0) << answer.body.constData();
        const int taskId = reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray()
                               .at(0).toInt();
        return module.waitForTask(taskId).value_or(QVariantMap());
    }

    // Adds one task as the engine's own, run in the process, starts it and waits for its end; its
    // last dictionary, or none when it was not listed.
    QVariantMap transferInProcess(const QVariantMap &task)
    {
        // Uses the module's own interface without any HTTP: add, list, start, wait. A task added
        // this way does not run until it is started, unlike one added through the service.
        EXPECT_EQ(module.addTasks({task}), 0);
        const QVariantList listed = module.taskList(0, 0, {}, {}).value.toList();
        if (listed.isEmpty())
            return QVariantMap();
        // addTasks answers a code and no id, so the id is taken from the last row of the list,
        // which is the task just added as long as nobody else adds one at the same time.
        const int id = listed.last().toMap().value(QStringLiteral("taskId")).toInt();
        EXPECT_EQ(module.startTask({{QStringLiteral("taskId"), id}}, {}), 0);
        return module.waitForTask(id, kAnswerWaitMs).value_or(QVariantMap());
    }

    // Adds one download through the transfer service; its task id.
    int addDownload(const QString &src, const QString &des)
    {
        // Returns as soon as the add is answered, while the download may still be running, so
        // callers can watch or disturb it. A refused add gives -1, which is no task's id.
        const auto answer = post("add", {{QStringLiteral("task_type"), 0},
                                         {QStringLiteral("des_path"), des},
                                         {QStringLiteral("task_list"),
                                          QJsonArray{QJsonObject{{QStringLiteral("path"), src}, {QStringLiteral("is_dir"), 0}}}}});
        return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
            .value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
    }

    // Adds a folder's download through the transfer service, stopped as its first bytes come:
    // by then it has made its own folder (a folder made before it was added would be the
    // user's, beside which it lands), where `harm` readies what its next run meets. Then
    // started again and waited for; its last dictionary. `harm` false: this machine cannot
    // ready it, and the task is deleted (`ready` says so).
    QVariantMap folderDownloadHarmedInItsFolder(const QString &src, const QString &des, const std::function<bool()> &harm,
                                                bool *ready = nullptr)
    {
        // Shared by pointer because the probe is copied into the module and called on a worker's
        // thread: its copy keeps both values alive whatever this function has come to.
        auto id = std::make_shared<std::atomic<int>>(0);
        auto once = std::make_shared<std::atomic<bool>>(false);
        module.setFreeSpaceProbe([this, id, once](const QString &) {
            // Just the first probe stops the task; later ones pass straight through. The run can
            // get here before the add's answer has been read below, so the id is waited for, since
            // a stop needs it. The answer of -1 means the free space is not known, which lets the
            // download go on.
            if (!once->exchange(true)) {
                EXPECT_TRUE(kv::test::waitUntil([&] { return id->load() > 0; }));
                post("stop", {{QStringLiteral("task_list"), QJsonArray{id->load()}}});
            }
            return qint64(-1);
        });
        const auto answer = post("add", {{QStringLiteral("task_type"), 0},
                                         {QStringLiteral("des_path"), des},
                                         {QStringLiteral("task_list"),
                                          QJsonArray{QJsonObject{{QStringLiteral("path"), src}, {QStringLiteral("is_dir"), 1}}}}});
        const int taskId = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
                               .value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
        EXPECT_GT(taskId, 0) << answer.body.constData();
        // Releases the probe above, which waits for an id greater than 0. If the add was refused
        // the id is -1 and the probe gives up after its own wait.
        id->store(taskId);
        // Status 2 is paused. The task has to be at rest before the folder is changed, otherwise
        // the first run could still be writing into what "harm" replaces.
        const bool stopped = kv::test::waitUntil([&] { return rowOf(taskId).value(QStringLiteral("status")).toInt() == 2; });
        // The probe is taken out before the second run, so that run checks the disk's real room
        // again. The case of a full disk depends on it.
        module.setFreeSpaceProbe({});
        EXPECT_TRUE(stopped);
        if (!stopped)
            return {};
        const bool harmed = harm();
        if (ready)
            *ready = harmed;
        if (!harmed) {
            post("del", {{QStringLiteral("task_list"), QJsonArray{taskId}}});
            return {};
        }
        // "start" is sent again at each poll until the row has left status 2, so one request that
        // leaves the task paused does not end the wait. The wait ends at any other status,
        // running, finished or failed, and waitForTask then takes the last dictionary.
        EXPECT_TRUE(kv::test::waitUntil([&] {
            post("start", {{QStringLiteral("task_list"), QJsonArray{taskId}}});
            return rowOf(taskId).value(QStringLiteral("status")).toInt() != 2;
        }));
        return module.waitForTask(taskId).value_or(QVariantMap());
    }

    // The service's row of a task, as get_list answers it; empty when it lists none.
    QJsonObject rowOf(int taskId)
    {
        // Task status 0 asks for rows in whatever state they are; the tests find paused, running,
        // failed and finished tasks this way. An id that is not listed gives an empty object,
        // whose status reads as 0 like that of a running task, so tests that care pass a default
        // of -1.
        const QJsonArray rows = QJsonDocument::fromJson(post("get_list", {{QStringLiteral("task_status"), 0}}).body)
                                    .object().value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        for (const QJsonValue &row : rows)
            if (row.toObject().value(QStringLiteral("id")).toInt() == taskId)
                return row.toObject();
        return {};
    }

    // For operations where the answer's code is all that counts. An answer that cannot be read
    // gives -1 and so does not look like success.
    int code(const QByteArray &opt, const QJsonObject &body)
    {
        return QJsonDocument::fromJson(post(opt, body).body).object().value(QStringLiteral("error_code")).toInt(-1);
    }

    QTemporaryDir folder;
    // The same state is handed to the private port and to the module, so the service that
    // transfers and the port that serves the box's files agree about one box. It is declared
    // before both, since each is given it.
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    SimTransferModule module{boxState};
    quint16 port = 0;
};

// ---- the service's protocol and who may speak it

TEST_F(SimTransferModuleTest, TheServiceAnswersItsProtocolOnlyToItself)
{
    const QByteArray path = "/middleware/transfer/v1/task?opt=get_list";
    const QByteArray listBody = R"({"task_status":1,"task_type":2,"offset":0,"len":1000})";
    const auto listed = kv::test::rawHttp(port, "POST", path, host(), listBody);
    EXPECT_EQ(listed.status, 200);
    // The well-formed request is tried first, with the same path and body the refused ones use
    // below. A refusal there is then due to the one thing each row changes.
    const QJsonObject reply = QJsonDocument::fromJson(listed.body).object();
    EXPECT_EQ(reply.value(QStringLiteral("error_code")).toInt(-1), 0);
    EXPECT_TRUE(reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).isArray());
    EXPECT_EQ(kv::test::rawHttp(port, "POST", path, "localhost:" + QByteArray::number(port), listBody).status, 200);

    // Each row departs from the good request in one respect and gives the status expected for it.
    // The checks thereby also fix the kinds of answer: 403 for who speaks, 415 for the body's
    // type, 400 for its content, 405 for the method, 404 for the route.
    struct Row
    {
        const char *name;
        QByteArray method;
        QByteArray target;
        QByteArray host;
        QByteArray body;
        QList<QByteArray> headers;
        int status;
    };
    const QByteArray portText = QByteArray::number(port);
    const Row rows[] = {
        {"rebound_name", "POST", path, "attacker.example:" + portText, listBody, {}, 403},
        {"name_ending_in_loopback", "POST", path, "127.0.0.1.attacker.example", listBody, {}, 403},
        {"other_port", "POST", path, "127.0.0.1:1", listBody, {}, 403},
        {"empty_host", "POST", path, "", listBody, {}, 403},
        {"origin", "POST", path, host(), listBody, {"Origin: http://page.example"}, 403},
        {"null_origin", "POST", path, host(), listBody, {"Origin: null"}, 403},
        {"form_body", "POST", path, host(), "task_status=1", {"Content-Type: application/x-www-form-urlencoded"}, 415},
        {"plain_text_body", "POST", path, host(), listBody, {"Content-Type: text/plain"}, 415},
        {"not_json", "POST", path, host(), "{not json", {}, 400},
        {"json_array", "POST", path, host(), "[1]", {}, 400},
        {"get", "GET", path, host(), {}, {}, 405},
        {"invented_route", "GET", "/transfer/tasks", host(), {}, {}, 404},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kv::test::rawHttp(port, row.method, row.target, row.host, row.body, row.headers).status, row.status);
    }

    // A page's cross-origin form post never adds a task, so it writes nothing anywhere.
    write(local(QStringLiteral("box/doc.txt")), "box file");
    // A complete and otherwise valid add, for a file that is there. It breaks two rules at once,
    // the body's type and the origin, and the answer is 403 and not the 415 the type alone gives:
    // the origin decides before the body's type is looked at.
    const QByteArray add = json({{QStringLiteral("task_type"), 0},
                                 {QStringLiteral("des_path"), local(QStringLiteral("home"))},
                                 {QStringLiteral("task_list"),
                                  QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/doc.txt")},
                                                         {QStringLiteral("is_dir"), 0}}}}});
    EXPECT_EQ(kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=add", host(), add,
                                {"Content-Type: text/plain", "Origin: http://page.example"})
                  .status,
              403);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("home/doc.txt"))));

    // An unknown operation, and mistyped bodies of known ones.
    EXPECT_EQ(QJsonDocument::fromJson(post("nope", {}).body).object().value(QStringLiteral("error_code")).toInt(),
              SimTransferModule::kNoSuchOperation);
    // A number given as text is refused and not converted, so "9" is no length.
    EXPECT_EQ(QJsonDocument::fromJson(post("get_list", {{QStringLiteral("len"), QStringLiteral("9")}}).body)
                  .object().value(QStringLiteral("error_code")).toInt(),
              SimTransferModule::kBadArgument);
    EXPECT_EQ(QJsonDocument::fromJson(post("add", {{QStringLiteral("task_type"), 1}}).body)
                  .object().value(QStringLiteral("error_code")).toInt(),
              SimTransferModule::kBadArgument);

    // A second init on another port while one listens is refused; the same port is fine.
    EXPECT_EQ(module.initHttpServer(port, QStringLiteral("/db")), 0);
    // The neighbouring port is taken downwards from the top, since 65535 + 1 does not fit a port
    // number. The module refuses because it already listens elsewhere, whether or not that
    // neighbour is free.
    EXPECT_EQ(module.initHttpServer(port == 65535 ? port - 1 : port + 1, QStringLiteral("/db")),
              SimTransferModule::kPortUnavailable);
    // Once the service is closed its port reads as 0, and a request gets no HTTP status at all,
    // which rawHttp reports as 0.
    module.destroyHttpServer();
    EXPECT_EQ(module.serverPort(), 0);
    EXPECT_EQ(kv::test::rawHttp(port, "POST", path, host(), listBody).status, 0);
}

TEST_F(SimTransferModuleTest, TasksAreListedStoppedStartedAndDeletedByTheService)
{
    // Five bytes, which the row below has to give back as the task's total size.
    write(local(QStringLiteral("home/a.txt")), "alpha");
    const QVariantMap done = transfer(1, local(QStringLiteral("home/a.txt")), QStringLiteral("/in"));
    ASSERT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);

    // The type asked for is 2 throughout, and the upload, whose own type is 1, is listed all the
    // same. The status selects: the finished task shows under 2 and under 0 and is absent under 1.
    // These numbers of the question differ from the row's own "status", which is 3 for the same
    // task.
    auto rows = [&](int status) {
        return QJsonDocument::fromJson(post("get_list", {{QStringLiteral("task_status"), status},
                                                         {QStringLiteral("task_type"), 2}})
                                           .body)
            .object().value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
    };
    ASSERT_EQ(rows(2).size(), 1);
    const QJsonObject row = rows(2).at(0).toObject();
    EXPECT_EQ(row.value(QStringLiteral("type")).toInt(), 1);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 3);
    EXPECT_EQ(row.value(QStringLiteral("src")).toString(), local(QStringLiteral("home/a.txt")));
    EXPECT_EQ(row.value(QStringLiteral("des")).toString(), QStringLiteral("/in"));
    EXPECT_EQ(row.value(QStringLiteral("task_name")).toString(), QStringLiteral("a.txt"));
    EXPECT_EQ(row.value(QStringLiteral("total_size")).toInt(), 5);
    EXPECT_TRUE(rows(1).isEmpty());

    // An id nobody has is an error for "start", while an empty list for "stop" is answered with 0.
    // The two checks keep "no such task" apart from "nothing to do".
    EXPECT_EQ(QJsonDocument::fromJson(post("start", {{QStringLiteral("task_list"), QJsonArray{999}}}).body)
                  .object().value(QStringLiteral("error_code")).toInt(),
              SimTransferModule::kNoSuchTask);
    EXPECT_EQ(QJsonDocument::fromJson(post("stop", {{QStringLiteral("task_list"), QJsonArray{}}}).body)
                  .object().value(QStringLiteral("error_code")).toInt(-1),
              0);
    // Clearing the finished tasks removes the only row, so the list over all states is empty
    // afterwards as well.
    EXPECT_EQ(QJsonDocument::fromJson(post("clear", {{QStringLiteral("task_status"), 2},
                                                     {QStringLiteral("task_type"), 2}})
                                          .body)
                  .object().value(QStringLiteral("error_code")).toInt(-1),
              0);
    EXPECT_TRUE(rows(0).isEmpty());
}

// ---- uploads through the client's callbacks

TEST_F(SimTransferModuleTest, UploadsReadThroughTheCallbacks)
{
    // Seventeen bytes more than whole megabytes, so the last read comes up shorter than those
    // before it, and a transfer that dropped or padded its tail would show in the comparison.
    const QByteArray content(3 * 1024 * 1024 + 17, 'q');
    write(local(QStringLiteral("home/f.bin")), content);
    const QVariantMap done = transfer(1, local(QStringLiteral("home/f.bin")), QStringLiteral("/in"));
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/f.bin"))), content);
    QMutexLocker locker(&fake().mutex);
    // One file costs one question, one open, one close and one notice. A source read twice or a
    // stream left open would change a count even though the bytes arrived.
    EXPECT_EQ(fake().childInfoAsked, QStringList{local(QStringLiteral("home/f.bin"))});
    EXPECT_EQ(fake().opens, 1);
    EXPECT_EQ(fake().closes, 1);
    EXPECT_EQ(fake().notified, QList<QByteArray>{"up:" + local(QStringLiteral("home/f.bin")).toUtf8()});
}

TEST_F(SimTransferModuleTest, ASourceIsAskedForAndGivenBackPausedOrClosed)
{
    const QString source = local(QStringLiteral("home/p.bin"));
    write(source, QByteArray(1024, 'p'));
    const auto object = [](const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); };
    // Hides the fixture's function of the same name inside this test and asks the service in the
    // same way, with no filter in the body.
    const auto rowOf = [&](int taskId) {
        const auto rows = QJsonDocument::fromJson(post("get_list", object("{}")).body).object()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
        for (const auto &row : rows) {
            if (row.toObject().value(QStringLiteral("id")).toInt() == taskId)
                return row.toObject();
        }
        return QJsonObject();
    };

    // Refused: the task fails with the service's code, nothing is read, nothing given back.
    fake().grantOpen = false;
    // The refusal shows in three places that have to agree: the task's last dictionary, the
    // service's row with "err_no", and the box, where no file has appeared.
    const QVariantMap refused = transfer(1, source, QStringLiteral("/in"));
    EXPECT_EQ(refused.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(refused.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kPermissionRefused);
    const QJsonObject refusedRow = rowOf(refused.value(QStringLiteral("taskId")).toInt());
    EXPECT_EQ(refusedRow.value(QStringLiteral("status")).toInt(), 4);
    EXPECT_EQ(refusedRow.value(QStringLiteral("err_no")).toInt(), SimTransferModule::kPermissionRefused);
    EXPECT_FALSE(QFileInfo::exists(module.boxFilePath(QStringLiteral("/in/p.bin"))));
    {
        // A single "open:" and nothing after it: a permission that was not granted is not given
        // back. The list is emptied inside the same lock, so the next step starts from nothing.
        QMutexLocker locker(&fake().mutex);
        EXPECT_EQ(fake().permissions, QStringList{QStringLiteral("open:") + source});
        EXPECT_EQ(fake().opens, 0);
        fake().permissions.clear();
        fake().grantOpen = true;
    }

    // Granted and done: given back closed.
    EXPECT_EQ(transfer(1, source, QStringLiteral("/in")).value(QStringLiteral("taskStatus")).toInt(), 3);
    {
        QMutexLocker locker(&fake().mutex);
        EXPECT_EQ(fake().permissions, (QStringList{QStringLiteral("open:") + source, QStringLiteral("close:") + source}));
        fake().permissions.clear();
    }

    // Stopped while it reads: given back paused, asked for again when it goes on.
    const QString big = local(QStringLiteral("home/big.bin"));
    write(big, QByteArray(3 * 1024 * 1024, 'b'));
    std::atomic<int> asked{0};
    // The first question about the source closes the road from inside the upload, at a known
    // moment and not after a guessed delay. The counter lets the second run, which asks the same
    // question again, pass without stopping itself. The request is answered while the worker still
    // waits in this hook.
    fake().onChildInfo = [this, &asked, object](const QString &) {
        if (asked++ == 0)
            post("deinit", object("{}"));
    };
    const auto added = post("add", object(QStringLiteral(R"({"task_type":1,"des_path":"/in","task_list":[{"path":"%1","is_dir":0}]})")
                                              .arg(big).toUtf8().constData()));
    const int taskId = QJsonDocument::fromJson(added.body).object().value(QStringLiteral("data")).toObject()
                           .value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    // The pause takes effect when the worker notices it, which may be after "deinit" was answered.
    // Naming the road again before that would race with the run that is still ending.
    ASSERT_TRUE(kv::test::waitUntil([&] { return rowOf(taskId).value(QStringLiteral("status")).toInt() == 2; }));
    post("init", initBody(privatePort.port()));
    const auto done = module.waitForTask(taskId);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    fake().onChildInfo = nullptr;
    QMutexLocker locker(&fake().mutex);
    // Traced: the first run asks and gets the file, "deinit" gives it back paused, "init" starts a
    // second run that asks anew, and its end gives the file back closed. A missing second "open:"
    // would mean the upload went on without the grant it had handed back.
    EXPECT_EQ(fake().permissions, (QStringList{QStringLiteral("open:") + big, QStringLiteral("pause:") + big,
                                               QStringLiteral("open:") + big, QStringLiteral("close:") + big}));
}

// A source, or a download's folder, stays granted while its task may still take it up: a
// failure is given back paused, and the bookmark is closed only when the task finishes or is
// deleted, so "start" (the page's retry) opens it again.
TEST_F(SimTransferModuleTest, ALocalItemIsPausedWhileItsTaskMayGoOnAndClosedWhenItEnds)
{
    const QString home = local(QStringLiteral("home"));
    const QString source = local(QStringLiteral("home/clash.bin"));
    write(source, QByteArray(64 * 1024, 'c'));
    // One row is one life of a task: the first run is made to fail, the cause is removed, and then
    // the task is either started again or deleted. For an upload the permission concerns the
    // source file, for a download the folder it writes into, hence the separate "item".
    struct Case
    {
        const char *name;
        int type;
        QString src;
        QString des;
        std::function<void()> inTheWay; // makes the first run fail
        std::function<void()> clearWay;
        const char *then;               // "start" the failed task, or "del" it
        QString item;                   // what the permission blocks are asked about
        bool arrives;
        QString landed;                 // where the bytes arrive
        QByteArray bytes;
    };
    // Resolved once, before anything stands at these names, and used both to put the obstacle
    // there and to look for the result.
    const QString boxClash = module.boxFilePath(QStringLiteral("/in/clash.bin"));
    const QString boxLate = module.boxFilePath(QStringLiteral("/late.bin"));
    const Case cases[] = {
        {"an upload the box refuses, taken up", 1, source, QStringLiteral("/in"),
         [&] { QDir().mkpath(boxClash); }, [&] { QDir(boxClash).removeRecursively(); }, "start", source, true, boxClash, QByteArray(64 * 1024, 'c')},
        {"an upload the box refuses, deleted", 1, source, QStringLiteral("/in"),
         [&] { QDir().mkpath(boxClash); }, [&] { QDir(boxClash).removeRecursively(); }, "del", source, false, boxClash, {}},
        {"a download of a file not yet on the box, taken up", 0, QStringLiteral("/late.bin"), home,
         [&] { QFile::remove(boxLate); }, [&] { write(boxLate, "late"); }, "start", home, true, home + QStringLiteral("/late.bin"), "late"},
        {"a download of a file not yet on the box, deleted", 0, QStringLiteral("/late.bin"), home,
         [&] { QFile::remove(boxLate); }, [&] { write(boxLate, "late"); }, "del", home, false, home + QStringLiteral("/late.bin"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier row left. A finished upload leaves a file at the clash, and the
        // obstacle of the next row is a folder of that name, which could not be made over it.
        QFile::remove(home + QStringLiteral("/late.bin"));
        QFile::remove(boxClash);
        c.inTheWay();
        {
            QMutexLocker locker(&fake().mutex);
            fake().permissions.clear();
        }
        // Returns when the first run has failed. By then the list holds an "open:" and a "pause:",
        // since the failed task may still be taken up.
        const QVariantMap failed = transfer(c.type, c.src, c.des);
        const int id = failed.value(QStringLiteral("taskId")).toInt();
        EXPECT_EQ(failed.value(QStringLiteral("taskStatus")).toInt(), 4);
        c.clearWay();
        EXPECT_EQ(code(c.then, {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        // For a task taken up, the deletion afterwards adds no entry to the list: the item was
        // closed when the task finished. For a deleted one the deletion itself brings the
        // "close:".
        if (c.arrives) {
            EXPECT_TRUE(kv::test::waitUntil([&] { return rowOf(id).value(QStringLiteral("status")).toInt() == 3; }));
            EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        }
        EXPECT_EQ(read(c.landed), c.bytes);
        const QStringList expected = c.arrives
            ? QStringList{QStringLiteral("open:") + c.item, QStringLiteral("pause:") + c.item,
                          QStringLiteral("open:") + c.item, QStringLiteral("close:") + c.item}
            : QStringList{QStringLiteral("open:") + c.item, QStringLiteral("pause:") + c.item,
                          QStringLiteral("close:") + c.item};
        QMutexLocker locker(&fake().mutex);
        // Joined into one text, so that a failure prints both sequences in full and in order.
        EXPECT_EQ(fake().permissions.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    }
}

TEST_F(SimTransferModuleTest, ARunningTaskReportsTheSpeedItMoves)
{
    const QByteArray content(4 * 1024 * 1024, 's');
    write(local(QStringLiteral("home/s.bin")), content);
    // At a megabyte each time the four megabytes take at least 1.2 seconds, long enough for the
    // polls below to see the task running with some bytes done and some to come.
    fake().readDelayMs = 300; // one megabyte each time
    const auto object = [](const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); };
    const auto added = post("add", object(QStringLiteral(R"({"task_type":1,"des_path":"/in","task_list":[{"path":"%1","is_dir":0}]})")
                                              .arg(local(QStringLiteral("home/s.bin"))).toUtf8().constData()));
    const int taskId = QJsonDocument::fromJson(added.body).object().value(QStringLiteral("data")).toObject()
                           .value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    const auto row = [&] {
        return QJsonDocument::fromJson(post("get_list", object("{}")).body).object()
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray().at(0).toObject();
    };
    // While bytes move the row says how fast; once the task is over it moves nothing.
    double seen = 0;
    // A sample counts just while the row says running and some bytes have moved, because the speed
    // before the first read says nothing. The wait then ends at the first sample above 0.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const QJsonObject now = row();
        if (now.value(QStringLiteral("status")).toInt() == 0 && now.value(QStringLiteral("completed_size")).toDouble() > 0)
            seen = now.value(QStringLiteral("speed")).toDouble();
        return seen > 0;
    }));
    ASSERT_TRUE(module.waitForTask(taskId));
    // The default of -1 makes a row without a speed fail the check, where a plain toInt would pass
    // it as 0.
    EXPECT_EQ(row().value(QStringLiteral("speed")).toInt(-1), 0);
}

TEST_F(SimTransferModuleTest, AClientThatFailsOrLiesFailsTheUploadAndLeavesNoFile)
{
    write(local(QStringLiteral("home/f.bin")), QByteArray(2 * 1024 * 1024 + 9, 'q'));
    // Each row sets one knob and names the code that has to come of it and the closes expected. A
    // stream that was opened is closed once; where the open is refused, or the child information
    // is rejected before any open, there is nothing to close.
    struct Row
    {
        const char *name;
        std::function<void(FakeStreams &)> misbehave;
        qint32 code;
        int closes;
    };
    const Row rows[] = {
        {"read_fails_in_second_chunk", [](FakeStreams &f) { f.failAfter = 1024 * 1024 + 5; },
         SimTransferModule::kStreamReadFailed, 1},
        {"open_refused", [](FakeStreams &f) { f.refuseOpen = true; }, SimTransferModule::kStreamOpenFailed, 0},
        {"child_info_size_too_small", [](FakeStreams &f) { f.sizeLie = -1; }, SimTransferModule::kSizeMismatch, 1},
        {"child_info_size_too_large", [](FakeStreams &f) { f.sizeLie = 1; }, SimTransferModule::kSizeMismatch, 1},
        {"child_info_other_name", [](FakeStreams &f) { f.nameLie = QStringLiteral("g.bin"); },
         SimTransferModule::kChildInfoFailed, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The knob and the counters change under one lock, before the task is added, so the
            // run sees them together and the counts belong to this row alone.
            QMutexLocker locker(&fake().mutex);
            row.misbehave(fake());
            fake().opens = fake().closes = 0;
            fake().notified.clear();
        }
        const QVariantMap done = transfer(1, local(QStringLiteral("home/f.bin")), QStringLiteral("/in"));
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
        EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), row.code);
        EXPECT_FALSE(QFile::exists(module.boxFilePath(QStringLiteral("/in/f.bin"))));
        QMutexLocker locker(&fake().mutex);
        // The lock is held to the end of the pass, while the knobs are put back. Each row sets
        // just its own, and one left over would make the next row fail for the wrong reason.
        EXPECT_EQ(fake().closes, row.closes); // an opened stream is closed all the same
        EXPECT_TRUE(fake().notified.isEmpty());
        fake().failAfter = -1;
        fake().refuseOpen = false;
        fake().sizeLie = 0;
        fake().nameLie.clear();
    }
}

TEST_F(SimTransferModuleTest, AFolderIsWalkedThroughTheChildInformationAndStreams)
{
    write(local(QStringLiteral("home/album/a.jpg")), "aaa");
    write(local(QStringLiteral("home/album/b.jpg")), "bbbb");
    write(local(QStringLiteral("home/album/c.txt")), QByteArray(1024 * 1024 + 3, 'c'));
    write(local(QStringLiteral("home/album/trip/d.jpg")), "ddddd");
    // The folder goes under its own name: "album" sent to "/photos" arrives as "/photos/album",
    // with the folder "trip" kept below it. The file of a megabyte and three bytes takes more than
    // one read, so the walk is checked with files of several reads too.
    const QVariantMap done = transfer(1, local(QStringLiteral("home/album")), QStringLiteral("/photos"), true);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3) << done.value(QStringLiteral("errorCode")).toInt();
    EXPECT_EQ(done.value(QStringLiteral("total_fileCount")).toInt(), 4);
    EXPECT_EQ(done.value(QStringLiteral("completed_fileCount")).toInt(), 4);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/album/a.jpg"))), "aaa");
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/album/c.txt"))).size(), 1024 * 1024 + 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/album/trip/d.jpg"))), "ddddd");
    QMutexLocker locker(&fake().mutex);
    EXPECT_EQ(fake().childInfoAsked.size(), 5); // the four files and the folder "trip"
    EXPECT_EQ(fake().opens, 4);
    EXPECT_EQ(fake().closes, 4);
    EXPECT_EQ(fake().notified.size(), 4);
}

TEST_F(SimTransferModuleTest, AFolderTheClientKeepsToItselfIsLeftOutOfTheUploadWithoutFailingIt)
{
    // The user's documents hold the client's own records; the client describes none of them.
    const QString docs = local(QStringLiteral("home/Documents"));
    // Two ordinary files, one of them a folder down, beside a kept folder that has files at two
    // depths. Just the two ordinary ones may be counted, sent and opened.
    write(docs + QStringLiteral("/letter.txt"), "dear box");
    write(docs + QStringLiteral("/trips/rome.txt"), "rome");
    write(docs + QStringLiteral("/own.store/0a1b"), "a record");
    write(docs + QStringLiteral("/own.store/ann/box1/2c3d"), "another record");
    {
        QMutexLocker locker(&fake().mutex);
        fake().keptFolder = docs + QStringLiteral("/own.store");
    }
    const QVariantMap done = transfer(1, docs, QStringLiteral("/up"), true);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3) << done.value(QStringLiteral("errorCode")).toInt();
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), 0);
    // The entry is absent and not merely empty: what the client does not describe is left out
    // silently, unlike a file that disappears during the walk, which fails the task in the test
    // below.
    EXPECT_FALSE(done.contains(QStringLiteral("errList")));
    EXPECT_EQ(done.value(QStringLiteral("completed_fileCount")).toInt(), 2);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/up/Documents/letter.txt"))), "dear box");
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/up/Documents/trips/rome.txt"))), "rome");
    EXPECT_FALSE(QFileInfo::exists(module.boxFilePath(QStringLiteral("/up/Documents/own.store"))));
    QMutexLocker locker(&fake().mutex);
    // The kept folder itself may be asked about once, which is how the walk learns that it is not
    // described. A path below it would mean the walk went in regardless, which the slash at the
    // end of the prefix catches.
    for (const QString &asked : std::as_const(fake().childInfoAsked))
        EXPECT_FALSE(asked.startsWith(docs + QStringLiteral("/own.store/"))) << asked.toStdString();
    EXPECT_EQ(fake().opens, 2);
}

TEST_F(SimTransferModuleTest, AFolderThatChangesWhileWalkedReportsTheFilesItLost)
{
    write(local(QStringLiteral("home/album/a.jpg")), "aaa");
    write(local(QStringLiteral("home/album/b.jpg")), "bbbb");
    write(local(QStringLiteral("home/album/c.jpg")), "cc");
    // The path is fixed before the walk and copied into the hook, and the same text is what the
    // error list has to name.
    const QString lost = local(QStringLiteral("home/album/b.jpg"));
    {
        QMutexLocker locker(&fake().mutex);
        // The first question about the folder's files removes another one of them.
        fake().onChildInfo = [lost](const QString &path) {
            if (path.endsWith(QLatin1String("a.jpg")))
                QFile::remove(lost);
        };
    }
    // The task's list of files was made before the first question, so the removed file is still in
    // it and is missed when its turn comes. The hook runs for "a.jpg", ahead of "b.jpg", so the
    // loss happens in the middle of the walk.
    const QVariantMap done = transfer(1, local(QStringLiteral("home/album")), QStringLiteral("/photos"), true);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kChildInfoFailed);
    const QVariantList errors = done.value(QStringLiteral("errList")).toList();
    // A fatal check, because the next line reads the first element. One entry also shows that the
    // two files that stayed are not blamed for the third, and they do arrive.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toMap().value(QStringLiteral("path")).toString(), lost);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/album/a.jpg"))), "aaa");
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/album/c.jpg"))), "cc");
}

// A folder holding a name no text names (bytes that are not UTF-8) never ends done without that
// file and without a word, either way: the file fails as an item, named by the nearest text of
// its name, and the folder's other files still go.
TEST_F(SimTransferModuleTest, ANameThatIsNotUtf8FailsItsItemInWordsEitherWay)
{
    // The bytes 0xff and 0xfe do not occur anywhere in UTF-8, so no text converts to this name and
    // a path built from texts cannot reach the file.
    const QByteArray badName("bad\xff\xfe.bin");
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "an upload" : "a download");
        const QString source = upload ? local(QStringLiteral("home/odd")) : local(QStringLiteral("box/odd"));
        // Written the ordinary way, which also creates the folder the odd file is then put into.
        // It is the file that has to arrive although its neighbour fails.
        write(source + QStringLiteral("/good.txt"), "good");
        // The test's folder goes by names as texts, and no text names this file: it goes by its
        // bytes, or the folder would stay behind.
        const QByteArray badPath = QFile::encodeName(source) + '/' + badName;
        // Set up before the file is made, so the file is removed even when one of the assertions
        // below leaves the test early.
        const auto dropBadName = qScopeGuard([&] { ::unlink(badPath.constData()); });
        {
            // Made with the system calls, which take the name as bytes, where QFile would have to
            // convert it from a text first.
            const int fd = ::open(badPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "bad", 3), 3);
            ::close(fd);
        }
        // The folder's own name is kept on both roads, so the good file is looked for under "odd"
        // on the side it was sent to.
        const QString target = upload ? module.boxFilePath(QStringLiteral("/up/odd")) : local(QStringLiteral("home/down/odd"));
        if (!upload) {
            ASSERT_TRUE(QDir().mkpath(local(QStringLiteral("home/down"))));
        }
        const QVariantMap done = upload ? transfer(1, source, QStringLiteral("/up"), true)
                                        : transfer(0, QStringLiteral("/odd"), local(QStringLiteral("home/down")), true);
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
        EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kChildInfoFailed);
        const QVariantList errors = done.value(QStringLiteral("errList")).toList();
        // Exactly one item failed. Its path ends with what decodeName makes of the bytes, which is
        // as near as a text can come to the name.
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors[0].toMap().value(QStringLiteral("path")).toString().endsWith(QFile::decodeName(badName)))
            << errors[0].toMap().value(QStringLiteral("path")).toString().toStdString();
        EXPECT_EQ(read(target + QStringLiteral("/good.txt")), "good");
    }
}

// ---- downloads under the task's folder only

TEST_F(SimTransferModuleTest, DownloadsAreWrittenOnlyUnderTheTasksFolder)
{
    // The box holds a file, a file a folder deeper, and beside both folders lies a file no
    // download may touch. Its content is compared at the end, after the links have been tried.
    write(local(QStringLiteral("box/d/x.bin")), "box bytes");
    write(local(QStringLiteral("box/d/sub/y.bin")), "nested");
    write(local(QStringLiteral("outside/victim.txt")), "untouched");
    const QString home = local(QStringLiteral("home"));

    // First the plain cases, a file and then a folder, so that the refusals that follow are not
    // due to a download that would not have worked anyway. The folder "d" they leave behind is why
    // the later download lands in "d(1)".
    QVariantMap done = transfer(0, QStringLiteral("/d/x.bin"), home);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(home + QStringLiteral("/x.bin")), "box bytes");

    done = transfer(0, QStringLiteral("/d"), home, true);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(home + QStringLiteral("/d/sub/y.bin")), "nested");

    // A link where the file would go, a link on the way and a dangling link: none is
    // written through, and what they point at stays as it was.
    QFile::remove(home + QStringLiteral("/x.bin"));
    // A link at the very name the download wants. A user's file there would have made it land
    // beside it under another name; a link is refused outright and the task fails.
    ASSERT_TRUE(QFile::link(local(QStringLiteral("outside/victim.txt")), home + QStringLiteral("/x.bin")));
    done = transfer(0, QStringLiteral("/d/x.bin"), home);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRefusedTarget);

    // The folder a download made of its own, swapped for a link out of the chosen folder while
    // the download was stopped.
    done = folderDownloadHarmedInItsFolder(QStringLiteral("/d"), home, [&] {
        const QString own = home + QStringLiteral("/d(1)"); // beside the folder the download above landed in
        // The steps are chained so that each needs the one before: the folder has to be there,
        // then be removed, and then be replaced by the link. A false answer from any of them
        // deletes the task and leaves an empty dictionary, which fails the checks below.
        return QFileInfo(own).isDir() && QDir(own).removeRecursively() && QFile::link(local(QStringLiteral("outside")), own);
    });
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRefusedTarget);
    // Both names the download would have written, directly and one folder down, had it followed
    // the link into the folder outside.
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("outside/sub"))));
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("outside/x.bin"))));
    EXPECT_EQ(read(local(QStringLiteral("outside/victim.txt"))), "untouched");

    // A relative folder, a missing one (in the words of a folder that takes no file), and a box
    // path that leaves the box are refused at the add.
    const std::pair<QString, qint32> refusedFolders[] = {{QStringLiteral("home"), SimTransferModule::kRefusedTarget},
                                                         {local(QStringLiteral("missing")), SimTransferModule::kFolderNotWritable}};
    // Here the add itself is refused, so the code is read from the answer and no task has to be
    // waited for. A relative path has no folder it could be held to, while a missing folder is
    // judged as one that takes no file.
    for (const auto &[des, code] : refusedFolders) {
        const auto answer = post("add", {{QStringLiteral("task_type"), 0}, {QStringLiteral("des_path"), des},
                                         {QStringLiteral("task_list"),
                                          QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/d/x.bin")},
                                                                 {QStringLiteral("is_dir"), 0}}}}});
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error_code")).toInt(), code);
    }
    // The path begins at the box's root and then climbs out of it. It is refused as a bad argument
    // when added, before anything is opened, even though the file it points to exists.
    const auto escape = post("add", {{QStringLiteral("task_type"), 0}, {QStringLiteral("des_path"), home},
                                     {QStringLiteral("task_list"),
                                      QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/../outside/victim.txt")},
                                                             {QStringLiteral("is_dir"), 0}}}}});
    EXPECT_EQ(QJsonDocument::fromJson(escape.body).object().value(QStringLiteral("error_code")).toInt(),
              SimTransferModule::kBadArgument);
}

// A file of a folder download whose folder cannot be made on the computer fails in words saying
// why, and what stood in its way is left as it was: only a name that would lead out of the
// chosen folder is "outside the chosen folder".
TEST_F(SimTransferModuleTest, AFileWhoseFolderCannotBeMadeSaysWhy)
{
    write(local(QStringLiteral("box/d/x.bin")), "top");
    write(local(QStringLiteral("box/d/sub/y.bin")), "nested");
    write(local(QStringLiteral("outside/victim.txt")), "untouched");
    // Each case prepares the folder "d" of a stopped download and says what must become of its two
    // files: the one at the top, and the one that needs the folder "sub" made for it.
    struct Case
    {
        const char *name;
        // Readies the download folder `into`; false when this machine cannot.
        std::function<bool(const QString &into)> prepare;
        qint32 code;      // of the item /d/sub/y.bin
        bool topLands;    // whether /d/x.bin still lands
    };
    // Held outside the preparing function so that the object is still there during the download's
    // second run, and let go after each case's checks, before the next case begins.
    std::unique_ptr<kv::test::ReadOnlyFolder> readOnly;
    QString fullDisk;
    // Unmounts however the test ends. The guard goes at the end of the test function, which is
    // before the fixture removes the temporary folder, and a mounted disk would stand in the way
    // of that.
    const auto cleanUp = qScopeGuard([&] {
        if (!fullDisk.isEmpty())
            kv::test::ReadOnlyFolder::unmount(fullDisk);
    });
    const Case cases[] = {
        {"a file of that name in the way",
         [&](const QString &into) {
             write(into + QStringLiteral("/d/sub"), "the user's own");
             return true;
         },
         SimTransferModule::kFileInTheWay, true},
        // A disk with no inode left: a folder needs one as a file does.
        {"no room on the disk for the folder",
         [&](const QString &into) {
             // The disk is mounted over the folder the download has already made. Its single inode
             // is taken by its own root folder, so neither "sub" nor the file at the top can be
             // created, although a megabyte of space is free. That is why the top file does not
             // land in this case.
             fullDisk = into + QStringLiteral("/d");
             QDir().mkpath(fullDisk);
             // Mounting needs root. Otherwise the case reports that it is not ready and is passed
             // over.
             if (::geteuid() != 0)
                 return false;
             return kv::test::ReadOnlyFolder::mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                     QStringLiteral("size=1m,nr_inodes=1"), QStringLiteral("kvtest"),
                                                     fullDisk});
         },
         SimTransferModule::kDiskFull, false},
        {"a read-only folder to make it in",
         [&](const QString &into) {
             readOnly = std::make_unique<kv::test::ReadOnlyFolder>(into + QStringLiteral("/d"));
             return readOnly->ready();
         },
         SimTransferModule::kFolderNotWritable, false},
        {"a link on the way out of the folder",
         [&](const QString &into) {
             // The folder may be there already, which mkpath accepts. Just "sub" is a link leading
             // out, so the top file still lands and the file below it is refused.
             QDir().mkpath(into + QStringLiteral("/d"));
             return QFile::link(local(QStringLiteral("outside")), into + QStringLiteral("/d/sub"));
         },
         SimTransferModule::kRefusedTarget, true},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own per case, numbered from 1, so no case meets what another left. The
        // first one is looked at again after the loop.
        const QString into = local(QStringLiteral("home/%1").arg(++number));
        QDir().mkpath(into);
        bool ready = false;
        const QVariantMap done = folderDownloadHarmedInItsFolder(QStringLiteral("/d"), into, [&] { return c.prepare(into); }, &ready);
        if (!ready) {
            // A case may be skipped just where the user is not root. As root it has to be possible
            // to prepare, and a skip then counts as a failure.
            ASSERT_NE(::geteuid(), 0u) << "root can always ready it";
            continue;
        }
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
        // Gathered by box path, so the code of each file can be looked up whatever the order in
        // the error list.
        QMap<QString, int> codes;
        for (const QVariant &item : done.value(QStringLiteral("errList")).toList())
            codes.insert(item.toMap().value(QStringLiteral("path")).toString(),
                         item.toMap().value(QStringLiteral("errCode")).toInt());
        EXPECT_EQ(codes.value(QStringLiteral("/d/sub/y.bin")), c.code);
        // The two sides have to agree: the top file is in the error list exactly when it did not
        // land, and its content on the disk says the same in the next check.
        EXPECT_EQ(codes.contains(QStringLiteral("/d/x.bin")), !c.topLands);
        EXPECT_EQ(read(into + QStringLiteral("/d/x.bin")), c.topLands ? QByteArray("top") : QByteArray());
        EXPECT_FALSE(QFileInfo::exists(into + QStringLiteral("/d/sub/y.bin")));
        readOnly.reset();
    }
    EXPECT_EQ(read(local(QStringLiteral("home/1/d/sub"))), "the user's own");

    // The other way round, a folder of the user's where the file lands: left as it is, the
    // file lands beside it as it would beside a file of that name.
    const QString beside = local(QStringLiteral("home/beside"));
    QDir().mkpath(beside);
    // Here the user's folder has the name of the file itself and not of the folder above it. The
    // file takes the next free name, the number placed before the extension: "y.bin" becomes
    // "y(1).bin", and the task finishes.
    const QVariantMap done = folderDownloadHarmedInItsFolder(QStringLiteral("/d"), beside, [&] {
        write(beside + QStringLiteral("/d/sub/y.bin/mine.txt"), "the user's own");
        return true;
    });
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3) << done.value(QStringLiteral("errList")).toList().size();
    EXPECT_EQ(read(beside + QStringLiteral("/d/sub/y(1).bin")), "nested");
    EXPECT_EQ(read(beside + QStringLiteral("/d/sub/y.bin/mine.txt")), "the user's own");
    // Hidden names are listed too, so a part file written through the link of the earlier case
    // would also show here.
    EXPECT_EQ(QDir(local(QStringLiteral("outside"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("victim.txt")});
}

// The service asks the application's open permission for the folder a download writes into,
// as it asks for every file it reads: a folder the application refuses gets nothing, the
// same box file still arrives where it is granted, and without a permission callback
// nothing is written at all.
TEST_F(SimTransferModuleTest, DownloadsGoOnlyIntoFoldersTheApplicationGrants)
{
    write(local(QStringLiteral("box/d/x.bin")), "box bytes");
    const QString granted = local(QStringLiteral("home"));
    const QString refused = local(QStringLiteral("private"));
    QDir().mkpath(refused);
    write(refused + QStringLiteral("/x.bin"), "the user's own");
    // "registered" tells whether an open permission callback is there at all, and "arrives" what
    // must come of it. The refused folder holds a file of the user's with the name of the
    // download, which must keep its content.
    struct Case
    {
        const char *name;
        QString into;
        bool registered;
        bool arrives;
    };
    const Case cases[] = {
        {"a granted folder", granted, true, true},
        {"a refused folder", refused, true, false},
        {"a folder under a refused one", refused + QStringLiteral("/sub"), true, false},
        {"no permission callback", granted + QStringLiteral("/again"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder has to exist, since a missing one is refused when the task is added and the
        // permission would then not be asked for.
        QDir().mkpath(c.into);
        {
            QMutexLocker locker(&fake().mutex);
            fake().refusedFolder = refused;
            fake().permissionAsked.clear();
        }
        // The pause and close callbacks are left out in each case, so the answer depends on the
        // open permission alone.
        ppc_set_permission_callback(c.registered ? fakeOpenPermission : nullptr, nullptr, nullptr);
        // Taken before the run: the user's text in the refused folder, empty elsewhere. A refused
        // download must leave exactly this, while the granted one replaces an empty answer with
        // the box's bytes.
        const QByteArray before = read(c.into + QStringLiteral("/x.bin"));
        const QVariantMap done = transfer(0, QStringLiteral("/d/x.bin"), c.into);
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), c.arrives ? 3 : 4);
        EXPECT_EQ(read(c.into + QStringLiteral("/x.bin")), c.arrives ? QByteArray("box bytes") : before);
        EXPECT_FALSE(QFileInfo::exists(c.into + QStringLiteral("/x.bin.kvpart")));
        if (!c.arrives) {
            EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRefusedTarget);
        }
        QMutexLocker locker(&fake().mutex);
        // One question, and about the folder and not the file in it. Without a callback the list
        // stays empty, and the task fails all the same.
        EXPECT_EQ(fake().permissionAsked, c.registered ? QStringList{c.into} : QStringList());
    }
    EXPECT_EQ(read(refused + QStringLiteral("/x.bin")), "the user's own");
    ppc_set_permission_callback(fakeOpenPermission, nullptr, nullptr);
}

TEST_F(SimTransferModuleTest, BoxPathsStayInsideTheBox)
{
    // A null path means the box has no such place. The second example goes down one folder and up
    // two, so a check of just the first component would miss it. The empty path and the root are
    // refused as well, since neither names something below the box's folder.
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/../outside")).isNull());
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/a/../../outside")).isNull());
    EXPECT_TRUE(module.boxFilePath(QString()).isNull());
    EXPECT_TRUE(module.boxFilePath(QStringLiteral("/")).isNull());
    // The leading slash may be left out: "a/b" and "/a/b" name the same file of the box.
    EXPECT_EQ(module.boxFilePath(QStringLiteral("a/b")), module.boxFolder() + QStringLiteral("/a/b"));
    // A dangling link in the box's folder leads nowhere the box may write.
    QDir().mkpath(module.boxFolder());
    ASSERT_TRUE(QFile::link(local(QStringLiteral("escape.bin")), module.boxFolder() + QStringLiteral("/f.bin")));
    write(local(QStringLiteral("home/f.bin")), "x");
    // Had the upload opened the name and followed the link, it would have created "escape.bin"
    // outside the box. The task must fail and that file must not exist afterwards.
    const QVariantMap done = transfer(1, local(QStringLiteral("home/f.bin")), QStringLiteral("/"));
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("escape.bin"))));
}

// The in-process road (the engine's own tasks) and the service's road over the box's port put
// nothing where the box holds something an upload must not replace or walk through, and say so
// in the same codes: a folder or a link where a file goes, a file or a link where a folder is
// made, a link at any folder on the way. What stood there, and wherever a link leads, is left
// as it was.
TEST_F(SimTransferModuleTest, BothUploadRoadsRefuseWhatStandsInTheirWayAlike)
{
    // What is put in the way: a real folder, a real file, a link inside the box, a link to a name
    // that does not exist, and a link to a folder outside the box.
    enum class Standing { Folder, File, Link, LinkNowhere, LinkOut };
    struct Case
    {
        const char *name;
        bool folder;         // home/d uploaded, or home/f.bin
        QString des;         // the task's box folder
        QString at;          // where something stands, under the box's folder
        Standing standing;
        qint32 code;
        bool itemsFail;      // each file of the folder fails with the code
    };
    const Case cases[] = {
        {"a file onto a folder", false, QStringLiteral("/in"), QStringLiteral("in/f.bin"), Standing::Folder,
         SimTransferModule::kFolderInTheWay, false},
        {"a file onto a link", false, QStringLiteral("/in"), QStringLiteral("in/f.bin"), Standing::Link,
         SimTransferModule::kLinkInTheWay, false},
        {"a file onto a link leading nowhere", false, QStringLiteral("/in"), QStringLiteral("in/f.bin"),
         Standing::LinkNowhere, SimTransferModule::kLinkInTheWay, false},
        {"a file into a folder that is a link", false, QStringLiteral("/in"), QStringLiteral("in"), Standing::Link,
         SimTransferModule::kLinkInTheWay, false},
        {"a file below a link", false, QStringLiteral("/in/deeper"), QStringLiteral("in"), Standing::Link,
         SimTransferModule::kLinkInTheWay, false},
        {"a file onto a link out of the box", false, QStringLiteral("/in"), QStringLiteral("in/f.bin"),
         Standing::LinkOut, SimTransferModule::kLinkInTheWay, false},
        {"a folder onto a file", true, QStringLiteral("/in"), QStringLiteral("in/d"), Standing::File,
         SimTransferModule::kBoxFileInTheWay, true},
        {"a folder onto a link", true, QStringLiteral("/in"), QStringLiteral("in/d"), Standing::Link,
         SimTransferModule::kLinkInTheWay, true},
        {"a folder into a folder that is a link", true, QStringLiteral("/in"), QStringLiteral("in"), Standing::Link,
         SimTransferModule::kLinkInTheWay, true},
        {"a folder onto a link out of the box", true, QStringLiteral("/in"), QStringLiteral("in/d"), Standing::LinkOut,
         SimTransferModule::kLinkInTheWay, true},
        {"a folder below a link", true, QStringLiteral("/in/deeper"), QStringLiteral("in"), Standing::Link,
         SimTransferModule::kLinkInTheWay, true},
    };
    // "elsewhere" lies inside the box and is where an inner link leads; "outside" lies beside the
    // box. Both are part of the picture taken before and after, so a write through a link shows on
    // either side.
    const QString box = module.boxFolder();
    const QString elsewhere = box + QStringLiteral("/elsewhere");
    const QString outside = local(QStringLiteral("outside"));
    write(local(QStringLiteral("home/f.bin")), "the file sent");
    write(local(QStringLiteral("home/d/a.bin")), "a file of the folder sent");
    write(local(QStringLiteral("home/d/sub/b.bin")), "a file below it");
    // Every file, folder and link under the box's folder and beside it, none followed.
    const auto standing = [&] {
        std::map<std::string, std::string> found;
        // Each path is mapped to what it is: the target for a link, the content for a file. Two
        // such maps compared find anything made, removed, changed or swapped. System is in the
        // filter so that links leading nowhere are listed.
        for (const QString &root : {box, outside}) {
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QFileInfo info = it.fileInfo();
                // The link is asked about first, because isFile looks through a link and would
                // describe the file it leads to.
                found[path.toStdString()] = info.isSymLink() ? "link to " + info.symLinkTarget().toStdString()
                                            : info.isFile()  ? "file " + read(path).toStdString()
                                                             : "folder";
            }
        }
        return found;
    };
    // Has to succeed before the in-process tasks below can be added; the service's own road does
    // not use it.
    ASSERT_EQ(module.cloudTaskInit(QStringLiteral("/db"), 1, {}), 0);
    // The engine's own task, run in the process.
    const auto inProcess = [&](const Case &c) {
        const QString src = local(c.folder ? QStringLiteral("home/d") : QStringLiteral("home/f.bin"));
        return transferInProcess({{QStringLiteral("taskType"), 1},
                                  {QStringLiteral("srcPath"), src},
                                  {QStringLiteral("desPath"), c.des},
                                  {QStringLiteral("sourceFileIsDir"), c.folder},
                                  {QStringLiteral("desBuckedId"), 1}});
    };
    // Every obstacle is tried on both roads from the same starting state, so the code expected is
    // one and the same for the two.
    for (const Case &c : cases) {
        for (const bool viaServer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (viaServer ? ", the service's road" : ", the in-process road"));
            QDir(box).removeRecursively();
            QDir(outside).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(box + QStringLiteral("/in")));
            write(elsewhere + QStringLiteral("/d/own.bin"), "the box's own");
            write(elsewhere + QStringLiteral("/f.bin"), "the box's own file");
            write(outside + QStringLiteral("/own.bin"), "beside the box");
            const QString at = box + u'/' + c.at;
            // Clears the place for the obstacle. For "in" this removes the folder made a few lines
            // above, since a link could not be made over it; for a name inside "in" there is
            // nothing yet and nothing happens.
            QDir(at).removeRecursively();
            // The link leads to something of the same shape as what it replaces: "in" to
            // "elsewhere", "in/d" to "elsewhere/d" and "in/f.bin" to "elsewhere/f.bin". An upload
            // that followed it would find fitting names and succeed, so the refusal is due to the
            // link alone.
            const QString leadsTo = c.standing == Standing::LinkOut       ? outside
                                    : c.standing == Standing::LinkNowhere ? local(QStringLiteral("nowhere"))
                                    : c.at == QStringLiteral("in")        ? elsewhere
                                                                          : elsewhere + u'/' + QFileInfo(at).fileName();
            switch (c.standing) {
            case Standing::Folder:
                write(at + QStringLiteral("/own.bin"), "the box's own");
                break;
            case Standing::File:
                write(at, "the box's own");
                break;
            case Standing::Link:
            case Standing::LinkNowhere:
            case Standing::LinkOut:
                ASSERT_TRUE(QFile::link(leadsTo, at));
                break;
            }
            // Taken when the obstacle stands and before the task is added, so the obstacle itself
            // belongs to what must stay.
            const std::map<std::string, std::string> before = standing();
            const QVariantMap done =
                viaServer ? transfer(1, local(c.folder ? QStringLiteral("home/d") : QStringLiteral("home/f.bin")), c.des, c.folder)
                          : inProcess(c);
            EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4) << c.name;
            EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), c.code);
            QStringList failed;
            for (const QVariant &item : done.value(QStringLiteral("errList")).toList()) {
                EXPECT_EQ(item.toMap().value(QStringLiteral("errCode")).toInt(), c.code);
                failed.append(item.toMap().value(QStringLiteral("path")).toString());
            }
            failed.sort();
            // A folder's upload blames each of its files, both with the same code, whereas a
            // single file's upload carries the code on the task alone and lists nothing. The names
            // are sorted because their order is not what is tested.
            const QStringList items = c.itemsFail ? QStringList{local(QStringLiteral("home/d/a.bin")),
                                                                local(QStringLiteral("home/d/sub/b.bin"))}
                                                  : QStringList();
            EXPECT_EQ(failed, items);
            // The whole picture and not just the target: no folder may have been made on the way
            // before the refusal, and no part file left.
            EXPECT_EQ(standing(), before);
        }
    }
}

TEST_F(SimTransferModuleTest, BothDownloadRoadsRefuseALinkOnTheBoxAlike)
{
    // Where the link on the box's side leads. The code depends on it, since a link that stays
    // inside the box is judged differently from one that leaves it.
    enum class Leads { Inside, Outside, Nowhere };
    struct Case
    {
        const char *name;
        bool folder;  // /in/d downloaded, or /in/f.bin
        QString at;   // where the link stands, under the box's folder
        Leads leads;
        qint32 code;
    };
    // The service takes no task of a path leading out of the box, through a link or to nowhere
    // (kBadArgument, as it is added); the box's port answers a link inside it 404, which fails
    // a file's download as a file gone and a folder's, its listing refused, as the box refusing.
    const Case cases[] = {
        {"a file that is a link", false, QStringLiteral("in/f.bin"), Leads::Inside, SimTransferModule::kSourceGone},
        {"a file that is a link out of the box", false, QStringLiteral("in/f.bin"), Leads::Outside,
         SimTransferModule::kBadArgument},
        {"a file that is a link leading nowhere", false, QStringLiteral("in/f.bin"), Leads::Nowhere,
         SimTransferModule::kBadArgument},
        {"a file below a link", false, QStringLiteral("in"), Leads::Inside, SimTransferModule::kSourceGone},
        {"a file below a link out of the box", false, QStringLiteral("in"), Leads::Outside, SimTransferModule::kBadArgument},
        {"a folder that is a link", true, QStringLiteral("in/d"), Leads::Inside, SimTransferModule::kBoxRefused},
        {"a folder that is a link out of the box", true, QStringLiteral("in/d"), Leads::Outside,
         SimTransferModule::kBadArgument},
        {"a folder below a link", true, QStringLiteral("in"), Leads::Inside, SimTransferModule::kBoxRefused},
        {"a folder below a link out of the box", true, QStringLiteral("in"), Leads::Outside, SimTransferModule::kBadArgument},
    };
    const QString box = module.boxFolder();
    const QString elsewhere = box + QStringLiteral("/elsewhere");
    const QString outside = local(QStringLiteral("outside"));
    ASSERT_EQ(module.cloudTaskInit(QStringLiteral("/db"), 1, {}), 0);
    // The engine's own numbers differ from the service's: here a download is type 2, while the
    // same download is added to the service as type 0 further down. The box is the source, so it
    // is the source that names the bucket.
    const auto inProcess = [&](const Case &c, const QString &des) {
        return transferInProcess({{QStringLiteral("taskType"), 2},
                                  {QStringLiteral("srcPath"), c.folder ? QStringLiteral("/in/d") : QStringLiteral("/in/f.bin")},
                                  {QStringLiteral("desPath"), des},
                                  {QStringLiteral("sourceFileIsDir"), c.folder},
                                  {QStringLiteral("srcBuckedId"), 1}});
    };
    int round = 0;
    for (const Case &c : cases) {
        for (const bool viaServer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (viaServer ? ", the service's road" : ", the in-process road"));
            QDir(box).removeRecursively();
            QDir(outside).removeRecursively();
            // The same files where each link leads, and the box's own in their place.
            for (const QString &there : {elsewhere, outside}) {
                write(there + QStringLiteral("/f.bin"), "where the link leads");
                write(there + QStringLiteral("/d/own.bin"), "where the link leads, below");
            }
            const QString at = box + u'/' + c.at;
            // The box's folder was just removed. For a link deeper inside, the folder that holds
            // it has to be made first, while for "in" that is the box's folder itself.
            ASSERT_TRUE(QDir().mkpath(QFileInfo(at).path()));
            // For "in" the link leads to the folder as a whole; for "in/d" or "in/f.bin" it leads
            // to the entry of that name in there. What it leads to exists in all but the third
            // kind, so following it would bring bytes down.
            const QString leadsTo = c.leads == Leads::Nowhere ? local(QStringLiteral("nowhere"))
                                    : (c.leads == Leads::Outside ? outside : elsewhere)
                                          + (c.at == QStringLiteral("in") ? QString() : u'/' + QFileInfo(at).fileName());
            ASSERT_TRUE(QFile::link(leadsTo, at));
            const QString des = local(QStringLiteral("down-%1").arg(++round));
            ASSERT_TRUE(QDir().mkpath(des));
            // The code the task fails with, or the service's refusal to take it.
            qint32 failed = -1;
            // The service may turn the task down when it is added or take it and fail it later,
            // and both end in the same variable. An answer of 0 means it was taken, and the code
            // then comes from the task.
            if (viaServer) {
                const QByteArray src = c.folder ? "/in/d" : "/in/f.bin";
                const auto answer = post("add", {{QStringLiteral("task_type"), 0},
                                                 {QStringLiteral("des_path"), des},
                                                 {QStringLiteral("task_list"),
                                                  QJsonArray{QJsonObject{{QStringLiteral("path"), QString::fromLatin1(src)},
                                                                         {QStringLiteral("is_dir"), c.folder ? 1 : 0}}}}});
                const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
                failed = reply.value(QStringLiteral("error_code")).toInt(-1);
                if (failed == 0) {
                    const int id = reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids"))
                                       .toArray().at(0).toInt();
                    const QVariantMap done = module.waitForTask(id).value_or(QVariantMap());
                    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
                    // No list of single files, for a folder either: the folder's listing was
                    // refused, so there were no items to blame.
                    EXPECT_FALSE(done.contains(QStringLiteral("errList")));
                    failed = done.value(QStringLiteral("errorCode")).toInt();
                }
            } else {
                const QVariantMap done = inProcess(c, des);
                EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
                EXPECT_FALSE(done.contains(QStringLiteral("errList")));
                failed = done.value(QStringLiteral("errorCode")).toInt();
            }
            EXPECT_EQ(failed, c.code);
            // Nothing of where the link leads came down.
            QDirIterator landed(des, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            // The listing covers hidden names, so part files count as well. The text after the
            // check is evaluated just when it fails, at which point there is a file to name.
            EXPECT_FALSE(landed.hasNext()) << landed.next().toStdString();
        }
    }
}

TEST_F(SimTransferModuleTest, AServiceCopyOrMoveOnTheBoxGoesThroughNoLink)
{
    // The box's own /in/f.bin copied or moved into /to by the service. A link at its name or on
    // its way is no file of the box: leading inside, the task fails as the file missing; out of
    // it, as a path the service takes no task of. Nothing where a link leads is read, moved or
    // counted.
    struct Case
    {
        const char *name;
        int type;   // 3 copy, 4 move
        QString at; // where the link stands, under the box's folder; "" for none
        bool out;   // leading out of the box
        qint32 code;
        std::string landed; // what is under /to afterwards
    };
    const Case cases[] = {
        {"a copy of the box's own", 3, {}, false, 0, "/f.bin=the box's own"},
        {"a move of the box's own", 4, {}, false, 0, "/f.bin=the box's own"},
        {"a copy of a link", 3, QStringLiteral("in/f.bin"), false, SimTransferModule::kNoSuchFile, ""},
        {"a move of a link", 4, QStringLiteral("in/f.bin"), false, SimTransferModule::kNoSuchFile, ""},
        {"a copy of a link out of the box", 3, QStringLiteral("in/f.bin"), true, SimTransferModule::kBadArgument, ""},
        {"a copy below a link", 3, QStringLiteral("in"), false, SimTransferModule::kNoSuchFile, ""},
        {"a move below a link", 4, QStringLiteral("in"), false, SimTransferModule::kNoSuchFile, ""},
        {"a move below a link out of the box", 4, QStringLiteral("in"), true, SimTransferModule::kBadArgument, ""},
    };
    const QString box = module.boxFolder();
    const QString elsewhere = box + QStringLiteral("/elsewhere");
    const QString outside = local(QStringLiteral("outside"));
    // Describes a folder as one line of "name=content" pairs, relative to the folder, such as
    // "/f.bin=the box's own". The paths are sorted first because the iterator promises no order,
    // and links are described by their target and not followed. A folder that does not exist gives
    // an empty text.
    const auto under = [](const QString &root) {
        std::string found;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        QStringList paths;
        while (it.hasNext())
            paths.append(it.next());
        paths.sort();
        for (const QString &path : std::as_const(paths)) {
            const QFileInfo info(path);
            QFile file(path);
            // Appended piece by piece: GCC 12 at -O3 takes `const char* + std::string&&` for an
            // overlapping copy and fails the release build under -Werror=restrict.
            std::string what;
            if (info.isSymLink())
                what.append("link to ").append(info.symLinkTarget().toStdString());
            else if (info.isDir())
                what = "folder";
            else
                what = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("unreadable");
            if (!found.empty())
                found += ' ';
            found.append(path.mid(root.size()).toStdString()).append(1, '=').append(what);
        }
        return found;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(box).removeRecursively();
        QDir(outside).removeRecursively();
        write(box + QStringLiteral("/in/f.bin"), "the box's own");
        // The files behind the links are longer than the box's own, so a size taken through a link
        // would differ from the one expected below.
        for (const QString &there : {elsewhere, outside})
            write(there + QStringLiteral("/in/f.bin"), "where the link leads, at greater length");
        if (!c.at.isEmpty()) {
            // One of the two takes effect: the first removes the place when it is a folder, the
            // second when it is a file. Afterwards the name is free for the link.
            QDir(box + u'/' + c.at).removeRecursively();
            QFile::remove(box + u'/' + c.at);
            ASSERT_TRUE(QFile::link((c.out ? outside : elsewhere) + u'/' + c.at, box + u'/' + c.at));
        }
        const std::string elsewhereBefore = under(elsewhere);
        const std::string outsideBefore = under(outside);
        // The code the task fails with, or the service's refusal to take it.
        const auto answer = post("add", {{QStringLiteral("task_type"), c.type},
                                         {QStringLiteral("des_path"), QStringLiteral("/to")},
                                         {QStringLiteral("task_list"),
                                          QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("/in/f.bin")},
                                                                 {QStringLiteral("is_dir"), 0}}}}});
        const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
        qint32 failed = reply.value(QStringLiteral("error_code")).toInt(-1);
        // The bad argument comes back from the add itself and no task exists then. Otherwise the
        // task's own code replaces the 0 of the add.
        if (failed == 0) {
            const int id = reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray()
                               .at(0).toInt();
            const QVariantMap done = module.waitForTask(id, kAnswerWaitMs).value_or(QVariantMap());
            failed = done.value(QStringLiteral("errorCode")).toInt();
            // "the box's own" is 13 bytes long, which is the total counted for a task that went
            // through. A failed one must count 0, so not even the size of the file behind the link
            // was taken.
            EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), failed == 0 ? 3 : 4);
            // Counted as the file opened: nothing of where a link leads.
            EXPECT_EQ(done.value(QStringLiteral("total_bytes")).toULongLong(), failed == 0 ? 13u : 0u);
        }
        EXPECT_EQ(failed, c.code);
        EXPECT_EQ(under(box + QStringLiteral("/to")), c.landed);
        EXPECT_EQ(under(elsewhere), elsewhereBefore);
        EXPECT_EQ(under(outside), outsideBefore);
        // The source is still there after a copy and after anything refused. It is gone just when
        // a move succeeded.
        EXPECT_EQ(QFileInfo::exists(box + QStringLiteral("/in/f.bin")), c.type == 3 || c.code != 0);
    }
}

TEST_F(SimTransferModuleTest, ABackupFolderIsMadeThroughNoLink)
{
    // A phone's backup folder is made one folder at a time, through no link: a link at its name
    // or on its way, wherever it leads, is a path the service takes none of, nothing is made
    // where it leads and the phone keeps no folder.
    struct Case
    {
        const char *name;
        QString path;
        QString at; // where a link stands, under the box's folder; "" for none
        bool out;   // leading out of the box
        qint32 code;
    };
    // The first two rows show that a folder may be new or may already be there. The others put a
    // link at the last name or further up, leading inside the box or out of it, and expect the
    // same code for all four.
    const Case cases[] = {
        {"a new folder", QStringLiteral("/bk/phone/new"), {}, false, 0},
        {"a folder there", QStringLiteral("/bk/phone"), {}, false, 0},
        {"a link at its name", QStringLiteral("/bk/phone"), QStringLiteral("bk/phone"), false,
         SimTransferModule::kBadArgument},
        {"a link at its name out of the box", QStringLiteral("/bk/phone"), QStringLiteral("bk/phone"), true,
         SimTransferModule::kBadArgument},
        {"a link on its way", QStringLiteral("/bk/phone/new"), QStringLiteral("bk/phone"), false,
         SimTransferModule::kBadArgument},
        {"a link on its way out of the box", QStringLiteral("/bk/phone/new"), QStringLiteral("bk"), true,
         SimTransferModule::kBadArgument},
    };
    const QString box = module.boxFolder();
    const QString elsewhere = box + QStringLiteral("/elsewhere");
    const QString outside = local(QStringLiteral("outside"));
    // Just the names are listed, sorted into one line, which is enough here: the danger is a
    // folder made where a link leads, not changed content.
    const auto under = [](const QString &root) {
        QStringList found;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next().mid(root.size()));
        found.sort();
        return found.join(u' ').toStdString();
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(box).removeRecursively();
        QDir(outside).removeRecursively();
        // The same folders exist in the box and at both places a link may lead to, so a path
        // followed through the link would be found complete or lack just its last folder, which
        // would then be made there.
        for (const QString &there : {box, elsewhere, outside})
            ASSERT_TRUE(QDir().mkpath(there + QStringLiteral("/bk/phone")));
        if (!c.at.isEmpty()) {
            ASSERT_TRUE(QDir(box + u'/' + c.at).removeRecursively());
            ASSERT_TRUE(QFile::link((c.out ? outside : elsewhere) + u'/' + c.at, box + u'/' + c.at));
        }
        const std::string elsewhereBefore = under(elsewhere);
        const std::string outsideBefore = under(outside);
        // A new phone name each time, so a folder accepted in an earlier row cannot answer for a
        // later one.
        const QString phone = QStringLiteral("phone-%1").arg(++round);
        EXPECT_EQ(module.setBackupEnvironment(phone, c.path), c.code);
        // Asks the module what it remembers for the phone: 0 when the folder was accepted, 1 when
        // it was not, so a refusal must also leave no record.
        EXPECT_EQ(module.verifyBackupEnvironment(phone, c.path), c.code == 0 ? 0 : 1);
        if (c.code == 0) {
            const QFileInfo made(box + c.path);
            // isDir alone looks through a link, so the second half is needed to tell a real folder
            // from a link to one.
            EXPECT_TRUE(made.isDir() && !made.isSymLink());
        }
        EXPECT_EQ(under(elsewhere), elsewhereBefore);
        EXPECT_EQ(under(outside), outsideBefore);
    }
}

TEST_F(SimTransferModuleTest, AFolderDownloadReadsNothingThroughALinkSwappedInWhileItGoes)
{
    // The box's /d holds a.bin and sub/y.bin. As a.bin lands, a folder of the download (the
    // one below, or the top itself) is moved aside and a link to a folder of the box holding
    // the same names stands in its stead: the download goes on from what it opened, through
    // no link, and nothing of where the link leads comes down.
    struct Case
    {
        const char *name;
        QString swapped;     // under the box's folder
        qint32 code;         // the task's
        QByteArray landedY;  // what lands as sub/y.bin, "" for nothing
    };
    // The two swaps end differently. With "sub" exchanged, the file in it cannot be reached
    // without passing the link and counts as gone. With the top exchanged, the download still
    // holds the folder it opened, finds the real "sub" from there and finishes with the box's own
    // bytes.
    const Case cases[] = {
        {"the folder below", QStringLiteral("d/sub"), SimTransferModule::kSourceGone, QByteArray()},
        {"the top folder", QStringLiteral("d"), 0, "the box's own, below"},
    };
    const QString box = module.boxFolder();
    const QString elsewhere = box + QStringLiteral("/elsewhere");
    ASSERT_EQ(module.cloudTaskInit(QStringLiteral("/db"), 1, {}), 0);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(box).removeRecursively();
        write(box + QStringLiteral("/d/a.bin"), "the box's own");
        write(box + QStringLiteral("/d/sub/y.bin"), "the box's own, below");
        write(elsewhere + QStringLiteral("/d/a.bin"), "where the link leads");
        write(elsewhere + QStringLiteral("/d/sub/y.bin"), "where the link leads, below");
        const QString aside = local(QStringLiteral("aside-%1").arg(++round));
        const QString des = local(QStringLiteral("down-%1").arg(round));
        ASSERT_TRUE(QDir().mkpath(des));
        // Guards against a second swap when another file of that name is announced, and afterwards
        // proves that the swap took place at all.
        std::atomic<bool> swappedIn{false};
        {
            QMutexLocker locker(&fake().mutex);
            // Runs on the download's own thread as a file is announced, so the exchange falls
            // between two files. It captures local variables by reference and is therefore taken
            // out again below, before they go at the end of the pass.
            fake().onNotify = [&](const QString &landed) {
                if (!landed.endsWith(QStringLiteral("/a.bin")) || swappedIn.exchange(true))
                    return;
                // Moved and not deleted, so the files a download already holds open stay complete.
                // The folder it goes to lies outside the box, where the download could not come
                // upon it under the box's paths.
                QDir().rename(box + u'/' + c.swapped, aside);
                QFile::link(elsewhere + u'/' + c.swapped, box + u'/' + c.swapped);
            };
        }
        ASSERT_EQ(module.addTasks({QVariantMap{{QStringLiteral("taskType"), 2},
                                               {QStringLiteral("srcPath"), QStringLiteral("/d")},
                                               {QStringLiteral("desPath"), des},
                                               {QStringLiteral("sourceFileIsDir"), true},
                                               {QStringLiteral("srcBuckedId"), 1}}}),
                  0);
        const QVariantList listed = module.taskList(0, 0, {}, {}).value.toList();
        ASSERT_FALSE(listed.isEmpty());
        const int id = listed.last().toMap().value(QStringLiteral("taskId")).toInt();
        // The hook is in place before the task is started, since the first file may land at once.
        ASSERT_EQ(module.startTask({{QStringLiteral("taskId"), id}}, {}), 0);
        const QVariantMap done = module.waitForTask(id, kAnswerWaitMs).value_or(QVariantMap());
        {
            QMutexLocker locker(&fake().mutex);
            fake().onNotify = nullptr;
        }
        // Both checks are fatal: if the exchange had not happened, the results below would say
        // nothing about links.
        ASSERT_TRUE(swappedIn.load());
        ASSERT_TRUE(QFileInfo(box + u'/' + c.swapped).isSymLink());
        EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), c.code);
        EXPECT_EQ(read(des + QStringLiteral("/d/a.bin")).toStdString(), "the box's own");
        EXPECT_EQ(read(des + QStringLiteral("/d/sub/y.bin")).toStdString(), c.landedY.toStdString());
        // Reading gives an empty array for a missing file and for an empty one, so the existence
        // is checked by itself: a file left empty would be wrong too.
        EXPECT_EQ(QFileInfo::exists(des + QStringLiteral("/d/sub/y.bin")), !c.landedY.isEmpty());
    }
}

TEST_F(SimTransferModuleTest, DownloadsReportProgressAndCanBeCancelled)
{
    QDir().mkpath(module.boxFilePath(QStringLiteral("/d")));
    write(module.boxFilePath(QStringLiteral("/d/x.bin")), QByteArray(2 * 1024 * 1024 + 1, 'x'));
    // The event block is called from the thread that downloads, so the list of events has a lock
    // of its own, which the wait below takes at each poll.
    QMutex mutex;
    QList<QVariantMap> events;
    const KVPPCEventBlock block = [&](const QVariantMap &event) {
        QMutexLocker locker(&mutex);
        events.append(event);
    };
    const QString target = folder.filePath(QStringLiteral("x.bin"));
    // Three refusals answered by the call itself: a file the box does not have, a task flag of 0,
    // and a bucket that does not exist. Each differs from the accepted call below in one argument,
    // and a refused call leaves the target free for the good one.
    EXPECT_EQ(module.downloadFile(QStringLiteral("/d/missing"), 1, target, 3, block), SimTransferModule::kNoSuchFile);
    EXPECT_EQ(module.downloadFile(QStringLiteral("/d/x.bin"), 1, target, 0, block), SimTransferModule::kBadArgument);
    EXPECT_EQ(module.downloadFile(QStringLiteral("/d/x.bin"), 77, target, 3, block), SimTransferModule::kNoSuchBucket);
    ASSERT_EQ(module.downloadFile(QStringLiteral("/d/x.bin"), 1, target, 3, block), 0);
    EXPECT_EQ(module.cancelDownload(99), SimTransferModule::kNoSuchTask);
    // An event with status 2 or more is an end, good or bad, so a failed download also ends the
    // wait and the next check then says which it was.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&mutex);
        return !events.isEmpty() && events.last().value(QStringLiteral("status")).toInt() >= 2;
    }));
    QMutexLocker locker(&mutex);
    EXPECT_EQ(events.last().value(QStringLiteral("status")).toInt(), 2);
    EXPECT_EQ(events.last().value(QStringLiteral("taskFlag")).toInt(), 3);
    // The last event has to report the whole size, one byte more than two megabytes, so progress
    // counted in whole blocks would be off.
    EXPECT_EQ(events.last().value(QStringLiteral("cur_progress")).toULongLong(), 2u * 1024 * 1024 + 1);
    EXPECT_EQ(QFileInfo(target).size(), 2 * 1024 * 1024 + 1);
}

// ---- backup through the callbacks

TEST_F(SimTransferModuleTest, BackupReadsItsItemsThroughTheCallbacksAndReportsTheirFailure)
{
    write(local(QStringLiteral("home/p1.jpg")), "one");
    write(local(QStringLiteral("home/p2.jpg")), "two!");
    QStringList identified;
    int emptyCalls = 0;
    // The two shapes an item may have: a plain path, used as it is, and an identifier with a name,
    // which has to be turned into a path by the second source function.
    QVariantList items{local(QStringLiteral("home/p1.jpg")),
                       QVariantMap{{QStringLiteral("identifier"), QStringLiteral("ID-2")},
                                   {QStringLiteral("name"), QStringLiteral("p2.jpg")}}};
    // Three functions: one gives the list, one resolves an identifier to a path, and one is told
    // that there is nothing to back up. They capture by reference, so the list emptied later in
    // the test is what the next backup sees.
    module.setBackupSources({[&] { return items; },
                             [&](const QString &identifier, const QString &name) {
                                 identified.append(identifier);
                                 return identifier == QLatin1String("ID-2") ? local(QStringLiteral("home/")) + name
                                                                            : QString();
                             },
                             [&] { ++emptyCalls; }});
    ASSERT_EQ(module.setBackupEnvironment(QStringLiteral("phone"), QStringLiteral("/backup")), 0);
    EXPECT_EQ(module.startBackup(1, 0, QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("/backup"), 9, {}),
              SimTransferModule::kNoSuchBucket);

    // Starts a backup of one type and finds its task by that type, since the start answers a code
    // and no id. Each run in this test uses a type of its own, so an earlier run's task is not
    // picked up again.
    auto runBackup = [&](qint32 type) {
        EXPECT_EQ(module.startBackup(type, 0, QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("/backup"), 1, {}),
                  0);
        const qint32 taskId = module.singleBackupTask(type).value.toMap().value(QStringLiteral("taskId")).toInt();
        return module.waitForTask(taskId).value_or(QVariantMap());
    };
    QVariantMap done = runBackup(1);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    // The resolving function is asked for the second item alone; the plain path did not need it.
    EXPECT_EQ(identified, QStringList{QStringLiteral("ID-2")});
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/backup/p1.jpg"))), "one");
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/backup/p2.jpg"))), "two!");

    {
        QMutexLocker locker(&fake().mutex);
        // A limit of 0 fails the first read of any file that has content. Both items fail, so the
        // error list holds two while the task carries the code of the failed read.
        fake().failAfter = 0;
    }
    done = runBackup(2);
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kStreamReadFailed);
    EXPECT_EQ(done.value(QStringLiteral("errList")).toList().size(), 2);

    // With no items the backup is still accepted when started and fails in its run. The third
    // function is called once, and was not called by the two runs that had something to do.
    items.clear();
    done = runBackup(3);
    EXPECT_EQ(done.value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kNoSuchAssets);
    EXPECT_EQ(emptyCalls, 1);
}


TEST_F(SimTransferModuleTest, EveryOperationAnswersAndBadInputGetsACode)
{
    auto code = [](const kv::test::RawHttpAnswer &answer) {
        return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error_code")).toInt(-1);
    };
    auto object = [](const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); };
    // Cases in sequence against one service, and their order counts: "init" names a road on the
    // way, and the "deinit" near the end takes it away, which is checked after the loop. No task
    // is waiting, so nothing tries the road in between.
    struct Case
    {
        QByteArray opt;
        QJsonObject body;
        int code;
    };
    // Each operation appears with a body it takes and, for most, with one where a single field has
    // the wrong type or range: a number for a user, a text for a port, 70000 where a port ends at
    // 65535, a text or a number for a list.
    const QList<Case> cases = {
        {"set_device_info", object(R"({"user_id":"ann", "device_id":"box1"})"), 0},
        {"set_device_info", object(R"({"user_id":5, "device_id":"box1"})"), SimTransferModule::kBadArgument},
        {"init", object(R"({"ip":"127.0.0.1", "port":13111, "kid":"k"})"), 0},
        {"init", object(R"({"ip":"127.0.0.1", "port":"13111", "kid":"k"})"), SimTransferModule::kBadArgument},
        {"init", object(R"({"ip":"127.0.0.1", "port":70000, "kid":"k"})"), SimTransferModule::kBadArgument},
        {"get_count_by_type", object(R"({"task_status":1, "task_type":2})"), 0},
        {"get_count_by_type", object(R"({"task_status":"1"})"), SimTransferModule::kBadArgument},
        {"retry", object(R"({"task_list":[]})"), 0},
        {"retry", object(R"({"task_list":"all"})"), SimTransferModule::kBadArgument},
        {"stop", object(R"({"task_list":3})"), SimTransferModule::kBadArgument},
        {"backup_stop", object(R"({"id":"x"})"), SimTransferModule::kBadArgument},
        {"deinit", object(R"({})"), 0},
        {"no_such_thing", object(R"({})"), SimTransferModule::kNoSuchOperation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opt.constData());
        EXPECT_EQ(code(post(c.opt, c.body)), c.code);
    }
    EXPECT_FALSE(module.serviceRoute()); // the last deinit forgot the road

    // A huge body is refused before it is parsed.
    const auto huge = kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=get_list", host(),
                                        "{\"x\":\"" + QByteArray(5 * 1024 * 1024, 'a') + "\"}");
    // Refused by its size, with the HTTP status and the code both saying so. The body is valid
    // JSON of a little over 5 MiB, so it is not its content that is refused.
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(code(huge), SimTransferModule::kBodyTooLarge);

    // Tasks added after set_device_info carry its account and box, and are counted by them.
    write(local(QStringLiteral("home/a.txt")), "abc");
    // The road was forgotten by the "deinit" above and the account set by the cases may have
    // changed, so both are named again before a task is added.
    post("init", initBody(privatePort.port()));
    post("set_device_info", object(R"({"user_id":"ann","device_id":"box1"})"));
    transfer(1, local(QStringLiteral("home/a.txt")), QStringLiteral("/"));
    const auto counted = post("get_count_by_type",
                              object(R"({"user_id":"ann","device_id":"box1","task_status":0,"task_type":2})"));
    // The one upload is counted for its own account and box and not for another user. The default
    // of -1 in the second check keeps a missing count from passing as 0.
    EXPECT_EQ(QJsonDocument::fromJson(counted.body).object().value(QStringLiteral("data")).toObject().value(QStringLiteral("count")).toInt(), 1);
    const auto other = post("get_count_by_type", object(R"({"user_id":"bob","task_status":0,"task_type":2})"));
    EXPECT_EQ(QJsonDocument::fromJson(other.body).object().value(QStringLiteral("data")).toObject().value(QStringLiteral("count")).toInt(-1), 0);
}


TEST_F(SimTransferModuleTest, DeinitPausesARunningTransferAndTheNextInitResumesIt)
{
    const QByteArray content(3 * 1024 * 1024, 'r');
    write(local(QStringLiteral("home/r.bin")), content);
    auto object = [](const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); };
    // Counts how often the engine asks about the source. It is atomic because the asking happens
    // on the upload's thread while the test thread reads it.
    std::atomic<int> asked{0};
    // The first read of the source is where the road goes away.
    fake().onChildInfo = [this, &asked, object](const QString &) {
        if (asked++ == 0)
            post("deinit", object("{}"));
    };
    const auto added = post("add", object(QStringLiteral(R"({"task_type":1,"des_path":"/in","task_list":[{"path":"%1","is_dir":0}]})")
                                              .arg(local(QStringLiteral("home/r.bin")))
                                              .toUtf8()
                                              .constData()));
    const int taskId = QJsonDocument::fromJson(added.body).object().value(QStringLiteral("data")).toObject()
                           .value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    // Waits until the row is paused, and accepts an empty list as "not yet". The stop reaches the
    // running upload some time after the "deinit" was answered.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const auto rows = QJsonDocument::fromJson(post("get_list", object("{}")).body).object()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
        return !rows.isEmpty() && rows.at(0).toObject().value(QStringLiteral("status")).toInt() == 2; // paused
    }));
    EXPECT_FALSE(module.serviceRoute());
    post("init", initBody(privatePort.port()));
    const auto done = module.waitForTask(taskId);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/r.bin"))), content);
    // At least two: the resumed run asks about the source again and does not rely on what the
    // first one was told.
    EXPECT_GE(asked.load(), 2);
    fake().onChildInfo = nullptr;
}

// ---- failures, their causes, and what a download leaves behind

TEST_F(SimTransferModuleTest, AFailedDownloadCarriesItsCauseAndLeavesNoPartOnceDeleted)
{
    write(module.boxFilePath(QStringLiteral("/f.bin")), QByteArray(64 * 1024, 'f'));
    const QString home = local(QStringLiteral("home"));
    // Each case names the source, the target folder, an optional probe for the free space and the
    // code that must come of them. All three are accepted when added and fail in their run.
    struct Case
    {
        const char *name;
        QString src;
        QString des;
        std::function<qint64(const QString &)> freeSpace;
        int code;
    };
    // Made before the cases, which store its path. It is fatal when it is not ready, since the
    // second case would otherwise download into a writable folder and succeed.
    kv::test::ReadOnlyFolder readOnly(local(QStringLiteral("readonly")));
    ASSERT_TRUE(readOnly.ready());
    const Case cases[] = {
        {"gone on the box", QStringLiteral("/missing.bin"), home, nullptr, SimTransferModule::kSourceGone},
        {"folder not writable", QStringLiteral("/f.bin"), readOnly.path(), nullptr, SimTransferModule::kFolderNotWritable},
        {"no room left", QStringLiteral("/f.bin"), home, [](const QString &) { return qint64(1000); },
         SimTransferModule::kDiskFull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty function puts the real check back, so the probe of the last case does not reach
        // beyond it. That one reports 1000 bytes of room for a file of 65536.
        module.setFreeSpaceProbe(c.freeSpace);
        const int id = addDownload(c.src, c.des);
        ASSERT_GT(id, 0);
        const auto done = module.waitForTask(id);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 4);
        EXPECT_EQ(done->value(QStringLiteral("errorCode")).toInt(), c.code);
        // The service's row has to carry the same code as the task's dictionary: the row is what a
        // page shows.
        const QJsonObject row = rowOf(id);
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
        EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), c.code);
        // The folder is looked at after the deletion, hidden names included, so a part file left
        // behind by the failed run would be found.
        EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        EXPECT_TRUE(QDir(c.des).entryList(QDir::Files | QDir::Hidden).isEmpty())
            << QDir(c.des).entryList(QDir::Files | QDir::Hidden).join(u',').toStdString();
    }
    module.setFreeSpaceProbe(nullptr);

    // A disk that really fills up: the write fails as disk full, and deleting the task takes
    // the part it left.
    kv::test::SmallDisk small(local(QStringLiteral("small")), 256 * 1024);
    ASSERT_TRUE(small.ready() || ::geteuid() != 0); // root can always mount one
    if (small.ready()) {
        write(module.boxFilePath(QStringLiteral("/large.bin")), QByteArray(1024 * 1024, 'l'));
        module.setFreeSpaceProbe([](const QString &) { return qint64(-1); }); // the disk does not say beforehand
        const int id = addDownload(QStringLiteral("/large.bin"), local(QStringLiteral("small")));
        const auto done = module.waitForTask(id);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kDiskFull);
        // The part survives the failure, since the task might be taken up again. It goes with the
        // task when that is deleted.
        EXPECT_TRUE(QFile::exists(partIn(local(QStringLiteral("small")), QStringLiteral("large.bin"))));
        EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        // (Removed by a worker of the service, off the thread that answers: a disk that hangs
        // holds nothing else.)
        EXPECT_TRUE(kv::test::waitUntil(
            [&] { return QDir(local(QStringLiteral("small"))).entryList(QDir::Files | QDir::Hidden).isEmpty(); }));
        module.setFreeSpaceProbe(nullptr);
    }
}

TEST_F(SimTransferModuleTest, ABoxThatWentAwayFailsTheDownloadAndTheNextInitTakesItUpFromTheByteReached)
{
    QByteArray content(32 * 1024 * 1024, Qt::Uninitialized);
    // The multiplication alone repeats after 256 bytes; the shifted term changes the pattern from
    // one 8 KiB block to the next. Bytes 0 and 256 are both 0 while byte 8192 is 1, so a resumed
    // download that went on from the wrong place would not match, even when it was off by a round
    // number.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 + (i >> 13));
    write(module.boxFilePath(QStringLiteral("/big.bin")), content);
    const quint16 boxPort = privatePort.port();
    // The box goes away as the first bytes arrive.
    std::atomic<int> asked{0};
    std::atomic<qint64> reachedAtResume{-1};
    int id = 0;
    // The probe is called when bytes are about to be written, which makes it a fixed point inside
    // the transfer. The box's port is closed there once; the file is large enough that much of it
    // is still to come.
    module.setFreeSpaceProbe([&](const QString &) {
        if (asked++ == 0)
            privatePort.stop();
        return qint64(-1);
    });
    id = addDownload(QStringLiteral("/big.bin"), local(QStringLiteral("home")));
    auto failed = module.waitForTask(id);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value(QStringLiteral("taskStatus")).toInt(), 4);
    EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
    // What the row says was reached has to lie strictly between nothing and everything, and to be
    // the size of the part file exactly, since the next run goes on from that number.
    const qint64 reached = rowOf(id).value(QStringLiteral("completed_size")).toInteger();
    EXPECT_GT(reached, 0);
    EXPECT_LT(reached, content.size());
    EXPECT_EQ(QFileInfo(partIn(local(QStringLiteral("home")), QStringLiteral("big.bin"))).size(), reached);
    EXPECT_FALSE(QFile::exists(local(QStringLiteral("home/big.bin"))));

    // The watch finds the route gone, then back: deinit leaves the failed task as it is, the
    // next init takes it up where it stopped.
    EXPECT_EQ(code("deinit", {}), 0);
    EXPECT_EQ(rowOf(id).value(QStringLiteral("status")).toInt(), 4);
    // The port is opened again under its old number, which the body of the coming "init" names.
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
    module.setFreeSpaceProbe([&](const QString &) {
        qint64 expected = -1;
        // Keeps the first value and ignores later ones: the exchange succeeds just while the
        // variable still holds -1. The first call of the resumed run thus records where it began,
        // and the calls after it, with more bytes done, change nothing.
        reachedAtResume.compare_exchange_strong(expected, rowOf(id).value(QStringLiteral("completed_size")).toInteger());
        return qint64(-1);
    });
    EXPECT_EQ(code("init", initBody(boxPort)), 0);
    const auto done = module.waitForTask(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    // Equality is what proves the resume. A download begun again from 0 would end with the same
    // content, and just this number would differ.
    EXPECT_EQ(reachedAtResume.load(), reached);
    EXPECT_EQ(read(local(QStringLiteral("home/big.bin"))), content);
    EXPECT_TRUE(QDir(local(QStringLiteral("home"))).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden).isEmpty());
    module.setFreeSpaceProbe(nullptr);
}

TEST_F(SimTransferModuleTest, AFailedTaskIsTakenUpByStartAndBegunAnewByRetry)
{
    const QString home = local(QStringLiteral("home"));
    for (const char *opt : {"start", "retry"}) {
        SCOPED_TRACE(opt);
        // A name for each operation, so the second round does not find the file of the first one
        // on the box and can fail as it has to.
        const QString name = QStringLiteral("late-%1.bin").arg(QLatin1String(opt));
        const int id = addDownload(u'/' + name, home);
        const auto failed = module.waitForTask(id);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kSourceGone);
        // The file turns up on the box; asking again brings it.
        write(module.boxFilePath(u'/' + name), "now here");
        EXPECT_EQ(code(opt, {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return rowOf(id).value(QStringLiteral("status")).toInt() == 3; }));
        // The cause of the earlier failure has to be gone from the row once the task has
        // succeeded. The default of -1 tells a cleared code from a missing one.
        EXPECT_EQ(rowOf(id).value(QStringLiteral("err_no")).toInt(-1), 0);
        EXPECT_EQ(read(home + u'/' + name), "now here");
        // A finished task is not started again.
        EXPECT_EQ(code(opt, {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        EXPECT_EQ(rowOf(id).value(QStringLiteral("status")).toInt(), 3);
        EXPECT_FALSE(QFile::exists(home + u'/' + name + QStringLiteral("(1)")));
    }
}

TEST_F(SimTransferModuleTest, ADownloadNeverReplacesALocalFile)
{
    const QString home = local(QStringLiteral("home"));
    // Four shapes of name: with an extension, without one, beginning with a dot, and with two
    // dots. Each box file holds its own name, so a mix-up between them would show.
    for (const char *name : {"photo.jpg", "README", ".profile", "archive.tar.gz"})
        write(module.boxFilePath(QLatin1String("/") + QLatin1String(name)), QByteArray("box ") + name);
    write(home + QStringLiteral("/photo.jpg"), "edited by the user");
    write(home + QStringLiteral("/photo(1).jpg"), "an older copy");
    write(home + QStringLiteral("/README"), "mine");
    write(home + QStringLiteral("/.profile"), "mine too");
    write(home + QStringLiteral("/archive.tar.gz"), "kept");
    // Where the number goes: before the last extension, so "archive.tar.gz" becomes
    // "archive.tar(1).gz". A name without an extension gets it at the end, and so does ".profile",
    // whose leading dot begins no extension. For "photo.jpg" both the name and "photo(1).jpg" are
    // taken, so 2 is the first free number.
    const struct
    {
        const char *name;
        const char *landsAs;
    } cases[] = {
        {"photo.jpg", "photo(2).jpg"},
        {"README", "README(1)"},
        {".profile", ".profile(1)"},
        {"archive.tar.gz", "archive.tar(1).gz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap done = transfer(0, QLatin1String("/") + QLatin1String(c.name), home);
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
        EXPECT_EQ(read(home + u'/' + QLatin1String(c.landsAs)), QByteArray("box ") + c.name);
        // Its row names the file it became, in the folder it went to: what a page opens.
        const QJsonObject row = rowOf(done.value(QStringLiteral("taskId")).toInt());
        EXPECT_EQ(row.value(QStringLiteral("task_name")).toString(), QLatin1String(c.landsAs));
        EXPECT_EQ(read(row.value(QStringLiteral("des")).toString() + u'/' + row.value(QStringLiteral("task_name")).toString()),
                  QByteArray("box ") + c.name);
    }
    // What the user had is compared after all four downloads, so a later one that touched an
    // earlier one's neighbour would be found too.
    EXPECT_EQ(read(home + QStringLiteral("/photo.jpg")), "edited by the user");
    EXPECT_EQ(read(home + QStringLiteral("/photo(1).jpg")), "an older copy");
    EXPECT_EQ(read(home + QStringLiteral("/README")), "mine");
    EXPECT_EQ(read(home + QStringLiteral("/.profile")), "mine too");
    EXPECT_EQ(read(home + QStringLiteral("/archive.tar.gz")), "kept");

    // The free name is claimed exclusively; names that are no single component get none.
    EXPECT_EQ(SimTransferParts::claimFreeName(home, QStringLiteral("new.txt")), home + QStringLiteral("/new.txt"));
    // The second call gets another name because the first one made the file it named, and not just
    // looked whether it was free. That is what keeps two downloads from settling on the same name.
    EXPECT_EQ(SimTransferParts::claimFreeName(home, QStringLiteral("new.txt")), home + QStringLiteral("/new(1).txt"));
    for (const QString &bad : {QString(), QStringLiteral(".."), QStringLiteral("a/b")})
        EXPECT_FALSE(SimTransferParts::claimFreeName(home, bad)) << bad.toStdString();
    kv::test::ReadOnlyFolder readOnly(local(QStringLiteral("readonly")));
    ASSERT_TRUE(readOnly.ready());
    EXPECT_FALSE(SimTransferParts::claimFreeName(readOnly.path(), QStringLiteral("x.txt")));
    EXPECT_EQ(SimTransferFailures::folderWriteCode(readOnly.path()), SimTransferModule::kFolderNotWritable);
    EXPECT_EQ(SimTransferFailures::folderWriteCode(home), 0);
}

TEST_F(SimTransferModuleTest, APartFileOutlivesAKillOnlyWithItsTask)
{
    // Two modules started in turn on this data folder stand for two lives of the process. They
    // share the journal in it, the box and the local folder, but nothing in memory of each other's
    // tasks.
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    QByteArray content(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + (i >> 11));
    write(module.boxFilePath(QStringLiteral("/kept.bin")), content);
    const quint16 boxPort = privatePort.port();
    // A part of an earlier life whose task cannot come back, and a file the journal names
    // that is no part file of ours.
    write(home + QStringLiteral("/orphan.bin.kvpart"), "half");
    write(home + QStringLiteral("/notes.txt"), "not a part");
    // The first entry describes a real part with its right identity and size, but a source outside
    // the box, so its task cannot come back and the part is left over. The second names an
    // ordinary file of the user's as its part, which must be left alone.
    const QJsonArray foreign{
        QJsonObject{{QStringLiteral("part"), QString(home + QStringLiteral("/orphan.bin.kvpart"))},
                    {QStringLiteral("part_id"), SimTransferParts::fileIdentity(home + QStringLiteral("/orphan.bin.kvpart"))},
                    {QStringLiteral("src"), QStringLiteral("/../outside.bin")}, {QStringLiteral("des"), home},
                    {QStringLiteral("total"), 4}},
        QJsonObject{{QStringLiteral("part"), QString(home + QStringLiteral("/notes.txt"))},
                    {QStringLiteral("src"), QStringLiteral("/x")}, {QStringLiteral("des"), home}},
    };
    {
        // The first life: the download is cut off by the box going away, then the process dies.
        SimTransferModule first{boxState};
        first.setBoxFolder(module.boxFolder());
        const quint16 port1 = kv::test::freePortRun(1);
        ASSERT_EQ(first.initHttpServer(port1, data), 0);
        ASSERT_EQ(first.partJournalPath(), data + QStringLiteral("/kv-transfer-parts.json"));
        std::atomic<int> asked{0};
        first.setFreeSpaceProbe([&](const QString &) {
            if (asked++ == 0)
                privatePort.stop();
            return qint64(-1);
        });
        kv::test::taskCall(port1, "init", initBody(boxPort));
        const int id = kv::test::taskCall(port1, "add", {{QStringLiteral("task_type"), 0}, {QStringLiteral("des_path"), home},
                                                         {QStringLiteral("task_list"), QJsonArray{QJsonObject{
                                                              {QStringLiteral("path"), QStringLiteral("/kept.bin")},
                                                              {QStringLiteral("is_dir"), 0}}}}})
                           .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt();
        const auto failed = first.waitForTask(id);
        ASSERT_TRUE(failed);
        ASSERT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
        ASSERT_TRUE(QFile::exists(partIn(home, QStringLiteral("kept.bin"))));
        // What the journal holds besides: entries of another life.
        first.flushJournal();
        QFile journal(first.partJournalPath());
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        QJsonArray entries = QJsonDocument::fromJson(journal.readAll()).array();
        journal.close();
        // Just the cut-off download is in it. The two foreign entries are then added behind it and
        // the file is written back whole.
        ASSERT_EQ(entries.size(), 1);
        for (const QJsonValue &entry : foreign)
            entries.append(entry);
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        journal.write(QJsonDocument(entries).toJson());
    }
    // Looked for after the first module is gone: the part and its size must have outlived it. The
    // size is what the row of the next life has to report.
    const QString keptPart = partIn(home, QStringLiteral("kept.bin"));
    const qint64 reached = QFileInfo(keptPart).size();
    ASSERT_GT(reached, 0);

    // The next life: the task comes back paused with its part, the orphan goes with the
    // next init (once the application grants its folder), the file that is no part stays;
    // the next init takes the task up and finishes it.
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
    SimTransferModule second{boxState};
    second.setBoxFolder(module.boxFolder());
    quint16 port2 = kv::test::freePortRun(1);
    ASSERT_EQ(second.initHttpServer(port2, data), 0);
    // The orphan is still there after the start. It goes with "init", because the folder's
    // permission has to be asked first.
    EXPECT_TRUE(QFile::exists(home + QStringLiteral("/orphan.bin.kvpart")));
    EXPECT_EQ(read(home + QStringLiteral("/notes.txt")), "not a part");
    const auto call = [&](const QByteArray &opt, const QJsonObject &body) { return kv::test::taskCall(port2, opt, body); };
    // The service started again in the same life holds its own tasks: none comes twice.
    second.destroyHttpServer();
    port2 = kv::test::freePortRun(1);
    ASSERT_EQ(second.initHttpServer(port2, data), 0);
    const QJsonArray rows = call("get_list", {}).value(QStringLiteral("data")).toObject()
                                .value(QStringLiteral("task_list")).toArray();
    // One row, although the journal held three entries and was read at two starts: the two foreign
    // ones bring no task, and the second start does not add the first one's task again.
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows.at(0).toObject();
    EXPECT_EQ(row.value(QStringLiteral("src")).toString(), QStringLiteral("/kept.bin"));
    // Failed as it was, the box gone: the next init takes it up.
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
    EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferModule::kRoadFailed);
    EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), reached);
    call("init", initBody(privatePort.port()));
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/orphan.bin.kvpart")));
    EXPECT_EQ(read(home + QStringLiteral("/notes.txt")), "not a part");
    const auto done = second.waitForTask(row.value(QStringLiteral("id")).toInt());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(home + QStringLiteral("/kept.bin")), content);
    EXPECT_FALSE(QFile::exists(keptPart));
    // Finished: nothing left to take up in a later life, the finished row aside.
    second.flushJournal();
    QFile journal(second.partJournalPath());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    // The entries that remain are finished ones without a part, so a third life would list them
    // but have nothing to take up and nothing to remove.
    for (const QJsonValue &entry : QJsonDocument::fromJson(journal.readAll()).array()) {
        EXPECT_EQ(entry.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("done"));
        EXPECT_TRUE(entry.toObject().value(QStringLiteral("part")).toString().isEmpty());
    }
}


TEST_F(SimTransferModuleTest, ARunningDownloadIsNamedAsTheFileItWillBecome)
{
    const QString home = local(QStringLiteral("home"));
    const QByteArray content(2 * 1024 * 1024, 'x');
    write(module.boxFilePath(QStringLiteral("/large.bin")), content);
    write(home + QStringLiteral("/large.bin"), "the user's own");
    // What the page lists while the bytes come: the service is asked as the download checks
    // its room on the disk.
    QJsonArray listedWhileRunning;
    // Starts as true, so the check further down fails if the probe was never called, and does not
    // pass for want of a look.
    bool landedWhileRunning = true;
    module.setFreeSpaceProbe([&](const QString &) {
        // Asked once, at the first call, when the bytes have begun to come. The request goes
        // through the service from the download's own thread, so it also shows that the list is
        // answered while a transfer is running.
        if (listedWhileRunning.isEmpty()) {
            listedWhileRunning = QJsonDocument::fromJson(post("get_list", {}).body).object()
                                     .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
            landedWhileRunning = QFile::exists(home + QStringLiteral("/large(1).bin"));
        }
        return qint64(-1);
    });
    // Returns after the download has ended, so the two variables the probe filled are read when it
    // writes to them no more.
    const QVariantMap done = transfer(0, QStringLiteral("/large.bin"), home);
    module.setFreeSpaceProbe(nullptr);
    ASSERT_EQ(listedWhileRunning.size(), 1);
    const QJsonObject running = listedWhileRunning.at(0).toObject();
    EXPECT_EQ(running.value(QStringLiteral("status")).toInt(-1), 0);
    EXPECT_EQ(running.value(QStringLiteral("task_name")).toString(), QStringLiteral("large(1).bin"));
    EXPECT_FALSE(landedWhileRunning); // the name is taken only by the whole file
    EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(rowOf(done.value(QStringLiteral("taskId")).toInt()).value(QStringLiteral("task_name")).toString(),
              QStringLiteral("large(1).bin"));
    EXPECT_EQ(read(home + QStringLiteral("/large(1).bin")), content);
    EXPECT_EQ(read(home + QStringLiteral("/large.bin")), "the user's own");
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/large(2).bin")));
}

// ---- part files: a download writes only into one the service made itself

// What lies at a part file's name before a download: the user's file, a link to a file of the
// user's elsewhere, or a folder.
enum class Occupant { File, Link, Folder };

TEST_F(SimTransferModuleTest, ADownloadLeavesWhatLiesAtItsPartNameAsItWas)
{
    const QString home = local(QStringLiteral("home"));
    const QString secret = local(QStringLiteral("elsewhere/secret.txt"));
    write(secret, "the user's secret");
    QByteArray content(256 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + (i >> 8));
    // "lands" is where the download must end up, and "occupants" what is put beforehand at names
    // close to it. Each occupant has to be found unchanged afterwards.
    struct Case
    {
        const char *name;
        QString src;
        bool isDir;
        QString lands;                                // relative to home
        QList<QPair<QString, Occupant>> occupants;    // relative to home
    };
    const Case cases[] = {
        {"the user's own file", QStringLiteral("/doc.txt"), false, QStringLiteral("doc.txt"),
         {{QStringLiteral("doc.txt.kvpart"), Occupant::File}}},
        {"the user's own files at the next names too", QStringLiteral("/notes.txt"), false, QStringLiteral("notes.txt"),
         {{QStringLiteral("notes.txt.kvpart"), Occupant::File}, {QStringLiteral("notes(1).txt.kvpart"), Occupant::File}}},
        {"a link to a file elsewhere", QStringLiteral("/linked.bin"), false, QStringLiteral("linked.bin"),
         {{QStringLiteral("linked.bin.kvpart"), Occupant::Link}}},
        {"a folder", QStringLiteral("/boxed.bin"), false, QStringLiteral("boxed.bin"),
         {{QStringLiteral("boxed.bin.kvpart"), Occupant::Folder}}},
        {"a file of a folder download", QStringLiteral("/album"), true, QStringLiteral("album/a.jpg"),
         {{QStringLiteral("album/a.jpg.kvpart"), Occupant::File}}},
    };
    // Collects the occupants of all cases, since they stay in the same folder. A leftover part is
    // recognised by not being in this set.
    QSet<QString> occupied;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(module.boxFilePath(c.isDir ? c.src + QStringLiteral("/a.jpg") : c.src), content);
        // Puts the occupants in place and says whether that worked. Just making a link reports
        // back here; a failed write fails the test by itself. For the folder download it is run
        // later, by the helper, once the folder exists.
        const auto occupy = [&] {
            bool linked = true;
            for (const auto &[relative, occupant] : c.occupants) {
                const QString path = home + u'/' + relative;
                occupied.insert(path);
                if (occupant == Occupant::File)
                    write(path, "the user's own: " + relative.toUtf8());
                else if (occupant == Occupant::Link)
                    linked = QFile::link(secret, path) && linked;
                else
                    write(path + QStringLiteral("/inside.txt"), "inside");
            }
            return linked;
        };
        // A folder's download, in the folder it made of its own (a folder of the user's of its
        // name it lands beside).
        QVariantMap done;
        if (c.isDir) {
            done = folderDownloadHarmedInItsFolder(c.src, home, occupy);
        } else {
            ASSERT_TRUE(occupy());
            done = transfer(0, c.src, home, c.isDir);
        }
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), 3) << done.value(QStringLiteral("errorCode")).toInt();
        EXPECT_EQ(read(home + u'/' + c.lands), content);
        // Each occupant is checked after its kind: a file by its content, a link by where it
        // leads, a folder by the file inside. A link replaced by a copy of its target would have
        // the right content, so for that one the target is compared.
        for (const auto &[relative, occupant] : c.occupants) {
            const QString path = home + u'/' + relative;
            if (occupant == Occupant::File)
                EXPECT_EQ(read(path), "the user's own: " + relative.toUtf8());
            else if (occupant == Occupant::Link)
                EXPECT_EQ(QFileInfo(path).symLinkTarget(), secret);
            else
                EXPECT_EQ(read(path + QStringLiteral("/inside.txt")), "inside");
        }
        EXPECT_EQ(read(secret), "the user's secret");
        // The part the download made went with it: what is left so named was there before.
        const QDir landed = QFileInfo(home + u'/' + c.lands).dir();
        for (const QString &left : landed.entryList({QStringLiteral("*.kvpart")}, QDir::AllEntries | QDir::System | QDir::Hidden))
            EXPECT_TRUE(occupied.contains(landed.filePath(left))) << left.toStdString();
    }
}

TEST_F(SimTransferModuleTest, TwoDownloadsOfOneFileIntoOneFolderAtOnceLandAsTwoWholeFiles)
{
    const QString home = local(QStringLiteral("home"));
    QByteArray content(1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 3 + (i >> 12));
    write(module.boxFilePath(QStringLiteral("/movie.bin")), content);
    // The first download is held as its first bytes come, its part made, until the second
    // has finished.
    std::atomic<int> asked{0};
    // "held" tells the test that the first download has reached its probe, "release" lets it go
    // on. Together they fix the order in which the two downloads end, without relying on timing.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    module.setFreeSpaceProbe([&](const QString &) {
        // Just the first call waits, and with a limit, so a test that fails cannot leave the
        // worker standing for good. The calls of the second download find the counter moved on and
        // pass.
        if (asked++ == 0) {
            held = true;
            kv::test::waitUntil([&] { return release.load(); }, 60000);
        }
        return qint64(-1);
    });
    const int first = addDownload(QStringLiteral("/movie.bin"), home);
    ASSERT_GT(first, 0);
    // Kept and checked later. A fatal check at this point would leave the function with the first
    // download still waiting for its release.
    const bool wasHeld = kv::test::waitUntil([&] { return held.load(); });
    const int second = addDownload(QStringLiteral("/movie.bin"), home);
    const auto secondDone = module.waitForTask(second, 30000);
    release = true;
    ASSERT_TRUE(wasHeld);
    const auto firstDone = module.waitForTask(first, 30000);
    module.setFreeSpaceProbe(nullptr);
    ASSERT_TRUE(firstDone && secondDone);
    EXPECT_EQ(secondDone->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(firstDone->value(QStringLiteral("taskStatus")).toInt(), 3) << firstDone->value(QStringLiteral("errorCode")).toInt();
    // The first download keeps the plain name though it ends last: the name it is to become is
    // settled while it runs, so the second one, which lands earlier, already has to take the next.
    EXPECT_EQ(rowOf(first).value(QStringLiteral("task_name")).toString(), QStringLiteral("movie.bin"));
    EXPECT_EQ(rowOf(second).value(QStringLiteral("task_name")).toString(), QStringLiteral("movie(1).bin"));
    EXPECT_EQ(read(home + QStringLiteral("/movie.bin")), content);
    EXPECT_EQ(read(home + QStringLiteral("/movie(1).bin")), content);
    // The complete list of files, hidden ones included: two whole files, no part of either, and no
    // third name claimed and left empty.
    EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("movie(1).bin"), QStringLiteral("movie.bin")}));
}

TEST_F(SimTransferModuleTest, ARunTakesUpOnlyThePartItsTaskMade)
{
    const QString home = local(QStringLiteral("home"));
    const QString secret = local(QStringLiteral("elsewhere/secret.txt"));
    QByteArray content(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 17 + (i >> 10));
    write(module.boxFilePath(QStringLiteral("/big.bin")), content);
    const quint16 boxPort = privatePort.port();
    // Both kinds of intruder are tried against the same download. Each round stops the box and
    // opens it again on the same port.
    for (const Occupant occupant : {Occupant::File, Occupant::Link}) {
        SCOPED_TRACE(occupant == Occupant::File ? "a file put in its place" : "a link put in its place");
        write(secret, "the user's secret");
        // Cut off by the box going away as the first bytes come.
        std::atomic<int> asked{0};
        module.setFreeSpaceProbe([&](const QString &) {
            if (asked++ == 0)
                privatePort.stop();
            return qint64(-1);
        });
        const int id = addDownload(QStringLiteral("/big.bin"), home);
        const auto failed = module.waitForTask(id);
        ASSERT_TRUE(failed);
        ASSERT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
        const QString part = partIn(home, QStringLiteral("big.bin"));
        // There must be a part with something in it, otherwise the second run would begin from
        // nothing anyway and the test would prove nothing.
        ASSERT_GT(QFileInfo(part).size(), 0);
        // Meanwhile something else takes the part's name: a file moved over it (never the
        // part's own inode), or a link.
        if (occupant == Occupant::File) {
            write(home + QStringLiteral("/foreign"), "foreign bytes");
            // A rename replaces the part in one step and brings the other file's inode with it.
            // Writing into the existing file would have kept the inode, and it would still have
            // been the service's own part.
            ASSERT_EQ(::rename(QFile::encodeName(home + QStringLiteral("/foreign")).constData(),
                               QFile::encodeName(part).constData()),
                      0);
        } else {
            ASSERT_TRUE(QFile::remove(part));
            ASSERT_TRUE(QFile::link(secret, part));
        }
        // The next init takes the task up: it begins again, in a part of its own.
        module.setFreeSpaceProbe(nullptr);
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
        EXPECT_EQ(code("init", initBody(boxPort)), 0);
        const auto done = module.waitForTask(id, 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
        EXPECT_EQ(read(home + QStringLiteral("/big.bin")), content);
        if (occupant == Occupant::File)
            EXPECT_EQ(read(part), "foreign bytes");
        else
            EXPECT_EQ(QFileInfo(part).symLinkTarget(), secret);
        EXPECT_EQ(read(secret), "the user's secret");
        // One name is left that ends like a part, and it is the intruder. The part the second run
        // made for itself became the finished file.
        EXPECT_EQ(QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::AllEntries | QDir::System | QDir::Hidden),
                  QStringList{QFileInfo(part).fileName()});
        // Clean for the next case.
        EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{id}}}), 0);
        ASSERT_TRUE(QFile::remove(part));
        ASSERT_TRUE(QFile::remove(home + QStringLiteral("/big.bin")));
    }
}

TEST_F(SimTransferModuleTest, AnUploadCutOffByAKillComesBackAndFinishesWhole)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    QByteArray content(6 * 1024 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + (i >> 12));
    write(home + QStringLiteral("/film.mkv"), content);
    write(home + QStringLiteral("/note.txt"), "refused the first time");
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/in"))));
    // The calls go to modules the test makes itself, each on its own port, so the port is a
    // parameter here and the fixture's post() cannot be used.
    const auto callOn = [](quint16 port, const QByteArray &opt, const QJsonObject &body) {
        return kv::test::taskCall(port, opt, body, kAnswerWaitMs);
    };
    const auto upload = [&](quint16 port, const QString &path) {
        return callOn(port, "add", {{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/in")},
                                    {QStringLiteral("task_list"), QJsonArray{QJsonObject{{QStringLiteral("path"), path},
                                                                                         {QStringLiteral("is_dir"), 0}}}}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    };
    const auto rowsOn = [&](quint16 port) {
        return callOn(port, "get_list", {}).value(QStringLiteral("data")).toObject()
            .value(QStringLiteral("task_list")).toArray();
    };
    QByteArray atTheKill; // what the journal held when the process died
    {
        SimTransferModule first{boxState};
        first.setBoxFolder(module.boxFolder());
        const quint16 port1 = kv::test::freePortRun(1);
        ASSERT_EQ(first.initHttpServer(port1, data), 0);
        callOn(port1, "init", initBody(privatePort.port()));
        // One upload the application refused to open: it failed, and says why.
        fake().grantOpen = false;
        // Waits for the refused upload to end before the permission is granted again, so the grant
        // cannot reach it in time.
        const auto refused = first.waitForTask(upload(port1, home + QStringLiteral("/note.txt")));
        fake().grantOpen = true;
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kPermissionRefused);
        // The other is under way: its reads wait past the first megabyte.
        {
            QMutexLocker locker(&fake().mutex);
            fake().holdAt = 1024 * 1024;
        }
        // The first read starts at 0, below the hold, and brings a megabyte; the next starts at
        // the hold and waits. The task thus stays running with at least 1048576 bytes done, for as
        // long as the journal is being looked at.
        const int filmId = upload(port1, home + QStringLiteral("/film.mkv"));
        ASSERT_TRUE(kv::test::waitUntil([&] {
            for (const QJsonValue &row : rowsOn(port1))
                if (row.toObject().value(QStringLiteral("id")).toInt() == filmId)
                    return row.toObject().value(QStringLiteral("status")).toInt() == 0
                        && row.toObject().value(QStringLiteral("completed_size")).toInteger() >= 1024 * 1024;
            return false;
        }));
        // Read while the upload is still running. The module is about to be closed in an orderly
        // way, which a killed process would not be, so what the journal holds now is kept and put
        // back afterwards.
        first.flushJournal();
        QFile journal(first.partJournalPath());
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        atTheKill = journal.readAll();
        // The process dies here: nothing more of the upload is read.
        QMutexLocker locker(&fake().mutex);
        // The limit is set before the hold is lifted, and both under one lock, so the waiting read
        // wakes to find the limit in place and fails at once. The lock is declared after the
        // module and so is released before the module closes.
        fake().failAfter = fake().holdAt;
        fake().holdAt = -1;
    }
    fake().failAfter = -1;
    EXPECT_NE(read(module.boxFilePath(QStringLiteral("/in/film.mkv"))), content);
    {
        // Puts the journal back to what it was in the middle of the upload, undoing whatever the
        // orderly end wrote. The next module therefore starts from the state a kill leaves.
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        journal.write(atTheKill);
    }

    // The next life: both rows are there, the cut-off one paused for the next init, the
    // refused one failed with its cause for a retry.
    SimTransferModule second{boxState};
    second.setBoxFolder(module.boxFolder());
    const quint16 port2 = kv::test::freePortRun(1);
    ASSERT_EQ(second.initHttpServer(port2, data), 0);
    QJsonObject film;
    QJsonObject note;
    // Sorted by the end of the source path and not by position, as the order of the rows is not
    // what is tested here.
    for (const QJsonValue &value : rowsOn(port2)) {
        const QJsonObject row = value.toObject();
        (row.value(QStringLiteral("src")).toString().endsWith(QStringLiteral("film.mkv")) ? film : note) = row;
    }
    ASSERT_FALSE(film.isEmpty());
    ASSERT_FALSE(note.isEmpty());
    EXPECT_EQ(film.value(QStringLiteral("type")).toInt(-1), 1);
    EXPECT_EQ(film.value(QStringLiteral("task_name")).toString(), QStringLiteral("film.mkv"));
    EXPECT_EQ(film.value(QStringLiteral("des")).toString(), QStringLiteral("/in"));
    // The two states differ on purpose: the upload that was cut off comes back paused, so "init"
    // takes it up, while the refused one comes back failed with its cause and waits for the user.
    EXPECT_EQ(film.value(QStringLiteral("status")).toInt(), 2); // paused
    EXPECT_EQ(note.value(QStringLiteral("status")).toInt(), 4); // failed
    EXPECT_EQ(note.value(QStringLiteral("err_no")).toInt(), SimTransferModule::kPermissionRefused);

    callOn(port2, "init", initBody(privatePort.port()));
    const auto filmDone = second.waitForTask(film.value(QStringLiteral("id")).toInt(), 30000);
    ASSERT_TRUE(filmDone);
    EXPECT_EQ(filmDone->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/film.mkv"))), content);
    for (const QJsonValue &row : rowsOn(port2)) { // init leaves what the application refused
        if (row.toObject().value(QStringLiteral("id")) == note.value(QStringLiteral("id"))) {
            EXPECT_EQ(row.toObject().value(QStringLiteral("status")).toInt(), 4);
        }
    }
    // The permission is granted by now, so asking again succeeds. The earlier "init" alone did not
    // try this one.
    EXPECT_EQ(callOn(port2, "retry", {{QStringLiteral("task_list"), QJsonArray{note.value(QStringLiteral("id"))}}})
                  .value(QStringLiteral("error_code")).toInt(-1), 0);
    const auto noteDone = second.waitForTask(note.value(QStringLiteral("id")).toInt());
    ASSERT_TRUE(noteDone);
    EXPECT_EQ(noteDone->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/note.txt"))), "refused the first time");
    // Finished: nothing left to bring back in a later life but the finished rows.
    second.flushJournal();
    QFile journal(second.partJournalPath());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    // The rows stay as finished entries. The token of an upload under way is gone from them, since
    // there is nothing left on the box to go on with.
    for (const QJsonValue &entry : QJsonDocument::fromJson(journal.readAll()).array()) {
        EXPECT_EQ(entry.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("done"));
        EXPECT_TRUE(entry.toObject().value(QStringLiteral("up_token")).isUndefined());
    }
}

TEST_F(SimTransferModuleTest, DownloadsInAJournalComeBackWhicheverRunWroteIt)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    QByteArray content(3 * 1024 * 1024 + 1, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 5 + (i >> 10));
    for (const char *name : {"/older.bin", "/newer.bin"})
        write(module.boxFilePath(QLatin1String(name)), content);
    // For 3145729 bytes this is 1572864. The files written with it look like half-finished parts,
    // but no entry below says which file they are.
    const qint64 half = content.size() / 2;
    write(home + QStringLiteral("/older.bin.kvpart"), content.left(half));
    write(home + QStringLiteral("/newer.bin.kvpart"), content.left(half));
    // The newer run had chosen the name its download lands as: the user's file was there.
    write(home + QStringLiteral("/newer.bin"), "the user's own");
    // The fields such an entry has, without "part_id": it names its part by path alone. The newer
    // one adds just the name it was going to land as.
    const auto entry = [&](const QString &name) {
        return QJsonObject{{QStringLiteral("part"), QString(home + u'/' + name + QStringLiteral(".kvpart"))},
                           {QStringLiteral("src"), QString(u'/' + name)}, {QStringLiteral("des"), home},
                           {QStringLiteral("is_dir"), false}, {QStringLiteral("user_id"), QStringLiteral("ann")},
                           {QStringLiteral("device_id"), QStringLiteral("box1")},
                           {QStringLiteral("total"), static_cast<qint64>(content.size())},
                           {QStringLiteral("placed"), QJsonArray{}}};
    };
    QJsonObject newer = entry(QStringLiteral("newer.bin"));
    newer.insert(QStringLiteral("landed"), QStringLiteral("newer(1).bin"));
    {
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QJsonDocument(QJsonArray{entry(QStringLiteral("older.bin")), newer}).toJson());
    }
    SimTransferModule again{boxState};
    again.setBoxFolder(module.boxFolder());
    const quint16 againPort = kv::test::freePortRun(1);
    ASSERT_EQ(again.initHttpServer(againPort, data), 0);
    const auto call = [&](const QByteArray &opt, const QJsonObject &body) { return kv::test::taskCall(againPort, opt, body); };
    const QJsonArray rows = call("get_list", {}).value(QStringLiteral("data")).toObject()
                                .value(QStringLiteral("task_list")).toArray();
    ASSERT_EQ(rows.size(), 2);
    QStringList names;
    for (const QJsonValue &row : rows) {
        // Paused and not failed: an entry without a state comes back ready to be taken up by the
        // next "init".
        EXPECT_EQ(row.toObject().value(QStringLiteral("status")).toInt(), 2);
        names.append(row.toObject().value(QStringLiteral("task_name")).toString());
    }
    // Sorted because the order of the rows is not tested. The names show that the landing name of
    // the newer entry was kept, although its part is not.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("newer(1).bin"), QStringLiteral("older.bin")}));
    call("init", initBody(privatePort.port()));
    for (const QJsonValue &row : rows) {
        const auto done = again.waitForTask(row.toObject().value(QStringLiteral("id")).toInt());
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    }
    EXPECT_EQ(read(home + QStringLiteral("/older.bin")), content);
    EXPECT_EQ(read(home + QStringLiteral("/newer(1).bin")), content);
    EXPECT_EQ(read(home + QStringLiteral("/newer.bin")), "the user's own");
    EXPECT_FALSE(QFile::exists(home + QStringLiteral("/newer(2).bin")));
    // Those runs recorded no identity of their parts: the files at the parts' names are not
    // shown to be the service's, so each download began a part of its own and left them be.
    EXPECT_EQ(read(home + QStringLiteral("/older.bin.kvpart")), content.left(half));
    EXPECT_EQ(read(home + QStringLiteral("/newer.bin.kvpart")), content.left(half));
    EXPECT_EQ(QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("newer.bin.kvpart"), QStringLiteral("older.bin.kvpart")}));
}

// ---- the journal: written once per batch of changes, within its limit, read as far as it
// can be, and never a reason to remove a file the service did not make

// What reaches the log while it lives (the service logs through Qt's messages, from any thread).
using JournalLog = kv::test::QtMessageCapture;

// One life of the client's process: the service started with its journal in `data`.
struct JournalLife
{
    // The limit is set before the server starts, because starting reads the journal from the data
    // folder. A port of 0 or a failed start is kept in "started", as a constructor cannot make a
    // fatal check; each test looks at it before anything else.
    JournalLife(std::shared_ptr<kv::sim::SimBoxState> box, const QString &boxFolder, const QString &data,
                qint64 journalLimit = SimTransferModule::kMaxJournalBytes)
        : module(std::move(box))
    {
        module.setBoxFolder(boxFolder);
        module.setJournalLimit(journalLimit);
        port = kv::test::freePortRun(1);
        started = port != 0 && module.initHttpServer(port, data) == 0;
    }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body) { return kv::test::taskCall(port, opt, body, kAnswerWaitMs); }
    // Adds one or several sources in a single request and returns their ids in that order. A
    // refused add gives an empty array, which the callers notice by its size.
    QJsonArray add(int type, const QString &des, const QJsonArray &sources)
    {
        return call("add", {{QStringLiteral("task_type"), type}, {QStringLiteral("des_path"), des},
                            {QStringLiteral("task_list"), sources}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
    }
    QJsonArray rows()
    {
        return call("get_list", {}).value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray();
    }
    // The row whose source ends with the text; empty when none.
    QJsonObject rowOf(const QString &srcEnd)
    {
        for (const QJsonValue &row : rows()) {
            if (row.toObject().value(QStringLiteral("src")).toString().endsWith(srcEnd))
                return row.toObject();
        }
        return {};
    }
    // Flushes first, since changes are gathered before they are written and the file alone could
    // be behind. A journal that is missing or cannot be read gives an empty array.
    QJsonArray journal()
    {
        module.flushJournal();
        QFile file(module.partJournalPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
    }

    // The life ends when this member is destroyed, with the object itself. A test puts the object
    // in a block of its own where the next life has to begin after it.
    SimTransferModule module;
    quint16 port = 0;
    bool started = false;
};

// One source in the form the "add" operation takes: a file, not a folder.
QJsonObject serviceSource(const QString &path)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("is_dir"), 0}};
}

TEST_F(SimTransferModuleTest, AServiceDownloadOfALinkTakesNoSizeOfWhereItLeads)
{
    // A link at the file's name leading inside the box: the download fails, and the task's
    // total, which the journal keeps for a later start, is no size of the file the link leads
    // to; the box's own file has its size taken.
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString box = module.boxFolder();
    write(box + QStringLiteral("/elsewhere/f.bin"), QByteArray(12345, 'l'));
    // The sizes differ, 12345 behind the link and 777 for the box's own, so the total in the
    // journal tells at once which file was measured.
    write(box + QStringLiteral("/own/f.bin"), QByteArray(777, 'o'));
    ASSERT_TRUE(QDir().mkpath(box + QStringLiteral("/in")));
    ASSERT_TRUE(QFile::link(box + QStringLiteral("/elsewhere/f.bin"), box + QStringLiteral("/in/f.bin")));
    JournalLife life(boxState, box, data);
    ASSERT_TRUE(life.started);
    life.call("init", initBody(privatePort.port()));
    QJsonObject totals;
    for (const QString &src : {QStringLiteral("/in/f.bin"), QStringLiteral("/own/f.bin")}) {
        // A target folder per source, named after the source's first folder: "/in/f.bin" goes to
        // "downin" and "/own/f.bin" to "downown", so the two files of one name do not meet.
        const QString des = local(QStringLiteral("down") + src.section(u'/', 1, 1));
        ASSERT_TRUE(QDir().mkpath(des));
        const QJsonArray ids = life.add(0, des, {serviceSource(src)});
        ASSERT_EQ(ids.size(), 1) << src.toStdString();
        const QVariantMap done = life.module.waitForTask(ids.at(0).toInt(), kAnswerWaitMs).value_or(QVariantMap());
        EXPECT_EQ(done.value(QStringLiteral("taskStatus")).toInt(), src == QStringLiteral("/in/f.bin") ? 4 : 3)
            << src.toStdString();
        // Picks the entry by the task's number, since the journal also holds the other task by the
        // second round.
        for (const QJsonValue &entry : life.journal()) {
            if (entry.toObject().value(QStringLiteral("task")).toInt() == ids.at(0).toInt())
                totals.insert(src, entry.toObject().value(QStringLiteral("total")));
        }
    }
    // The -1 stands for a total that was not found. Without it, an entry missing from the journal
    // would read as 0 and pass as the result expected for the link.
    EXPECT_EQ(totals.value(QStringLiteral("/in/f.bin")).toInteger(-1), 0) << QJsonDocument(totals).toJson().constData();
    EXPECT_EQ(totals.value(QStringLiteral("/own/f.bin")).toInteger(-1), 777) << QJsonDocument(totals).toJson().constData();
}

TEST_F(SimTransferModuleTest, AnAddOfManyUploadsWritesTheJournalOnceForTheBatch)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/photos"))));
    JournalLife life(boxState, module.boxFolder(), data);
    ASSERT_TRUE(life.started);
    // Whatever the start itself wants written is written now, before the watch is set, so it is
    // not counted below.
    life.module.flushJournal();
    // Every time the journal is put in place, it is created or renamed over the last one.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(data).constData(), IN_MOVED_TO | IN_CREATE), 0);

    // No road yet: the uploads wait, each a change of the journal.
    constexpr int kUploads = 1000;
    // The sources do not exist. That does no harm, as without a road to the box no upload is begun
    // and none is read.
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i)
        sources.append(serviceSource(local(QStringLiteral("home/IMG_%1.JPG").arg(i))));
    ASSERT_EQ(life.add(1, QStringLiteral("/photos"), sources).size(), kUploads);
    // Flushes before the events are read, so the last write of the batch is among them.
    const QJsonArray journal = life.journal();

    int writes = 0;
    QByteArray events(256 * 1024, Qt::Uninitialized);
    // The watch does not block, so a read with nothing left returns -1 and ends the loop. All the
    // writes have happened by then, since the flush came first.
    for (;;) {
        const ssize_t got = ::read(watch, events.data(), size_t(events.size()));
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events.constData() + at);
            // The name is padded with zeros up to "len", and the byte array made from it stops at
            // the first of them. Other names in the folder, such as a temporary file written
            // before a rename, are not counted.
            if (event->len > 0 && QByteArray(event->name) == "kv-transfer-parts.json")
                ++writes;
            // Events follow each other with no fixed size: each takes the header and the padded
            // name after it, so a step of the header's size alone would land inside a name.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_GE(writes, 1);
    // At most 100 writes for 1000 uploads. One write per upload would be ten times that, and the
    // room left allows for a batch that is split by a slow machine.
    EXPECT_LE(writes, kUploads / 10) << "the journal was written " << writes << " times for one add";
    ASSERT_EQ(journal.size(), kUploads);
    for (const QJsonValue &entry : journal)
        EXPECT_EQ(entry.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("cut"));
}

TEST_F(SimTransferModuleTest, ATaskTheUserStoppedComesBackStoppedAfterARestart)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/in"))));
    QByteArray film(2 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < film.size(); ++i)
        film[i] = char(i * 11 + (i >> 9));
    write(home + QStringLiteral("/film.mkv"), film);
    // Twice the upload's content, so the two transfers differ in size and their bytes cannot be
    // mistaken for each other as a whole.
    const QByteArray movie = film + film;
    write(module.boxFilePath(QStringLiteral("/movie.bin")), movie);
    {
        JournalLife first(boxState, module.boxFolder(), data);
        ASSERT_TRUE(first.started);
        first.call("init", initBody(privatePort.port()));
        // The upload is under way (its reads wait past the first 512 KiB) when the user stops it.
        {
            QMutexLocker locker(&fake().mutex);
            // The first read begins at 0 and passes; any that begins at 524288 or later waits. The
            // upload therefore shows progress and cannot finish before the stop has been sent.
            fake().holdAt = 512 * 1024;
        }
        const int upload = first.add(1, QStringLiteral("/in"), {serviceSource(home + QStringLiteral("/film.mkv"))}).at(0).toInt();
        ASSERT_TRUE(kv::test::waitUntil([&] {
            return first.rowOf(QStringLiteral("film.mkv")).value(QStringLiteral("completed_size")).toInteger() >= 512 * 1024;
        }));
        // Stopped while the read still waits, and the hold is lifted afterwards. In the other
        // order the upload could finish before the stop arrives.
        first.call("stop", {{QStringLiteral("task_list"), QJsonArray{upload}}});
        {
            QMutexLocker locker(&fake().mutex);
            fake().holdAt = -1;
        }
        // The download is stopped as its first bytes come.
        std::atomic<bool> asked{false};
        std::atomic<bool> stopped{false};
        first.module.setFreeSpaceProbe([&](const QString &) {
            if (!asked.exchange(true)) {
                // The id is taken from the list, because this may run before the add of the
                // download has been answered. The flag is set after the stop was answered, so the
                // test goes on with the stop already made.
                const int id = first.rowOf(QStringLiteral("movie.bin")).value(QStringLiteral("id")).toInt();
                first.call("stop", {{QStringLiteral("task_list"), QJsonArray{id}}});
                stopped = true;
            }
            return qint64(-1);
        });
        first.add(0, home, {serviceSource(QStringLiteral("/movie.bin"))});
        ASSERT_TRUE(kv::test::waitUntil([&] { return stopped.load(); }));
        EXPECT_TRUE(QFile::exists(partIn(home, QStringLiteral("movie.bin"))));
        for (const char *name : {"film.mkv", "movie.bin"})
            EXPECT_EQ(first.rowOf(QLatin1String(name)).value(QStringLiteral("status")).toInt(-1), 2) << name;
    }

    // The next life lists both stopped, and the road being named again leaves them so.
    JournalLife second(boxState, module.boxFolder(), data);
    ASSERT_TRUE(second.started);
    second.call("init", initBody(privatePort.port()));
    // The ids are those of the new life, read from its rows. Those given out before the restart
    // are not used again.
    QJsonArray ids;
    for (const char *name : {"film.mkv", "movie.bin"}) {
        const QJsonObject row = second.rowOf(QLatin1String(name));
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(-1), 2) << name;
        ids.append(row.value(QStringLiteral("id")));
    }
    // Nothing may lie under the final name yet, because "init" must not have taken the stopped
    // download up.
    EXPECT_EQ(read(home + QStringLiteral("/movie.bin")), QByteArray());
    // "start" takes them up, and both finish whole.
    second.call("start", {{QStringLiteral("task_list"), ids}});
    for (const QJsonValue &id : std::as_const(ids)) {
        const auto done = second.module.waitForTask(id.toInt(), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    }
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/film.mkv"))), film);
    EXPECT_EQ(read(home + QStringLiteral("/movie.bin")), movie);
}

// ---- how many transfers run at once: a few of each kind, the rest waiting their turn

constexpr int kTurns = SimTransferModule::kMaxRunningTransfers;

// The ids of an add's answer, in the order of its sources, so the position in one array tells the
// file in the other. A refusal gives an empty array.
QJsonArray idsOf(const kv::test::RawHttpAnswer &answer)
{
    return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("data")).toObject()
        .value(QStringLiteral("task_ids")).toArray();
}

// Holds every read of a source at or past `position` while it lives, or until released, so
// the uploads that run stay running; a test that stops short lets them go before the service
// closes.
struct HeldReads
{
    // Sets the hold for as long as the object lives. The release is static and may be called
    // early, and the destructor then repeats it without effect.
    explicit HeldReads(qint64 position)
    {
        QMutexLocker locker(&fake().mutex);
        fake().holdAt = position;
    }
    ~HeldReads() { release(); }
    HeldReads(const HeldReads &) = delete;
    HeldReads &operator=(const HeldReads &) = delete;
    static void release()
    {
        QMutexLocker locker(&fake().mutex);
        fake().holdAt = -1;
    }
};

// The "status" of each row the service lists, by task id.
QHash<int, int> statusesOf(const QJsonArray &rows)
{
    QHash<int, int> statuses;
    for (const QJsonValue &row : rows)
        statuses.insert(row.toObject().value(QStringLiteral("id")).toInt(), row.toObject().value(QStringLiteral("status")).toInt());
    return statuses;
}

// How many tasks are in one state. The tests of turns compare it with the limit: 0 is running, 1
// waiting, 2 paused, 4 failed.
int countOf(const QHash<int, int> &statuses, int status)
{
    return int(std::count(statuses.cbegin(), statuses.cend(), status));
}

// The lines of a file of /proc/self that start with `key`, or all its lines when `key` is empty.
qint64 procSelf(const char *file, const QByteArray &key = {})
{
    // Works two ways. With an empty key it counts the lines that are not empty, as for the
    // mappings. With a key it returns the number on the first line that begins with it, so
    // "Threads:" followed by 12 gives 12. A file that cannot be opened or a key that is not found
    // gives -1.
    QFile proc(QStringLiteral("/proc/self/") + QLatin1String(file));
    if (!proc.open(QIODevice::ReadOnly))
        return -1;
    qint64 lines = 0;
    for (const QByteArray &line : proc.readAll().split('\n')) {
        if (key.isEmpty())
            lines += line.isEmpty() ? 0 : 1;
        else if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong();
    }
    return key.isEmpty() ? lines : -1;
}

TEST_F(SimTransferModuleTest, TransfersRunAFewAtATimeAndTheRestWaitTheirTurn)
{
    const QString home = local(QStringLiteral("home"));
    // Five more than may run, so some are left waiting whichever of the first ones were begun, and
    // there are enough of them to stop one and delete another.
    constexpr int kUploads = kTurns + 5;
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i) {
        write(home + QStringLiteral("/up%1.bin").arg(i), QByteArray(256 * 1024, char('a' + i)));
        sources.append(serviceSource(home + QStringLiteral("/up%1.bin").arg(i)));
    }
    // The files are 256 KiB, larger than the hold. Even where one read takes a whole file, the
    // next one, which would find its end, begins past the hold and waits, so the upload stays
    // open.
    HeldReads held(64 * 1024); // each upload that runs stays running
    const QJsonArray ids = idsOf(post("add", {{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/in")},
                                              {QStringLiteral("task_list"), sources}}));
    ASSERT_EQ(ids.size(), kUploads);
    auto statuses = [&] {
        return statusesOf(QJsonDocument::fromJson(post("get_list", {{QStringLiteral("task_status"), 0}}).body).object()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray());
    };
    // The first ones added run; the others wait (row status 1), their sources untouched.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&fake().mutex);
        return fake().opens == kTurns;
    }));
    // The ids come back in the order of the sources, so the first ones are those that must run.
    // The default of -1 shows a task that is missing from the list, which would otherwise read as
    // running.
    QHash<int, int> now = statuses();
    for (int i = 0; i < kUploads; ++i)
        EXPECT_EQ(now.value(ids.at(i).toInt(), -1), i < kTurns ? 0 : 1) << "upload " << i;

    // A download is another kind of task: it does not wait behind the uploads.
    write(module.boxFilePath(QStringLiteral("/movie.bin")), QByteArray(100 * 1024, 'm'));
    // It runs to its end while the uploads are still held, which it could not do if both kinds
    // shared the same places.
    const int download = addDownload(QStringLiteral("/movie.bin"), home);
    const auto downloaded = module.waitForTask(download, 30000);
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->value(QStringLiteral("taskStatus")).toInt(), 3);

    // A waiting task stopped or deleted never runs; the others all do, in turn.
    const int stopped = ids.at(kUploads - 1).toInt();
    const int deleted = ids.at(kUploads - 2).toInt();
    EXPECT_EQ(code("stop", {{QStringLiteral("task_list"), QJsonArray{stopped}}}), 0);
    EXPECT_EQ(code("del", {{QStringLiteral("task_list"), QJsonArray{deleted}}}), 0);
    held.release();
    for (int i = 0; i < kUploads - 2; ++i) {
        const auto done = module.waitForTask(ids.at(i).toInt(), 30000);
        ASSERT_TRUE(done) << "upload " << i;
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << "upload " << i;
        EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/up%1.bin").arg(i))), QByteArray(256 * 1024, char('a' + i)));
    }
    now = statuses();
    EXPECT_EQ(now.value(stopped, -1), 2);
    EXPECT_FALSE(now.contains(deleted));
    QMutexLocker locker(&fake().mutex);
    // Exactly the limit: not more, and also not fewer, so the places were filled. The opens then
    // show that the stopped and the deleted upload were never read, and the permission list that
    // their files were not even asked for.
    EXPECT_EQ(fake().mostOpen, kTurns);
    EXPECT_EQ(fake().opens, kUploads - 2);
    for (const int never : {kUploads - 1, kUploads - 2})
        EXPECT_FALSE(fake().permissionAsked.contains(home + QStringLiteral("/up%1.bin").arg(never))) << never;
}

TEST_F(SimTransferModuleTest, DeinitLeavesTheWaitingTasksWaitingAndInitTakesEveryOneUp)
{
    const QString home = local(QStringLiteral("home"));
    constexpr int kUploads = kTurns + 2;
    const QByteArray content(2 * 1024 * 1024, 'd');
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i) {
        write(home + QStringLiteral("/d%1.bin").arg(i), content);
        sources.append(serviceSource(home + QStringLiteral("/d%1.bin").arg(i)));
    }
    // An eighth of each file's size: the running uploads cannot end before the road goes away.
    HeldReads held(256 * 1024);
    const QJsonArray ids = idsOf(post("add", {{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/in")},
                                              {QStringLiteral("task_list"), sources}}));
    ASSERT_EQ(ids.size(), kUploads);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&fake().mutex);
        return fake().opens == kTurns;
    }));
    // The road goes away: the running ones are paused, the waiting ones go on waiting.
    ASSERT_EQ(code("deinit", {}), 0);
    // The paused uploads still stand in a held read and can notice the pause just when it returns,
    // so the hold is lifted before their state is waited for.
    held.release();
    auto statuses = [&] {
        return statusesOf(QJsonDocument::fromJson(post("get_list", {{QStringLiteral("task_status"), 0}}).body).object()
                              .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray());
    };
    ASSERT_TRUE(kv::test::waitUntil([&] { return countOf(statuses(), 2) == kTurns; }));
    EXPECT_EQ(countOf(statuses(), 1), kUploads - kTurns);
    {
        QMutexLocker locker(&fake().mutex);
        // Still the number from before: the places left by the paused uploads were not given to
        // the waiting ones while there was no road.
        EXPECT_EQ(fake().opens, kTurns);
    }
    // The road named again: every one of them ends whole, a few at a time.
    ASSERT_EQ(code("init", initBody(privatePort.port())), 0);
    for (const QJsonValue &id : ids) {
        const auto done = module.waitForTask(id.toInt(), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    }
    for (int i = 0; i < kUploads; ++i)
        EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/d%1.bin").arg(i))), content) << i;
    QMutexLocker locker(&fake().mutex);
    // The peak covers the whole test, with both runs. Resuming the paused ones together with the
    // waiting ones must not go past the limit either.
    EXPECT_LE(fake().mostOpen, kTurns);
}

TEST_F(SimTransferModuleTest, ManyShortTransfersLeaveNoThreadsOrStacksBehind)
{
    // Every one of these uploads ends at once: its source is not there.
    constexpr int kUploads = 400;
    // The sources are named but not created, so each upload fails right after it began. Four
    // hundred of them in a row make a leak of even one mapping each stand out.
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i)
        sources.append(QJsonObject{{QStringLiteral("path"), local(QStringLiteral("home/gone%1.bin").arg(i))},
                                   {QStringLiteral("is_dir"), 0}});
    // Taken when the fixture's service already runs, so its own threads are part of the starting
    // value and not of the growth.
    const qint64 mapsBefore = procSelf("maps");
    const qint64 threadsBefore = procSelf("status", "Threads:");
    ASSERT_GT(mapsBefore, 0);
    ASSERT_GT(threadsBefore, 0);
    ASSERT_EQ(idsOf(post("add", {{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/in")},
                                 {QStringLiteral("task_list"), sources}}))
                  .size(),
              kUploads);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const QJsonArray rows = QJsonDocument::fromJson(post("get_list", {{QStringLiteral("task_status"), 0}}).body)
                                    .object().value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        // All of them have to have failed before the counts are taken again, because a transfer
        // still running has its worker with it.
        return countOf(statusesOf(rows), 4) == kUploads;
    }));
    // A finished thread that nobody joined keeps its stack and guard page mapped: a thread
    // kept per transfer shows as two more mappings for each. The workers are a few threads
    // at most, and the stall watch one more while it winds down, each with its stack and
    // guard page and perhaps an arena of the allocator (its heap and the rest of its reserve).
    const qint64 threadsAtMost = SimTransferModule::kMaxWorkerThreads + 1;
    const qint64 moreMaps = procSelf("maps") - mapsBefore;
    // A thread left over by each transfer would add 800 mappings, a stack and a guard page for
    // each of the 400. The bound depends on the number of workers alone, so it does not grow with
    // the number of transfers.
    EXPECT_LE(moreMaps, 4 * threadsAtMost) << "mappings grew by " << moreMaps;
    EXPECT_LE(procSelf("status", "Threads:") - threadsBefore, threadsAtMost);
}

TEST_F(SimTransferModuleTest, ATaskThatFindsNoThreadFailsWithACodeAndTheServiceGoesOn)
{
    JournalLog log;
    const QString home = local(QStringLiteral("home"));
    write(home + QStringLiteral("/a.bin"), "alpha");
    write(home + QStringLiteral("/b.bin"), "beta");
    // The system has no thread to give, as when a process is at its kernel's limit.
    module.setWorkerStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    });
    // The add itself is accepted, with an id for each source, although no worker can be started.
    // The failure belongs to the tasks and not to the request.
    const QJsonArray ids = idsOf(post("add", {{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/in")},
                                              {QStringLiteral("task_list"),
                                               QJsonArray{serviceSource(home + QStringLiteral("/a.bin")),
                                                          serviceSource(home + QStringLiteral("/b.bin"))}}}));
    ASSERT_EQ(ids.size(), 2);
    // Read without waiting: the tasks have failed by the time the add was answered, as there is no
    // thread on which they could fail later.
    for (const QJsonValue &id : ids) {
        const QJsonObject row = rowOf(id.toInt());
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
        EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferModule::kNoWorker);
    }
    EXPECT_FALSE(JournalLog::linesWith({QStringLiteral("no thread could be had"),
                                        QString::number(SimTransferModule::kNoWorker)})
                     .isEmpty());
    // Once threads can be had again, "retry" takes them up.
    module.setWorkerStarter(nullptr);
    // An empty list names no task in particular, and both failed ones are taken up by it, as the
    // waits below show.
    EXPECT_EQ(code("retry", {{QStringLiteral("task_list"), QJsonArray{}}}), 0);
    for (const QJsonValue &id : ids) {
        const auto done = module.waitForTask(id.toInt(), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    }
    EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/in/b.bin"))), QByteArray("beta"));
}

TEST_F(SimTransferModuleTest, UploadsAJournalBringsBackAreTakenUpAFewAtATime)
{
    const QString data = local(QStringLiteral("data"));
    const QString home = local(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/photos"))));
    // Four times the limit, so the second life can be ended with most of them untouched and the
    // third still has work to do.
    constexpr int kUploads = 4 * kTurns;
    QJsonArray sources;
    for (int i = 0; i < kUploads; ++i) {
        write(home + QStringLiteral("/IMG_%1.JPG").arg(i), QByteArray(64 * 1024, char('A' + i)));
        sources.append(serviceSource(home + QStringLiteral("/IMG_%1.JPG").arg(i)));
    }
    {
        // Added before the road is named, then the process ends: all of them are in the journal.
        JournalLife first(boxState, module.boxFolder(), data);
        ASSERT_TRUE(first.started);
        ASSERT_EQ(first.add(1, QStringLiteral("/photos"), sources).size(), kUploads);
        ASSERT_EQ(first.journal().size(), kUploads);
    }
    {
        JournalLife second(boxState, module.boxFolder(), data);
        ASSERT_TRUE(second.started);
        // Declared after the service, so it is destroyed first: even if a check ends the block
        // early, the held reads are let go before the service closes and has to wait for its
        // workers.
        HeldReads held(16 * 1024);
        second.call("init", initBody(privatePort.port()));
        ASSERT_TRUE(kv::test::waitUntil([&] {
            QMutexLocker locker(&fake().mutex);
            return fake().opens == kTurns;
        }));
        // The states add up: as many running as may run and all the others waiting. None came back
        // failed or stayed paused after "init".
        const QHash<int, int> statuses = statusesOf(second.rows());
        EXPECT_EQ(countOf(statuses, 0), kTurns);
        EXPECT_EQ(countOf(statuses, 1), kUploads - kTurns);
        // A download added meanwhile runs beside them.
        write(module.boxFilePath(QStringLiteral("/clip.bin")), QByteArray(4096, 'c'));
        const QJsonArray download = second.add(0, home, {serviceSource(QStringLiteral("/clip.bin"))});
        ASSERT_EQ(download.size(), 1);
        const auto fetched = second.module.waitForTask(download.at(0).toInt(), 30000);
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->value(QStringLiteral("taskStatus")).toInt(), 3);
        // The process ends with most of them still waiting: it ends at once all the same.
        held.release();
    }
    {
        QMutexLocker locker(&fake().mutex);
        // Checked after the second life has ended, so the peak includes its last moments, when the
        // hold was lifted and places became free.
        EXPECT_EQ(fake().mostOpen, kTurns);
    }
    // The next life takes up what is left, and every picture ends on the box whole.
    JournalLife third(boxState, module.boxFolder(), data);
    ASSERT_TRUE(third.started);
    third.call("init", initBody(privatePort.port()));
    // Waits on the rows and not on single ids, because this life gave the tasks new ones. How many
    // of them the second life had already finished does not matter.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const QJsonArray rows = third.rows();
        return std::all_of(rows.begin(), rows.end(), [](const QJsonValue &row) {
            return row.toObject().value(QStringLiteral("status")).toInt() == 3;
        });
    }));
    for (int i = 0; i < kUploads; ++i)
        EXPECT_EQ(read(module.boxFilePath(QStringLiteral("/photos/IMG_%1.JPG").arg(i))), QByteArray(64 * 1024, char('A' + i))) << i;
    QMutexLocker locker(&fake().mutex);
    EXPECT_LE(fake().mostOpen, kTurns);
}

TEST_F(SimTransferModuleTest, AJournalPastItsLimitKeepsTheDownloadsAndIsReadAgainWhole)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/in"))));
    // A download cut off in an earlier life, with its part.
    const QByteArray content(256 * 1024, 'd');
    write(module.boxFilePath(QStringLiteral("/big.bin")), content);
    write(home + QStringLiteral("/big.bin.kvpart"), content.left(1000));
    {
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QJsonDocument(QJsonArray{QJsonObject{
                                        {QStringLiteral("part"), QString(home + QStringLiteral("/big.bin.kvpart"))},
                                        {QStringLiteral("src"), QStringLiteral("/big.bin")},
                                        {QStringLiteral("des"), home},
                                        {QStringLiteral("total"), static_cast<qint64>(content.size())}}})
                          .toJson());
    }
    // Uploads waiting for the road whose entries are more than the journal holds: sources
    // with long names, each a few hundred KiB.
    // A limit of its own, smaller than the shipped one, keeps the answers small enough for a
    // slow (sanitizer) build; writing and reading keep the same one.
    const qint64 limit = 1024 * 1024;
    // Each source name alone is 20480 bytes, and 1048576 / 20480 is 51, so five more than that, 56
    // uploads, come to 1146880 bytes and cannot all fit. The name is made of short folders, two
    // characters at a time.
    const qint64 entryBytes = 20 * 1024;
    const int uploads = int(limit / entryBytes) + 5;
    const QString longName = QStringLiteral("d/").repeated(int(entryBytes / 2));
    // The number at the end keeps the names apart and tells, after the restart, which uploads were
    // kept and in what order.
    const auto sourceOf = [&](int i) { return QStringLiteral("/%1%2.jpg").arg(longName).arg(i); };
    JournalLog log;
    qsizetype written = 0;
    {
        JournalLife first(boxState, module.boxFolder(), data, limit);
        ASSERT_TRUE(first.started);
        ASSERT_EQ(first.rows().size(), 1);
        // One request per upload, which keeps each request small and adds them in the order of
        // their numbers.
        for (int i = 0; i < uploads; ++i)
            ASSERT_EQ(first.add(1, QStringLiteral("/in"), {serviceSource(sourceOf(i))}).size(), 1);
        const QJsonArray journal = first.journal();
        EXPECT_LE(QFileInfo(first.module.partJournalPath()).size(), limit);
        written = journal.size();
        // Something was left out and something besides the download was kept. Outside these bounds
        // the rest of the test would have nothing to tell apart.
        ASSERT_GT(written, 1);
        ASSERT_LT(written, uploads + 1);
        EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const QJsonValue &entry) {
            return entry.toObject().value(QStringLiteral("src")).toString() == QStringLiteral("/big.bin");
        }));
        // The log has to name the same number that is missing from the file: the 57 entries there
        // were, less those written, all of them uploads. The download is not among them.
        EXPECT_FALSE(JournalLog::linesWith({QStringLiteral("bytes: %1 entries (0 of them downloads, 0 failed downloads holding no "
                                                               "part, %1 uploads) are left out")
                                                .arg(uploads + 1 - written)})
                         .isEmpty());
    }

    // The next life reads all that was written: the download, and the uploads added first.
    JournalLife second(boxState, module.boxFolder(), data, limit);
    ASSERT_TRUE(second.started);
    const QJsonArray rows = second.rows();
    ASSERT_EQ(rows.size(), written);
    EXPECT_EQ(second.rowOf(QStringLiteral("/big.bin")).value(QStringLiteral("status")).toInt(-1), 2);
    QStringList uploaded;
    for (const QJsonValue &row : rows) {
        if (row.toObject().value(QStringLiteral("type")).toInt() == 1)
            uploaded.append(row.toObject().value(QStringLiteral("src")).toString());
    }
    // One less than the rows, for the download. The loop then checks that the kept uploads are the
    // first ones added, without a gap.
    ASSERT_EQ(uploaded.size(), written - 1);
    for (qsizetype i = 0; i < uploaded.size(); ++i)
        EXPECT_EQ(uploaded.at(i), sourceOf(int(i)));
    // A journal cut down to its limit is still a whole one. It must not be taken for damaged and
    // moved aside at the next start.
    EXPECT_FALSE(QFile::exists(second.module.partJournalPath() + QStringLiteral(".damaged")));
}

// Failed downloads that hold nothing on the disk matter least when the journal has no room
// for all: the uploads still to do are kept before them, as the failed uploads are.
TEST_F(SimTransferModuleTest, AJournalPastItsLimitKeepsUploadsToDoBeforeFailedDownloadsWithoutAPart)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    const qint64 limit = 1024 * 1024;
    const qint64 entryBytes = 20 * 1024;
    const QString longName = QStringLiteral("d/").repeated(int(entryBytes / 2));
    // Sixty entries of over 20 KiB each are more than the megabyte allowed. The twenty uploads fit
    // with room to spare, and about thirty of the forty downloads fit beside them, so some of the
    // downloads have to go.
    const int failedDownloads = 40;
    const int uploads = 20;
    QJsonArray entries;
    // The downloads stand first in the file. Reading in order until the limit would keep all of
    // them and too few uploads, so the result below cannot come from the order alone.
    for (int i = 0; i < failedDownloads; ++i)
        entries.append(QJsonObject{{QStringLiteral("src"), QStringLiteral("/%1gone%2.jpg").arg(longName).arg(i)},
                                   {QStringLiteral("des"), home},
                                   {QStringLiteral("total"), 1000},
                                   {QStringLiteral("state"), QStringLiteral("failed")},
                                   {QStringLiteral("err_no"), SimTransferModule::kSourceGone},
                                   {QStringLiteral("part"), QString()}});
    for (int i = 0; i < uploads; ++i)
        entries.append(QJsonObject{{QStringLiteral("upload"), true},
                                   {QStringLiteral("src"), QStringLiteral("%1/%2up%3.jpg").arg(home, longName).arg(i)},
                                   {QStringLiteral("des"), QStringLiteral("/in")},
                                   {QStringLiteral("total"), 1000},
                                   {QStringLiteral("state"), QStringLiteral("cut")}});
    {
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QJsonDocument(entries).toJson(QJsonDocument::Compact));
        // Checked before the file is read, since a journal within the limit would be taken whole
        // and nothing would have to be chosen.
        ASSERT_GT(journal.size(), limit);
    }
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data, limit);
    ASSERT_TRUE(life.started);
    int uploadsBack = 0;
    int downloadsBack = 0;
    for (const QJsonValue &row : life.rows())
        (row.toObject().value(QStringLiteral("type")).toInt() == 1 ? uploadsBack : downloadsBack) += 1;
    // All the uploads are back. Of the downloads, some are and some are not: they give way, but
    // just as far as the room demands.
    EXPECT_EQ(uploadsBack, uploads);
    EXPECT_GT(downloadsBack, 0);
    EXPECT_LT(downloadsBack, failedDownloads);
}

TEST_F(SimTransferModuleTest, ADamagedJournalGivesBackEveryEntryItCanAndIsMovedAside)
{
    const QString home = local(QStringLiteral("home"));
    const QByteArray content(128 * 1024, 'a');
    for (const char *name : {"/a.bin", "/c.bin"})
        write(module.boxFilePath(QLatin1String(name)), content);
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/in"))));
    // An entry for a download with a part but no identity of it, so the part is not one the
    // service may take up or remove.
    const auto download = [&](const QString &name) {
        return QJsonObject{{QStringLiteral("part"), QString(home + u'/' + name + QStringLiteral(".kvpart"))},
                           {QStringLiteral("src"), QString(u'/' + name)}, {QStringLiteral("des"), home},
                           {QStringLiteral("total"), static_cast<qint64>(content.size())}};
    };
    const QByteArray a = json(download(QStringLiteral("a.bin")));
    const QByteArray b = json({{QStringLiteral("upload"), true}, {QStringLiteral("src"), QString(home + QStringLiteral("/b.txt"))},
                               {QStringLiteral("des"), QStringLiteral("/in")}, {QStringLiteral("state"), QStringLiteral("cut")}});
    const QByteArray c = json(download(QStringLiteral("c.bin")));
    // The third entry with a text where its size should be. The replacement relies on the compact
    // form, in which 128 * 1024 stands as 131072 right after the colon, and the check below makes
    // sure that it really changed something.
    QByteArray oddC = c;
    oddC.replace("\"total\":131072", "\"total\":\"many\"");
    ASSERT_NE(oddC, c);
    // In the first two the file simply ends inside the third entry, in the second one within the
    // name of its part. In the last the file is valid JSON, but holds a text, a number and the
    // entry of odd type among the good ones. Each time the first and the second entry are whole
    // and must come back.
    const struct
    {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"cut in the middle of an entry", "[" + a + "," + b + "," + c.left(c.size() / 2)},
        {"cut in the middle of a name", "[" + a + "," + b + "," + c.left(c.indexOf(".kvpart") + 3)},
        {"entries of odd types", "[" + a + ",\"stray\",7," + b + "," + oddC + "]"},
    };
    int round = 0;
    for (const auto &damaged : cases) {
        SCOPED_TRACE(damaged.name);
        // A folder per case, so the journal set aside by one does not count as an earlier one in
        // the next.
        const QString data = local(QStringLiteral("data-%1").arg(++round));
        ASSERT_TRUE(QDir().mkpath(data));
        for (const char *name : {"/a.bin.kvpart", "/c.bin.kvpart"})
            write(home + QLatin1String(name), content.left(1000));
        const QString journalPath = data + QStringLiteral("/kv-transfer-parts.json");
        {
            QFile journal(journalPath);
            ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
            journal.write(damaged.text);
        }
        // Begins before the service starts and ends with the case, so each line is counted for
        // this case alone. It has to come first, as the journal is read while the service starts.
        JournalLog log;
        JournalLife life(boxState, module.boxFolder(), data);
        ASSERT_TRUE(life.started);
        // What could be read comes back.
        EXPECT_EQ(life.rows().size(), 2);
        EXPECT_EQ(life.rowOf(QStringLiteral("/a.bin")).value(QStringLiteral("status")).toInt(-1), 2);
        EXPECT_EQ(life.rowOf(QStringLiteral("/b.txt")).value(QStringLiteral("status")).toInt(-1), 2);
        // The damaged file is kept aside, said so in the log, and the part of the entry that
        // could not be read is named and left in place.
        EXPECT_EQ(read(journalPath + QStringLiteral(".damaged")), damaged.text);
        EXPECT_EQ(JournalLog::linesWith({QStringLiteral("damaged"), journalPath + QStringLiteral(".damaged")}).size(), 1);
        // Just where the part's name is complete in the text, up to its closing quote, can the log
        // name it. Where the text ends inside the name, nothing is demanded of the log, but the
        // file must stay all the same.
        if (damaged.text.contains("c.bin.kvpart\"")) {
            EXPECT_EQ(JournalLog::linesWith({home + QStringLiteral("/c.bin.kvpart"), QStringLiteral("left in place")}).size(), 1);
        }
        EXPECT_TRUE(QFile::exists(home + QStringLiteral("/c.bin.kvpart")));
        // The journal holds what was taken up.
        EXPECT_EQ(life.journal().size(), 2);
        // An empty list stands for all the tasks of this life, so the next case begins without
        // them and without what they hold.
        life.call("del", {{QStringLiteral("task_list"), QJsonArray{}}});
        QDir(data).removeRecursively();
    }
}

TEST_F(SimTransferModuleTest, OnlyAPartTheServiceMadeInAFolderStillGrantedIsRemoved)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    const QString elsewhere = local(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Entries whose task cannot come back (their source is no box path).
    const auto entry = [](const QString &part, const QString &folder, const QString &id) {
        QJsonObject object{{QStringLiteral("part"), part}, {QStringLiteral("src"), QStringLiteral("../x.bin")},
                           {QStringLiteral("des"), folder}, {QStringLiteral("total"), 100}};
        if (!id.isEmpty())
            object.insert(QStringLiteral("part_id"), id);
        return object;
    };
    const QString mine = home + QStringLiteral("/mine.kvpart");         // the user's own
    const QString remade = home + QStringLiteral("/remade.bin.kvpart"); // made again since
    const QString refused = elsewhere + QStringLiteral("/refused.bin.kvpart");
    const QString made = home + QStringLiteral("/made.bin.kvpart");
    for (const QString &part : {mine, remade, refused, made})
        write(part, "bytes");
    // The identity of the first file of that name, kept while a second one takes its place. The
    // name alone could not tell the two apart.
    const QString remadeId = SimTransferParts::fileIdentity(remade);
    ASSERT_FALSE(remadeId.isEmpty());
    ASSERT_TRUE(QFile::remove(remade));
    write(home + QStringLiteral("/spacer"), "takes the inode the part had, where it could");
    write(remade, "the user's own now");
    // The spacer was made in between to take up the inode that became free. If the new file had
    // the old identity after all, the case would test nothing.
    ASSERT_NE(SimTransferParts::fileIdentity(remade), remadeId);
    {
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        // Four entries whose tasks cannot come back, each differing in what speaks for its part:
        // no identity recorded, an identity that no longer fits, the right one in a refused
        // folder, and the right one in a granted folder.
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QJsonDocument(QJsonArray{entry(mine, home, {}), entry(remade, home, remadeId),
                                               entry(refused, elsewhere, SimTransferParts::fileIdentity(refused)),
                                               entry(made, home, SimTransferParts::fileIdentity(made))})
                          .toJson());
    }
    fake().refusedFolder = elsewhere;
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data);
    ASSERT_TRUE(life.started);
    // Nothing goes before the client names the road, when the application can be asked.
    for (const QString &part : {mine, remade, refused, made})
        EXPECT_TRUE(QFile::exists(part)) << part.toStdString();
    life.call("init", initBody(privatePort.port()));
    // Only the last of the four goes: its identity fits, its 5 bytes are within the 100 of its
    // task, and its folder was granted. The others each fail one of these tests and are named in
    // the log.
    EXPECT_FALSE(QFile::exists(made));
    EXPECT_EQ(read(mine), "bytes");
    EXPECT_EQ(read(remade), "the user's own now");
    EXPECT_EQ(read(refused), "bytes");
    for (const QString &part : {mine, remade, refused})
        EXPECT_EQ(JournalLog::linesWith({part, QStringLiteral("left in place")}).size(), 1) << part.toStdString();
    // The folder was asked for and given back.
    QMutexLocker locker(&fake().mutex);
    // The folder of the removed part was asked for and closed again afterwards. The refused folder
    // was asked for too, but what was not granted is not given back.
    EXPECT_TRUE(fake().permissions.contains(QStringLiteral("open:") + home));
    EXPECT_TRUE(fake().permissions.contains(QStringLiteral("close:") + home));
    EXPECT_TRUE(fake().permissions.contains(QStringLiteral("open:") + elsewhere));
    EXPECT_FALSE(fake().permissions.contains(QStringLiteral("close:") + elsewhere));
}


TEST_F(SimTransferModuleTest, APartOfAChosenNameIsTakenUpAfterAKill)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    QByteArray content(8 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 29 + (i >> 9));
    write(module.boxFilePath(QStringLiteral("/kept.bin")), content);
    // The user's own file has the name the part would have had.
    write(home + QStringLiteral("/kept.bin.kvpart"), "the user's own");
    const quint16 boxPort = privatePort.port();
    // Set inside the first life and compared in the second, so it is declared outside both.
    qint64 reached = 0;
    {
        // The first life: cut off by the box going away as the first bytes come, then killed.
        JournalLife first(boxState, module.boxFolder(), data);
        ASSERT_TRUE(first.started);
        std::atomic<int> asked{0};
        first.module.setFreeSpaceProbe([&](const QString &) {
            if (asked++ == 0)
                privatePort.stop();
            return qint64(-1);
        });
        first.call("init", initBody(boxPort));
        const int id = first.add(0, home, {serviceSource(QStringLiteral("/kept.bin"))}).at(0).toInt();
        const auto failed = first.module.waitForTask(id);
        ASSERT_TRUE(failed);
        ASSERT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
        // Read from the row while the first service still runs, then the journal is flushed, so
        // both speak of the same state.
        reached = first.rowOf(QStringLiteral("kept.bin")).value(QStringLiteral("completed_size")).toInteger();
        first.module.flushJournal();
    }
    ASSERT_GT(reached, 0);
    // Strictly less than the whole: the download has to have something left to fetch, or the
    // resume could not be told from a finished one.
    ASSERT_LT(reached, content.size());
    EXPECT_EQ(read(home + QStringLiteral("/kept.bin.kvpart")), "the user's own");

    // The next life takes the task up from the byte reached, in the part it made.
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
    JournalLife second(boxState, module.boxFolder(), data);
    ASSERT_TRUE(second.started);
    const QJsonObject row = second.rowOf(QStringLiteral("kept.bin"));
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4); // failed as it was, the box gone
    EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), reached);
    std::atomic<qint64> reachedAtResume{-1};
    second.module.setFreeSpaceProbe([&](const QString &) {
        // Takes the place where the second run began and no later one: the exchange works just
        // while the value is still -1.
        qint64 expected = -1;
        reachedAtResume.compare_exchange_strong(
            expected, second.rowOf(QStringLiteral("kept.bin")).value(QStringLiteral("completed_size")).toInteger());
        return qint64(-1);
    });
    second.call("init", initBody(boxPort));
    const auto done = second.module.waitForTask(row.value(QStringLiteral("id")).toInt(), 30000);
    second.module.setFreeSpaceProbe(nullptr);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_EQ(reachedAtResume.load(), reached);
    EXPECT_EQ(read(home + QStringLiteral("/kept.bin")), content);
    EXPECT_EQ(read(home + QStringLiteral("/kept.bin.kvpart")), "the user's own");
    // Just the user's file still has such a name. The part the download made was hidden under a
    // name of the service's choice and became the finished file.
    EXPECT_EQ(QDir(home).entryList({QStringLiteral("*.kvpart")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("kept.bin.kvpart")});
}

// ---- the journal never takes up, cuts or removes a file it does not show the service made

// A journal in `data` holding the entries.
void writeJournal(const QString &data, const QJsonArray &entries)
{
    // Creates the folder as well, so a test can write a journal for a life that has not begun. A
    // failed open ends this function alone; the test then goes on and fails on what it does not
    // find.
    QDir().mkpath(data);
    QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
    journal.write(QJsonDocument(entries).toJson());
}

// The identity a file had on another device: "major:minor:inode[:birth]" with its minor
// number moved on, and its inode too when asked.
QString identityElsewhere(const QString &identity, bool otherInode)
{
    // For an identity of "8:1:42:7" the result is "8:2:42:7", or "8:2:43:7" with the other inode.
    // The last field, where there is one, stays as it is. Fewer than three fields give an empty
    // text, which the caller takes as a failure.
    QStringList fields = identity.split(u':');
    if (fields.size() < 3)
        return {};
    fields[1] = QString::number(fields[1].toULongLong() + 1);
    if (otherInode)
        fields[2] = QString::number(fields[2].toULongLong() + 1);
    return fields.join(u':');
}

TEST_F(SimTransferModuleTest, AJournalEntryTakesUpNoFileItDoesNotShowTheServiceMade)
{
    QByteArray content(65, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 26);
    write(module.boxFilePath(QStringLiteral("/welcome.txt")), content);
    // Each case is a file of the user's at the name the journal gives for the part, and the reason
    // why the entry does not prove it to be the service's.
    struct Case
    {
        const char *name;
        QByteArray users; // what lies at the part's name, the user's own
        qint64 total;     // the entry's size of the task
        bool identity;    // the entry records the file's identity
    };
    // In the first case 32 bytes of 65 would look just like a part that is half done, if the name
    // were enough. In the third the identity fits, but no part of a 65-byte file can hold 200
    // bytes.
    const Case cases[] = {
        {"an entry of a run that recorded no identity, the task's size", QByteArray(32, 'u'), 65, false},
        {"an entry of a run that recorded no identity, another size", QByteArray(32, 'u'), 100, false},
        {"a file larger than the task, its identity recorded", QByteArray(200, 'u'), 65, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString data = local(QStringLiteral("data-%1").arg(++round));
        const QString home = local(QStringLiteral("home-%1").arg(round));
        const QString users = home + QStringLiteral("/welcome.txt.kvpart");
        write(users, c.users);
        QJsonObject entry{{QStringLiteral("part"), users},       {QStringLiteral("src"), QStringLiteral("/welcome.txt")},
                          {QStringLiteral("des"), home},         {QStringLiteral("is_dir"), false},
                          {QStringLiteral("total"), c.total},    {QStringLiteral("placed"), QJsonArray{}}};
        // The real identity of the user's file, so in this case the size alone has to speak
        // against it.
        if (c.identity)
            entry.insert(QStringLiteral("part_id"), SimTransferParts::fileIdentity(users));
        writeJournal(data, {entry});
        JournalLog log;
        JournalLife life(boxState, module.boxFolder(), data);
        ASSERT_TRUE(life.started);
        // The task comes back with nothing done, and stays written down until it is done.
        const QJsonObject row = life.rowOf(QStringLiteral("/welcome.txt"));
        ASSERT_EQ(row.value(QStringLiteral("status")).toInt(-1), 2);
        // Nothing counts as done. Had the 32 bytes been taken as progress, the finished file would
        // begin with the user's bytes and end with the box's.
        EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(-1), 0);
        const QJsonArray journal = life.journal();
        ASSERT_EQ(journal.size(), 1);
        EXPECT_EQ(journal.at(0).toObject().value(QStringLiteral("src")).toString(), QStringLiteral("/welcome.txt"));
        EXPECT_EQ(JournalLog::linesWith({users, QStringLiteral("left in place")}).size(), 1);
        // Taken up: it lands whole from a part of its own, the user's file as it was.
        life.call("init", initBody(privatePort.port()));
        const auto done = life.module.waitForTask(row.value(QStringLiteral("id")).toInt(), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
        EXPECT_EQ(read(home + QStringLiteral("/welcome.txt")), content);
        EXPECT_EQ(read(users), c.users);
        // Both files are there and nothing else: the user's under its name and the finished one
        // beside it, with the download's own part gone.
        EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden),
                  (QStringList{QStringLiteral("welcome.txt"), QStringLiteral("welcome.txt.kvpart")}));
    }
}

TEST_F(SimTransferModuleTest, APartOnADiskMountedAgainUnderAnotherDeviceNumberIsTakenUp)
{
    QByteArray content(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 11 + (i >> 8));
    write(module.boxFilePath(QStringLiteral("/film.bin")), content);
    // 32768 bytes, the true first half of the content, so a download that goes on from there ends
    // whole.
    const qint64 half = content.size() / 2;
    // A disk mounted again may get another device number while its files keep their inodes. That
    // difference alone is accepted; with another inode as well, nothing ties the file to the
    // entry.
    const struct
    {
        const char *name;
        bool otherInode;
        bool takenUp;
    } cases[] = {
        {"the device number alone changed", false, true},
        {"the device number and the inode changed", true, false},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString data = local(QStringLiteral("data-%1").arg(++round));
        const QString home = local(QStringLiteral("home-%1").arg(round));
        const QString part = home + QStringLiteral("/film.bin.kvpart");
        write(part, content.left(half));
        // The part stays where it is and the journal is given an identity that differs from it,
        // which has the same effect as the disk having moved and needs no real one to be mounted.
        const QString recorded = identityElsewhere(SimTransferParts::fileIdentity(part), c.otherInode);
        ASSERT_FALSE(recorded.isEmpty());
        writeJournal(data, {QJsonObject{{QStringLiteral("part"), part},
                                        {QStringLiteral("part_id"), recorded},
                                        {QStringLiteral("part_for"), QStringLiteral("film.bin")},
                                        {QStringLiteral("src"), QStringLiteral("/film.bin")},
                                        {QStringLiteral("des"), home},
                                        {QStringLiteral("is_dir"), false},
                                        {QStringLiteral("total"), static_cast<qint64>(content.size())},
                                        {QStringLiteral("placed"), QJsonArray{}}}});
        JournalLife life(boxState, module.boxFolder(), data);
        ASSERT_TRUE(life.started);
        // The task comes back either way; from the byte its part reached only when the part
        // is its own.
        const QJsonObject row = life.rowOf(QStringLiteral("/film.bin"));
        ASSERT_EQ(row.value(QStringLiteral("status")).toInt(-1), 2);
        // The progress in the row shows the decision before any byte is fetched: half of the file
        // when the part is accepted, nothing when it is not.
        EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(-1), c.takenUp ? half : 0);
        life.call("init", initBody(privatePort.port()));
        const auto done = life.module.waitForTask(row.value(QStringLiteral("id")).toInt(), 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
        EXPECT_EQ(read(home + QStringLiteral("/film.bin")), content);
        // A part taken up became the file; one not shown to be the task's is left as it was.
        if (c.takenUp)
            EXPECT_FALSE(QFileInfo::exists(part));
        else
            EXPECT_EQ(read(part), content.left(half));
    }
}

TEST_F(SimTransferModuleTest, APartWhoseTaskCannotComeBackIsRemovedOnlyWhenNoLargerThanItsTask)
{
    const QString data = local(QStringLiteral("data"));
    const QString home = local(QStringLiteral("home"));
    // The size is compared with the task's: 40 bytes of 40 may be a part, 41 of 40 cannot be one.
    // The third case has a default QJsonValue, which is null, so its entry gives no number to
    // compare with and the part stays.
    const struct
    {
        const char *name;
        QByteArray bytes;
        QJsonValue total;
        bool removed;
    } cases[] = {
        {"within its task", QByteArray(40, 'p'), 40, true},
        {"larger than its task", QByteArray(41, 'p'), 40, false},
        {"of a task of no known size", QByteArray(40, 'p'), QJsonValue(), false},
    };
    QJsonArray entries;
    QStringList parts;
    for (const auto &c : cases) {
        // Numbered by how many there are before it is added, so the first is 0 and the place in
        // the list matches the place in the table.
        const QString part = home + QStringLiteral("/orphan-%1.bin.kvpart").arg(parts.size());
        parts.append(part);
        write(part, c.bytes);
        // Its source is no box path: the task cannot come back.
        QJsonObject entry{{QStringLiteral("part"), part}, {QStringLiteral("part_id"), SimTransferParts::fileIdentity(part)},
                          {QStringLiteral("src"), QStringLiteral("../x.bin")}, {QStringLiteral("des"), home}};
        if (!c.total.isUndefined())
            entry.insert(QStringLiteral("total"), c.total);
        entries.append(entry);
    }
    writeJournal(data, entries);
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data);
    ASSERT_TRUE(life.started);
    life.call("init", initBody(privatePort.port()));
    // The entries' order, the list of parts and the table go together by index. Each part is named
    // once in the log, with the one outcome or the other.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(QFileInfo::exists(parts.at(i)), !cases[i].removed);
        // Named in the log either way, with its path.
        EXPECT_EQ(JournalLog::linesWith({parts.at(i), cases[i].removed ? QStringLiteral("is removed")
                                                                        : QStringLiteral("left in place")})
                      .size(),
                  1);
    }
}

// A download the user added stays in the list through a restart whatever became of its box
// file: its run fails saying so in the box's own answer, and its part goes as a failed run's.
TEST_F(SimTransferModuleTest, ADownloadWhoseBoxFileBecameALinkComesBackAndFailsAtItsRun)
{
    const QString data = local(QStringLiteral("data"));
    const QString home = local(QStringLiteral("home"));
    const QString outside = local(QStringLiteral("outside.bin"));
    write(outside, QByteArray(40, 'o'));
    write(module.boxFilePath(QStringLiteral("/other.bin")), QByteArray(40, 'b'));
    // What became of the box file while the service was away. The code is the box's answer at the
    // run: missing or linked inside the box counts as gone, linked out of it or to nowhere as
    // refused.
    const struct
    {
        const char *name;
        const char *linkTo; // nullptr: the box file was removed
        qint32 code;
    } cases[] = {
        {"removed", nullptr, SimTransferModule::kSourceGone},
        {"linked-out", "outside", SimTransferModule::kBoxRefused},
        {"linked-nowhere", "nowhere", SimTransferModule::kBoxRefused},
        {"linked-in", "inside", SimTransferModule::kSourceGone},
    };
    QJsonArray entries;
    for (const auto &c : cases) {
        const QString box = module.boxFilePath(QStringLiteral("/%1.bin").arg(QLatin1String(c.name)));
        if (c.linkTo) {
            // One of three places: a file outside the box, a file inside it, or a name that does
            // not exist. The first case makes no link at all and so leaves the box without the
            // file.
            const QString target = QLatin1String(c.linkTo) == QLatin1String("outside") ? outside
                                   : QLatin1String(c.linkTo) == QLatin1String("inside")
                                       ? module.boxFilePath(QStringLiteral("/other.bin"))
                                       : local(QStringLiteral("gone.bin"));
            ASSERT_TRUE(QFile::link(target, box)) << c.name;
        }
        const QString part = home + QStringLiteral("/%1.bin.kvpart").arg(QLatin1String(c.name));
        // Twenty of forty bytes, with the right identity recorded, so each task comes back with a
        // part it may go on with. That is why the part's removal below is due to the failed run.
        write(part, QByteArray(20, 'p'));
        entries.append(QJsonObject{{QStringLiteral("part"), part},
                                   {QStringLiteral("part_id"), SimTransferParts::fileIdentity(part)},
                                   {QStringLiteral("src"), QStringLiteral("/%1.bin").arg(QLatin1String(c.name))},
                                   {QStringLiteral("des"), home},
                                   {QStringLiteral("total"), 40}});
    }
    writeJournal(data, entries);
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data);
    ASSERT_TRUE(life.started);
    life.call("init", initBody(privatePort.port()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = QStringLiteral("/%1.bin").arg(QLatin1String(c.name));
        // The task is failed by its run and not by the start, so the row is there the whole time
        // and just its status changes.
        ASSERT_TRUE(kv::test::waitUntil([&] { return life.rowOf(src).value(QStringLiteral("status")).toInt() == 4; }))
            << QJsonDocument(life.rowOf(src)).toJson().toStdString();
        EXPECT_EQ(life.rowOf(src).value(QStringLiteral("err_no")).toInt(), c.code);
        EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/%1.bin.kvpart").arg(QLatin1String(c.name))));
        EXPECT_FALSE(QFileInfo::exists(home + src));
    }
    // No task was given up when the journal was read. That message would mean that a download
    // disappeared from the list without the user having seen why.
    EXPECT_TRUE(JournalLog::linesWith({QStringLiteral("cannot come back")}).isEmpty());
}

TEST_F(SimTransferModuleTest, AJournalPastItsLimitGivesBackItsDownloadsFirst)
{
    const QString data = local(QStringLiteral("data"));
    const QString home = local(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(module.boxFilePath(QStringLiteral("/in"))));
    const QByteArray content(32 * 1024, 'd');
    write(module.boxFilePath(QStringLiteral("/late.bin")), content);
    const QString part = home + QStringLiteral("/late.bin.kvpart");
    write(part, content.left(1000));
    // A journal another limit wrote: uploads first, past this service's limit, then the
    // download.
    const qint64 limit = 64 * 1024;
    // Two thousand characters for each upload: 65536 / 2000 is 32, and ten more make 42 uploads
    // with 84000 bytes of names alone, well past the limit.
    const QString longName = QStringLiteral("u/").repeated(1000);
    QJsonArray entries;
    const int uploads = int(limit / 2000) + 10;
    for (int i = 0; i < uploads; ++i)
        entries.append(QJsonObject{{QStringLiteral("upload"), true},
                                   {QStringLiteral("src"), QStringLiteral("/%1%2.jpg").arg(longName).arg(i)},
                                   {QStringLiteral("des"), QStringLiteral("/in")}, {QStringLiteral("state"), QStringLiteral("cut")}});
    // Stands last in the file, behind more uploads than there is room for. A reader that stopped
    // at the limit would not get as far as this entry.
    entries.append(QJsonObject{{QStringLiteral("part"), part}, {QStringLiteral("part_id"), SimTransferParts::fileIdentity(part)},
                               {QStringLiteral("part_for"), QStringLiteral("late.bin")},
                               {QStringLiteral("src"), QStringLiteral("/late.bin")}, {QStringLiteral("des"), home},
                               {QStringLiteral("total"), static_cast<qint64>(content.size())},
                               {QStringLiteral("placed"), QJsonArray{}}});
    writeJournal(data, entries);
    ASSERT_GT(QFileInfo(data + QStringLiteral("/kv-transfer-parts.json")).size(), limit);
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data, limit);
    ASSERT_TRUE(life.started);
    // The download comes back with its part; the uploads that fit besides, in their order.
    const QJsonObject row = life.rowOf(QStringLiteral("/late.bin"));
    // Paused with 1000 bytes done: the entry was accepted whole, with its part, and not just as a
    // task that has to begin anew.
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(-1), 2);
    EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(-1), 1000);
    const QJsonArray rows = life.rows();
    EXPECT_GT(rows.size(), 1);
    EXPECT_LT(rows.size(), uploads + 1);
    // One line names the limit and how many were left out, which is the 43 entries less the rows
    // that came back.
    EXPECT_EQ(JournalLog::linesWith({QStringLiteral("larger than %1 bytes").arg(limit),
                                     QStringLiteral("%1 left out").arg(uploads + 1 - rows.size())})
                  .size(),
              1);
    // Written with the downloads first, so that a reader with less room still finds them.
    const QJsonArray journal = life.journal();
    // The file written by this life has the download in front, although it was read from a file
    // that had it at the end.
    ASSERT_GT(journal.size(), 1);
    EXPECT_EQ(journal.at(0).toObject().value(QStringLiteral("src")).toString(), QStringLiteral("/late.bin"));
    EXPECT_LE(QFileInfo(life.module.partJournalPath()).size(), limit);

    // Downloads alone past the limit: those left out are named, their parts left in place.
    const QString deep = local(QStringLiteral("deep/") + QStringLiteral("%1/").arg(QString(200, u'f')).repeated(4));
    const QString moreData = local(QStringLiteral("more-data"));
    QJsonArray downloads;
    QStringList parts;
    for (int i = 0; i < 50; ++i) {
        parts.append(deep + QStringLiteral("p%1.bin.kvpart").arg(i));
        write(parts.last(), "part");
        downloads.append(QJsonObject{{QStringLiteral("part"), parts.last()},
                                     {QStringLiteral("part_id"), SimTransferParts::fileIdentity(parts.last())},
                                     {QStringLiteral("src"), QStringLiteral("/p%1.bin").arg(i)}, {QStringLiteral("des"), deep},
                                     {QStringLiteral("total"), 4}});
    }
    writeJournal(moreData, downloads);
    ASSERT_GT(QFileInfo(moreData + QStringLiteral("/kv-transfer-parts.json")).size(), limit);
    JournalLife more(boxState, module.boxFolder(), moreData, limit);
    ASSERT_TRUE(more.started);
    // The downloads are kept from the front, so this number is also the index of the first one
    // left out. Its part is the one looked for in the log.
    const qsizetype back = more.rows().size();
    EXPECT_GT(back, 0);
    EXPECT_LT(back, downloads.size());
    EXPECT_EQ(JournalLog::linesWith({parts.at(back), QStringLiteral("the journal had no room for its entry")}).size(), 1);
    // All fifty parts are still there, those of the entries left out as well: having no room for
    // an entry is no reason to remove the file it names.
    for (const QString &part : std::as_const(parts))
        EXPECT_TRUE(QFileInfo::exists(part));
}

TEST_F(SimTransferModuleTest, EveryDamagedJournalIsKeptAsideUpToAFew)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString journal = data + QStringLiteral("/kv-transfer-parts.json");
    // An array, an object and a text that are all left open, so no entry can be read from it. The
    // number of the life is in it, which tells afterwards whose journal a set-aside file is.
    const auto damaged = [](int life) -> QByteArray { return QByteArray("[{\"src\": \"damaged in life ") + QByteArray::number(life); };
    for (int life = 1; life <= 4; ++life) {
        {
            QFile file(journal);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damaged(life));
        }
        // A new log for each life, begun before the service starts, so the one line demanded is
        // that life's own.
        JournalLog log;
        JournalLife again(boxState, module.boxFolder(), data);
        ASSERT_TRUE(again.started);
        EXPECT_EQ(JournalLog::linesWith({QStringLiteral("damaged"), journal + QStringLiteral(".damaged")}).size(), 1);
    }
    // The newest as "….damaged", those before it numbered; the oldest went.
    EXPECT_EQ(read(journal + QStringLiteral(".damaged")), damaged(4));
    EXPECT_EQ(read(journal + QStringLiteral(".damaged.1")), damaged(3));
    // Traced over the four lives: each start moves the older copies one number on and puts the new
    // one in front. After the fourth, lives 4, 3 and 2 are left, and the copy of life 1 has
    // dropped out.
    EXPECT_EQ(read(journal + QStringLiteral(".damaged.2")), damaged(2));
    EXPECT_EQ(QDir(data).entryList({QStringLiteral("*.damaged*")}, QDir::Files | QDir::Hidden).size(), 3);
}


TEST_F(SimTransferModuleTest, AFullJournalCountsTheFailedDownloadsItLeavesOutAndSaysSoAtMostOnceAMinute)
{
    const QString data = local(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString home = local(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    // Downloads of files the box does not have, with long names: each fails holding no part,
    // and together they are more than the journal holds, more of them with every batch.
    const qint64 limit = 64 * 1024;
    // Two thousand characters for each name. Forty entries are 80000 bytes and exceed the limit of
    // 65536, so the journal is too full from the fourth of the six batches on, and each batch
    // after it leaves out more.
    const QString longName = QStringLiteral("gone/").repeated(400);
    JournalLog log;
    JournalLife life(boxState, module.boxFolder(), data, limit);
    ASSERT_TRUE(life.started);
    life.call("init", initBody(privatePort.port()));
    constexpr int kBatches = 6;
    constexpr int kPerBatch = 10;
    int added = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        QJsonArray sources;
        for (int i = 0; i < kPerBatch; ++i)
            sources.append(serviceSource(QStringLiteral("/%1%2.bin").arg(longName).arg(added++)));
        const QJsonArray ids = life.add(0, home, sources);
        ASSERT_EQ(ids.size(), kPerBatch);
        // Waited for one by one, so all ten have failed and are in the journal's books before the
        // flush of this batch.
        for (const QJsonValue &id : ids) {
            const auto failed = life.module.waitForTask(id.toInt(), 30000);
            ASSERT_TRUE(failed);
            ASSERT_EQ(failed->value(QStringLiteral("taskStatus")).toInt(), 4);
        }
        // Writes the journal as the service does while it goes on, so the limit on how often the
        // message may be said applies. The flush without an argument, used further down, is the
        // one that says it regardless.
        life.module.flushJournal(false);
    }
    static const QRegularExpression counts(QStringLiteral(
        R"((\d+) entries \((\d+) of them downloads, (\d+) failed downloads holding no part, (\d+) uploads\) are left out)"));
    QStringList said = JournalLog::linesWith(QStringLiteral("are left out of it"));
    // One line after six flushes, although several of them left entries out. They follow each
    // other within the minute, so just the first said so.
    ASSERT_EQ(said.size(), 1) << said.join(u'\n').toStdString();
    QRegularExpressionMatch match = counts.match(said.at(0));
    ASSERT_TRUE(match.hasMatch()) << said.at(0).toStdString();
    EXPECT_GT(match.captured(1).toInt(), 0);
    EXPECT_EQ(match.captured(2).toInt(), 0);
    // The count of failed downloads equals the count of all entries left out, and the other two
    // are 0: they are not reckoned as downloads with a part nor as uploads.
    EXPECT_EQ(match.captured(3), match.captured(1)) << "every entry left out was a failed download";
    EXPECT_EQ(match.captured(4).toInt(), 0);

    // The flush as the service closes says the last count, whatever the minute.
    const QJsonArray kept = life.journal();
    said = JournalLog::linesWith(QStringLiteral("are left out of it"));
    ASSERT_EQ(said.size(), 2) << said.join(u'\n').toStdString();
    match = counts.match(said.at(1));
    ASSERT_TRUE(match.hasMatch()) << said.at(1).toStdString();
    // Sixty downloads were added in all, so those left out are sixty less the entries the journal
    // kept. The first message could not have given this number, because more were added after it.
    EXPECT_EQ(match.captured(1).toInt(), kBatches * kPerBatch - kept.size());
    EXPECT_EQ(match.captured(3), match.captured(1));
}

} // namespace
