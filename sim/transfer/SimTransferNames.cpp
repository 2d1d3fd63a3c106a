/*
 * Indexes part names and landing names to weak references of the tasks that noted them, so a
 * lookup asks only those tasks. An entry is just a hint: each query checks the task's present
 * fields, or the owed callback, before it answers yes. Notes that no longer hold stay until a
 * later note sets off a sweep, which checks every entry by the same tests and drops what fails.
 * Calls share the maps and the note count without a lock here, so the caller must keep them apart.
 */
#include "sim/transfer/SimTransferNames.h"

#include <algorithm>
#include <utility>

namespace kv::sim {

namespace {

template <typename Still>
void dropGone(std::vector<std::weak_ptr<SimTransferTask>> &holders, Still still)
{
    // A holder whose task has been destroyed locks to null and goes too; the locked pointer keeps
    // a live task in being while it is tested.
    std::erase_if(holders, [&](const std::weak_ptr<SimTransferTask> &holder) {
        const SimTransferTaskPtr task = holder.lock();
        return !task || !still(*task);
    });
}

void noteHolder(std::vector<std::weak_ptr<SimTransferTask>> &holders, const SimTransferTaskPtr &task, qsizetype &notes)
{
    // A task noted again under the same name adds neither a holder nor a count, so repeats do not
    // bring the next sweep closer.
    for (const auto &holder : holders) {
        if (holder.lock() == task)
            return;
    }
    holders.push_back(task);
    ++notes;
}

} // namespace

SimTransferNames::SimTransferNames(OwedHolds owedHolds, qsizetype sweepFloor)
    : m_owedHolds(std::move(owedHolds))
    , m_sweepFloor(sweepFloor)
{
}

bool SimTransferNames::holdsPart(const SimTransferTask &task, const QString &part)
{
    return task.listed && !task.deleted && task.parts.contains(part);
}

bool SimTransferNames::mayLand(const SimTransferTask &task, const QString &folder, const QString &name)
{
    // Finished or not: a finished download run again (retried) holds its name again.
    return task.listed && !task.deleted && task.viaServer && task.taskType == SimTransferTask::Download
           && task.landedName == name && task.info.value(QStringLiteral("desPath")).toString() == folder;
}

QString SimTransferNames::landingKey(const QString &folder, const QString &name)
{
    // No file name holds a NUL, so the two parts cannot run into each other.
    return folder + QChar(0) + name;
}

// The task must already have `part` among its parts: the sweep this note may set off tests for
// that, and would drop the new holder at once.
void SimTransferNames::notePart(const SimTransferTaskPtr &task, const QString &part)
{
    if (!task || !task->listed || part.isEmpty())
        return;
    noteHolder(m_parts[part].tasks, task, m_notes);
    sweepWhenGrown();
}

void SimTransferNames::noteOwedPart(const QString &part)
{
    if (part.isEmpty())
        return;
    // This reference must not be used after the sweep below, which may erase the entry.
    PartHolders &holders = m_parts[part];
    if (!holders.owed) {
        holders.owed = true;
        ++m_notes;
    }
    sweepWhenGrown();
}

void SimTransferNames::noteLanding(const SimTransferTaskPtr &task)
{
    if (!task || !task->listed || task->landedName.isEmpty())
        return;
    noteHolder(m_landings[landingKey(task->info.value(QStringLiteral("desPath")).toString(), task->landedName)], task, m_notes);
    sweepWhenGrown();
}

bool SimTransferNames::partRecorded(const QString &part)
{
    const auto found = m_parts.constFind(part);
    if (found == m_parts.cend())
        return false;
    for (const auto &holder : found->tasks) {
        if (const SimTransferTaskPtr task = holder.lock(); task && holdsPart(*task, part))
            return true;
    }
    // The flag alone may be stale, so the callback decides; without a callback, nothing counts as
    // owed.
    return found->owed && m_owedHolds && m_owedHolds(part);
}

bool SimTransferNames::landingChosenBeside(const SimTransferTask &task, const QString &name)
{
    const QString folder = task.info.value(QStringLiteral("desPath")).toString();
    const auto found = m_landings.constFind(landingKey(folder, name));
    if (found == m_landings.cend())
        return false;
    for (const auto &holder : *found) {
        const SimTransferTaskPtr other = holder.lock();
        if (other && other.get() != &task && other->status != SimTransferTask::Finished && mayLand(*other, folder, name))
            return true;
    }
    return false;
}

// With a floor of 1024, a sweep that kept 100 holders is followed by one at 1024 notes; one that
// kept 3000, by one at 6000.
void SimTransferNames::sweepWhenGrown()
{
    // Once the holders noted reach twice what the last sweep kept (and a floor besides): each
    // note pays for a constant share of a sweep.
    if (m_notes < std::max(m_sweepFloor, 2 * m_keptAtSweep))
        return;
    qsizetype kept = 0;
    for (auto it = m_parts.begin(); it != m_parts.end();) {
        const QString &part = it.key();
        dropGone(it->tasks, [&](const SimTransferTask &task) { return holdsPart(task, part); });
        it->owed = it->owed && m_owedHolds && m_owedHolds(part);
        kept += static_cast<qsizetype>(it->tasks.size()) + (it->owed ? 1 : 0);
        it = it->tasks.empty() && !it->owed ? m_parts.erase(it) : std::next(it);
    }
    for (auto it = m_landings.begin(); it != m_landings.end();) {
        // The key is split at its first NUL, undoing landingKey, because the test needs folder and
        // name apart.
        const QString key = it.key();
        const qsizetype nul = key.indexOf(QChar(0));
        const QString folder = key.left(nul);
        const QString name = key.mid(nul + 1);
        dropGone(*it, [&](const SimTransferTask &task) { return mayLand(task, folder, name); });
        kept += static_cast<qsizetype>(it->size());
        it = it->empty() ? m_landings.erase(it) : std::next(it);
    }
    m_keptAtSweep = kept;
    // Survivors count as notes already made, so after keeping 3000 it takes 3000 new ones to reach
    // the next sweep.
    m_notes = kept;
}

} // namespace kv::sim
