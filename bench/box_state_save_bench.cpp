// What an idle client spends on the kept box's state: the embedded world asks the store to save
// every two seconds, and with nothing changed that must cost no more for a box whose every
// kept list is at its bound than for an empty box. Stated as the ratio of one save of the full
// box to one save of the empty box, in the same run.
//
// Target: an idle save of a box at its bounds costs at most kMaxIdleRatio times an idle save of
// an empty box. Building the state's text to compare it would grow with the state (printed for
// comparison: the text of the full box built once, over an idle save of the empty one).

#include "bench/BenchMain.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxStore.h"
#include "sim/box/SimBoxUserFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace {

constexpr double kMaxIdleRatio = 1.5;

using kv::sim::SimBox;
using kv::sim::SimBoxFiles;
using kv::sim::SimBoxState;
using kv::sim::SimBoxStore;
using kv::sim::SimBoxUserFiles;

struct KeptBox
{
    explicit KeptBox(const QString &folder)
        : box(folder + QStringLiteral("/box-storage"))
        , store(folder + QStringLiteral("/box-state.json"))
    {
        store.load(box);
    }
    SimBox box;
    SimBoxStore store;
};

struct Boxes : kv::bench::Session
{
    QTemporaryDir emptyFolder;
    QTemporaryDir fullFolder;
    // Only the digest of the administrator's password, made once at the first save, would
    // cost; it is not what is measured.
    SimBoxState::FewerRoundsForTests fewerRounds{1000};
    std::unique_ptr<KeptBox> empty;
    std::unique_ptr<KeptBox> full;
};

Boxes *g_boxes = nullptr;

void BM_IdleSaveEmpty(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_boxes->empty->store.save(g_boxes->empty->box));
}
BENCHMARK(BM_IdleSaveEmpty)->Unit(benchmark::kMicrosecond)->Repetitions(kv::bench::repetitions(5));

void BM_IdleSaveAtBounds(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(g_boxes->full->store.save(g_boxes->full->box));
}
BENCHMARK(BM_IdleSaveAtBounds)->Unit(benchmark::kMicrosecond)->Repetitions(kv::bench::repetitions(5));

void BM_BuildTextAtBounds(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SimBoxStore::write(g_boxes->full->store.stateOf(g_boxes->full->box)).size());
}
BENCHMARK(BM_BuildTextAtBounds)->Unit(benchmark::kMicrosecond)->Iterations(kv::bench::iterations(3));

// Every list the box keeps filled to its bound, by the box's own operations.
bool fill(SimBox &box)
{
    SimBoxFiles &files = box.state()->files();
    const QString storage = box.storageRoot();
    for (int i = 0; i < SimBoxFiles::kMostRecycleEntries; ++i) {
        const QString name = QStringLiteral("/deleted-%1.txt").arg(i);
        QFile file(storage + name);
        if (!file.open(QIODevice::WriteOnly) || files.remove(name, 1) != SimBoxFiles::Result::Ok)
            return false;
    }
    for (int i = 0; i < 100; ++i) {
        if (files.createFolder(QStringLiteral("/folder-%1").arg(i), 1) != SimBoxFiles::Result::Ok)
            return false;
    }
    for (int r = 0; r < SimBoxFiles::kMostRecentRecords; ++r) {
        QList<SimBoxFiles::Entry> moved;
        for (int f = 0; f < SimBoxFiles::kMostRecentFiles / SimBoxFiles::kMostRecentRecords; ++f)
            moved.append({QStringLiteral("photo-%1.jpg").arg(f), QStringLiteral("/Photos/moved %1/photo-%2.jpg").arg(r).arg(f),
                          false, 123456, 1765000000, 0});
        files.addRecentRecord(2, 1, moved);
    }
    for (int i = 0; i < SimBoxFiles::kMostShareLinks; ++i)
        files.addShareLink({QStringLiteral("/folder-%1").arg(i % 100)}, QStringLiteral("link %1").arg(i), 1, i % 2 == 0, 0);
    for (int i = 0; i < SimBoxState::kMostLoginRecords; ++i)
        box.state()->addLoginRecord({1, QStringLiteral("admin"), QStringLiteral("Ann"), QStringLiteral("phone"),
                                     QStringLiteral("192.168.1.20"), 1, quint64(1765000000 + i), {}});
    for (int i = 0; i < SimBoxUserFiles::kMostFavorites; ++i)
        box.userFiles().setFavorite(QStringLiteral("/Photos/moved %1/photo-0.jpg").arg(i), 1765000000 + i);
    return true;
}

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

std::unique_ptr<kv::bench::Session> prepare()
{
    auto boxes = std::make_unique<Boxes>();
    boxes->empty = std::make_unique<KeptBox>(boxes->emptyFolder.path());
    boxes->full = std::make_unique<KeptBox>(boxes->fullFolder.path());
    if (!fill(boxes->full->box)) {
        std::fprintf(stderr, "the box could not be filled to its bounds\n");
        return nullptr;
    }
    // Each written once; an idle save then writes nothing, and the full one is a full state.
    for (KeptBox *kept : {boxes->empty.get(), boxes->full.get()}) {
        QString why;
        if (!kept->store.save(kept->box, &why)) {
            std::fprintf(stderr, "the state could not be saved: %s\n", qPrintable(why));
            return nullptr;
        }
        const ino_t written = inodeOf(kept->store.stateFile());
        if (!kept->store.save(kept->box) || inodeOf(kept->store.stateFile()) != written) {
            std::fprintf(stderr, "an idle save wrote the state again\n");
            return nullptr;
        }
    }
    const qint64 size = QFileInfo(boxes->full->store.stateFile()).size();
    std::printf("the state at its bounds: %lld bytes\n", static_cast<long long>(size));
    if (size < 1024 * 1024 || size > SimBoxStore::kMostWrittenBytes) {
        std::fprintf(stderr, "the full state is %lld bytes: not a state at its bounds\n", static_cast<long long>(size));
        return nullptr;
    }
    g_boxes = boxes.get();
    return boxes;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_IdleSaveAtBounds", "BM_IdleSaveEmpty", kMaxIdleRatio},
                                    {.numerator = "BM_BuildTextAtBounds",
                                     .denominator = "BM_IdleSaveEmpty",
                                     .max = std::nullopt,
                                     .optional = true}},
                         .print = [](const auto &ratio) {
                             std::printf("an idle save of a box at its bounds: %.2f x one of an empty box (target <= %.1f)\n",
                                         *ratio[0], kMaxIdleRatio);
                             if (ratio[1])
                                 std::printf("building the full state's text instead: %.0f x\n", *ratio[1]);
                         }}}};
}
