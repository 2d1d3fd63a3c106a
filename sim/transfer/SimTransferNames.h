#pragma once

// The part files and landing names the service's tasks hold, found by name.
//
// A new part must not take a name another task records (even while nothing is at it), and a
// single-file download must not choose a landing name another unfinished download into the
// same folder chose. Asked for every download, a walk of every task would cost the whole
// queue each time; this keeps, by name, the tasks that noted a name, and asks each of those
// alone whether it still holds it. A task that forgot a name, finished, or left the list
// answers no; one that takes a name (again) notes it again. Names none hold any more are
// swept out now and then, so the index stays the size of what the tasks hold.
//
// Not locked of its own: used under the mutex that guards the tasks' fields.

#include "sim/transfer/SimTransferTask.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kv::sim {

class SimTransferNames
{
public:
    // Whether the parts owed a removal still hold `part` (asked only of names noted as owed).
    using OwedHolds = std::function<bool(const QString &part)>;
    // `sweepFloor`: how many holders are noted before the first sweep (tests: a few).
    explicit SimTransferNames(OwedHolds owedHolds, qsizetype sweepFloor = 1024);

    // A task on the service's list recorded `part`.
    void notePart(const SimTransferTaskPtr &task, const QString &part);
    // `part` is owed a removal (no task holds it; the service still means to remove it).
    void noteOwedPart(const QString &part);
    // A download on the service's list chose (or landed as) its landing name in its folder.
    void noteLanding(const SimTransferTaskPtr &task);

    // Whether a task on the list, or the parts owed a removal, record `part`.
    bool partRecorded(const QString &part);
    // Whether another unfinished download of the service into `task`'s folder chose `name`.
    bool landingChosenBeside(const SimTransferTask &task, const QString &name);

    // How many names are kept (tests: the index shrinks with what the tasks hold).
    qsizetype size() const { return m_parts.size() + m_landings.size(); }

private:
    using Holders = std::vector<std::weak_ptr<SimTransferTask>>;
    static bool holdsPart(const SimTransferTask &task, const QString &part);
    static bool mayLand(const SimTransferTask &task, const QString &folder, const QString &name);
    static QString landingKey(const QString &folder, const QString &name);
    void sweepWhenGrown();

    OwedHolds m_owedHolds;
    struct PartHolders
    {
        Holders tasks;
        bool owed = false;
    };
    QHash<QString, PartHolders> m_parts;
    QHash<QString, Holders> m_landings; // by folder and name
    qsizetype m_sweepFloor = 0;
    qsizetype m_notes = 0;              // holders noted since the last sweep, and kept by it
    qsizetype m_keptAtSweep = 0;
};

} // namespace kv::sim
