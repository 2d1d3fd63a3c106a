// The part and landing names the service's tasks hold, kept by name: whatever the tasks do
// (record and forget parts, choose landing names, finish, run again, leave the list, come back
// from the journal, owe parts a removal), each name answers as a walk of every task would.

#include "sim/transfer/SimTransferNames.h"

#include "tests/support/SeededProperty.h"

#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

namespace {

using kv::sim::SimTransferNames;
using kv::sim::SimTransferTask;
using kv::sim::SimTransferTaskPtr;

enum class Act {
    Add,          // a task put on the list (a download or an upload, through the service or not)
    AddUnlisted,  // a download never on the list (one a caller named by its flag)
    Record,       // a task records a part
    Forget,       // and forgets it (landed, replaced, gone)
    TakeAll,      // gives up all its parts (deleted or cleared once its thread is back)
    Choose,       // a download chooses a landing name
    Finish,
    RunAgain,     // retried, or started again
    Delete,       // taken off the list
    Drop,         // let go entirely (its last owner gone)
    ComeBack,     // a task the journal brought back, with a part and a landing name
    Owe,          // a part owed a removal
    Settle,       // and settled
};

const char *nameOf(Act act)
{
    static const char *const names[] = {"add", "add-unlisted", "record", "forget", "take-all", "choose", "finish",
                                        "run-again", "delete", "drop", "come-back", "owe", "settle"};
    return names[static_cast<int>(act)];
}

struct Step
{
    Act act = Act::Add;
    int task = 0;  // which of the tasks made so far (modulo how many)
    int name = 0;  // which name of the few drawn from
    int where = 0; // which folder, and for Add, which kind of task
};

const QStringList kFolders{QStringLiteral("/home/u/in"), QStringLiteral("/home/u/other")};
const QStringList kNames{QStringLiteral("a.bin"), QStringLiteral("a(1).bin"), QStringLiteral("b"), QStringLiteral("b(1)")};

QString partName(int name, int where)
{
    return kFolders.at(where % kFolders.size()) + QStringLiteral("/.") + kNames.at(name % kNames.size())
           + QStringLiteral(".x1y2z3w4.kvpart");
}

struct World
{
    std::vector<SimTransferTaskPtr> made;  // every task made, on the list or not, while held
    QList<SimTransferTaskPtr> list;        // the service's list
    QStringList owed;
    SimTransferNames names{[this](const QString &part) { return owed.contains(part); }, 4};

    // What a walk of the list finds.
    QSet<QString> recordedWalk() const
    {
        QSet<QString> recorded;
        for (const SimTransferTaskPtr &task : list)
            for (const QString &part : task->parts)
                recorded.insert(part);
        for (const QString &part : owed)
            recorded.insert(part);
        return recorded;
    }
    QSet<QString> chosenWalk(const SimTransferTask &task) const
    {
        QSet<QString> chosen;
        for (const SimTransferTaskPtr &other : list) {
            if (other.get() != &task && other->viaServer && other->taskType == SimTransferTask::Download
                && other->status != SimTransferTask::Finished && !other->landedName.isEmpty()
                && other->info.value(QStringLiteral("desPath")) == task.info.value(QStringLiteral("desPath")))
                chosen.insert(other->landedName);
        }
        return chosen;
    }

    SimTransferTaskPtr make(int where, bool listed)
    {
        auto task = std::make_shared<SimTransferTask>();
        task->taskType = where % 3 == 2 ? SimTransferTask::Upload : SimTransferTask::Download;
        task->viaServer = where % 4 != 3;
        task->info.insert(QStringLiteral("desPath"), kFolders.at(where % kFolders.size()));
        task->listed = listed;
        if (listed)
            list.append(task);
        made.push_back(task);
        return task;
    }

    void play(const Step &step)
    {
        if (step.act == Act::Add || step.act == Act::AddUnlisted || made.empty()) {
            make(step.where, step.act != Act::AddUnlisted);
            return;
        }
        const SimTransferTaskPtr task = made.at(static_cast<size_t>(step.task) % made.size());
        const QString folder = task->info.value(QStringLiteral("desPath")).toString();
        const QString part = partName(step.name, kFolders.indexOf(folder));
        switch (step.act) {
        case Act::Record:
            if (!task->parts.contains(part)) {
                task->parts.append(part);
                names.notePart(task, part);
            }
            break;
        case Act::Forget:
            task->parts.removeAll(part);
            break;
        case Act::TakeAll:
            task->parts.clear();
            break;
        case Act::Choose:
            task->landedName = kNames.at(step.name % kNames.size());
            names.noteLanding(task);
            break;
        case Act::Finish:
            task->status = SimTransferTask::Finished;
            break;
        case Act::RunAgain:
            task->status = SimTransferTask::Waiting;
            break;
        case Act::Delete:
            task->deleted = true;
            list.removeAll(task);
            break;
        case Act::Drop:
            task->deleted = true;
            list.removeAll(task);
            made.erase(std::find(made.begin(), made.end(), task));
            break;
        case Act::ComeBack: {
            const SimTransferTaskPtr back = make(step.where, true);
            back->status = SimTransferTask::Paused;
            back->parts.append(partName(step.name, step.where));
            names.notePart(back, back->parts.constLast());
            back->landedName = kNames.at(step.name % kNames.size());
            names.noteLanding(back);
            break;
        }
        case Act::Owe:
            owed.append(part);
            names.noteOwedPart(part);
            break;
        case Act::Settle:
            owed.removeAll(part);
            break;
        default:
            break;
        }
    }
};

TEST(SimTransferNamesTest, EveryNameAnswersAsAWalkOfEveryTaskWould)
{
    std::map<std::string, long> drawn;
    const rc::detail::TestParams params = kv::test::propertyParams(200);
    const auto property = [&] {
        const auto steps = *rc::gen::resize(
            60, rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
                    rc::gen::set(&Step::act, rc::gen::element(Act::Add, Act::Add, Act::AddUnlisted, Act::Record, Act::Record,
                                                              Act::Record, Act::Forget, Act::TakeAll, Act::Choose, Act::Choose,
                                                              Act::Finish, Act::RunAgain, Act::Delete, Act::Drop,
                                                              Act::ComeBack, Act::Owe, Act::Settle)),
                    rc::gen::set(&Step::task, rc::gen::element(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)),
                    rc::gen::set(&Step::name, rc::gen::element(0, 1, 2, 3)),
                    rc::gen::set(&Step::where, rc::gen::element(0, 1, 2, 3)))));
        World world;
        for (const Step &step : steps) {
            ++drawn[nameOf(step.act)];
            world.play(step);
            const QSet<QString> recorded = world.recordedWalk();
            for (int name = 0; name < kNames.size(); ++name) {
                for (int where = 0; where < kFolders.size(); ++where) {
                    const QString part = partName(name, where);
                    RC_ASSERT(world.names.partRecorded(part) == recorded.contains(part));
                }
            }
            for (const SimTransferTaskPtr &task : world.made) {
                const QSet<QString> chosen = world.chosenWalk(*task);
                for (const QString &name : kNames)
                    RC_ASSERT(world.names.landingChosenBeside(*task, name) == chosen.contains(name));
            }
        }
        // Kept the size of what is held, whatever was noted before: with every task gone and
        // one part held at a time, the names noted before are swept out.
        world.list.clear();
        world.owed.clear();
        for (const SimTransferTaskPtr &task : world.made)
            task->deleted = true;
        const auto other = std::make_shared<SimTransferTask>();
        other->listed = true;
        for (int i = 0; i < 200; ++i) {
            other->parts = {QStringLiteral("/elsewhere/.n%1.kvpart").arg(i)};
            world.names.notePart(other, other->parts.constFirst());
        }
        RC_ASSERT(world.names.size() <= 4);
        RC_ASSERT(world.names.partRecorded(other->parts.constFirst()));
    };
    kv::test::checkProperty("SimTransferNames/EveryNameAnswersAsAWalkOfEveryTaskWould", property, params);
    std::cout << "names: steps drawn by kind:";
    for (const auto &[act, count] : drawn)
        std::cout << ' ' << act << ' ' << count;
    std::cout << std::endl;
}

} // namespace
