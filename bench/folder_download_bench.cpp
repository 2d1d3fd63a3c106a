// A folder's download through the local transfer service, against the same of a folder ten
// times smaller, in one run:
//   - a box folder of 10,000 files of 1 to 3 bytes downloaded whole, against one of 1,000
//     (target: at most 12 times as long, so a file of a large folder costs what one of a
//     small folder does);
//   - the bytes the service's journal wrote for each (target: at most 2 kB a file for the
//     10,000; the journal notes each file as it lands, never every file landed so far again).
// Each run checks that every file landed once, whole, under its own name in a folder of its
// own, and that the journal ends holding the task done. The shortest run checks the same on a
// twentieth of the files.

#include "bench/BenchMain.h"
#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TaskCall.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int kFewFiles = 1000;
constexpr int kManyFiles = 10000;
// Ten times the files: at most this many times as long.
constexpr double kMaxTimeRatio = 12.0;
// What the journal may write for each file of the large folder.
constexpr double kMaxJournalBytesPerFile = 2000.0;

int filesOf(int count)
{
    return kv::bench::shortest() ? count / 20 : count;
}

bool grantAll(const char *)
{
    return true;
}

struct Bench : kv::bench::Session
{
    QTemporaryDir home;
    std::shared_ptr<kv::sim::SimBoxState> box = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort port;
    int round = 0; // names each run's download folder anew
};

Bench *g_bench = nullptr;

QString boxFolder()
{
    return g_bench->home.filePath(QStringLiteral("box"));
}

// The content of the folder's file `i`: 1 to 3 bytes.
QByteArray contentOf(int i)
{
    return QByteArray(1 + i % 3, char('a' + i % 26));
}

QString folderName(int count)
{
    return QStringLiteral("many-%1").arg(count);
}

// Downloads the box folder of `count` files into a folder of its own through a service that
// keeps its journal, timed from the add until the task ends; the journal's bytes in
// `journalBytes`. False, with what went wrong said in `state`, when any file did not land whole
// or the journal does not hold the task done.
bool downloadFolder(benchmark::State &state, int count, qint64 &journalBytes)
{
    state.PauseTiming();
    QTemporaryDir data;
    const QString into = g_bench->home.filePath(QStringLiteral("into-%1").arg(g_bench->round++));
    QDir().mkpath(into);
    kv::sim::SimTransferModule module(g_bench->box);
    module.setBoxFolder(boxFolder());
    const quint16 servicePort = kv::test::freePortRun(1);
    if (!data.isValid() || servicePort == 0 || module.initHttpServer(servicePort, data.path()) != 0) {
        state.SkipWithError("the service did not start");
        return false;
    }
    kv::test::taskCall(servicePort, "init",
                       {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                        {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("port"), g_bench->port.port()}, {QStringLiteral("kid"), QStringLiteral("box-token")},
                        {QStringLiteral("strategy"), 2}});
    module.flushJournal(false);
    const qint64 before = module.journalBytesWritten();
    state.ResumeTiming();
    const QJsonObject added = kv::test::taskCall(
        servicePort, "add",
        {{QStringLiteral("task_type"), 0},
         {QStringLiteral("des_path"), into},
         {QStringLiteral("task_list"),
          QJsonArray{QJsonObject{{QStringLiteral("path"), QString(u'/' + folderName(count))}, {QStringLiteral("is_dir"), 1}}}}},
        30000);
    const int id = added.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
    const auto done = id > 0 ? module.waitForTask(id, 600000) : std::nullopt;
    state.PauseTiming();
    module.flushJournal(false);
    journalBytes = module.journalBytesWritten() - before;
    QString error;
    if (!done || done->value(QStringLiteral("taskStatus")).toInt() != 3) {
        error = QStringLiteral("the download did not finish: %1")
                    .arg(done ? done->value(QStringLiteral("errorCode")).toInt() : -1);
    } else {
        // Every file once, whole, under its own name.
        const QString landed = into + u'/' + folderName(count);
        qsizetype found = 0;
        for (QDirIterator it(landed, QDir::Files | QDir::Hidden); it.hasNext(); it.next())
            ++found;
        if (found != count)
            error = QStringLiteral("%1 files landed of %2").arg(found).arg(count);
        for (int i = 0; i < count && error.isEmpty(); ++i) {
            QFile file(landed + QStringLiteral("/f%1.dat").arg(i, 5, 10, QChar(u'0')));
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != contentOf(i))
                error = QStringLiteral("%1 is not whole").arg(file.fileName());
        }
    }
    if (error.isEmpty()) {
        // The journal, written whole, holds the task done.
        module.flushJournal();
        QFile journal(module.partJournalPath());
        const QJsonArray entries =
            journal.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(journal.readAll()).array() : QJsonArray();
        if (entries.size() != 1 || entries.at(0).toObject().value(QStringLiteral("state")).toString() != QLatin1String("done"))
            error = QStringLiteral("the journal does not hold the download done");
    }
    QDir(into).removeRecursively();
    state.ResumeTiming();
    if (!error.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return false;
    }
    return true;
}

void folderDownload(benchmark::State &state, int count)
{
    qint64 bytes = 0;
    for (auto _ : state) {
        if (!downloadFolder(state, count, bytes))
            return;
    }
    state.counters["files"] = double(count);
    state.counters["journal_bytes_per_file"] = double(bytes) / count;
    state.counters["journal_mb"] = double(bytes) / 1e6;
}

void BM_FolderDownloadMany(benchmark::State &state)
{
    folderDownload(state, filesOf(kManyFiles));
}
BENCHMARK(BM_FolderDownloadMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kv::bench::repetitions(2));

void BM_FolderDownloadFew(benchmark::State &state)
{
    folderDownload(state, filesOf(kFewFiles));
}
BENCHMARK(BM_FolderDownloadFew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kv::bench::iterations(3))->Repetitions(kv::bench::repetitions(2));

std::unique_ptr<kv::bench::Session> prepare()
{
    auto bench = std::make_unique<Bench>();
    g_bench = bench.get();
    ppc_set_permission_callback(grantAll, grantAll, grantAll);
    bench->box->files().setStorageRoot(boxFolder());
    bench->port.setStorage({bench->box, [] { return QStringLiteral("box-token"); }});
    if (!bench->port.start(QHostAddress::LocalHost))
        return nullptr;
    for (const int count : {filesOf(kFewFiles), filesOf(kManyFiles)}) {
        const QString folder = boxFolder() + u'/' + folderName(count);
        if (!QDir().mkpath(folder))
            return nullptr;
        for (int i = 0; i < count; ++i) {
            QFile file(folder + QStringLiteral("/f%1.dat").arg(i, 5, 10, QChar(u'0')));
            if (!file.open(QIODevice::WriteOnly) || file.write(contentOf(i)) != contentOf(i).size())
                return nullptr;
        }
    }
    // The box serves a file only once it is a clock step old (a version written a moment ago
    // may be caught mid-write): the files settle before anything is measured.
    QThread::msleep(2200);
    return bench;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.key = RatioReporter::Key::Function,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_FolderDownloadMany", "BM_FolderDownloadFew", kMaxTimeRatio},
                                    {.numerator = "BM_FolderDownloadMany", .max = kMaxJournalBytesPerFile,
                                     .counter = "journal_bytes_per_file"},
                                    {.numerator = "BM_FolderDownloadFew", .counter = "journal_bytes_per_file"}},
                         .print = [](const auto &ratio) {
                             std::printf("a folder of %d files of 1-3 bytes downloaded: %.2f x one of %d (target <= "
                                         "%.1f); the journal wrote %.0f bytes a file (target <= %.0f), %.0f for %d\n",
                                         filesOf(kManyFiles), *ratio[0], filesOf(kFewFiles), kMaxTimeRatio, *ratio[1],
                                         kMaxJournalBytesPerFile, *ratio[2], filesOf(kFewFiles));
                         }}}};
}
