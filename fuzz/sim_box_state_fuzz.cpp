// Fuzzes the simulated box's reader of its kept state: whatever the state file holds (a damaged
// or hostile one), reading it never crashes and gives a state within the box's bounds, never
// without its administrator, with recycled entries only inside the bin's own folder; and what
// was read is written as a text the reader takes back as the same state, leaving nothing out,
// never larger than what the bounds keep a state within. The reader takes the state alone: no box, no listener threads.

#include "sim/box/SimBoxStore.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kv::sim::SimBoxFiles;
using kv::sim::SimBoxState;
using kv::sim::SimBoxStore;
using kv::sim::SimBoxUserFiles;

namespace {

void check(bool holds)
{
    if (!holds)
        std::abort();
}

void checkBounds(const SimBoxStore::State &state)
{
    if (state.accounts) {
        check(state.accounts->size() <= SimBoxState::kMostAccounts);
        check(std::any_of(state.accounts->cbegin(), state.accounts->cend(), [](const auto &account) { return account.isAdmin; }));
    }
    check(state.loginHistory.size() <= SimBoxState::kMostLoginRecords);
    const SimBoxFiles::Kept &files = state.files;
    check(files.recycle.size() <= SimBoxFiles::kMostRecycleEntries);
    for (const auto &entry : files.recycle)
        check(entry.path.startsWith(QLatin1String("/.recycle/")) && !entry.name.contains(u'/') && entry.id > 0);
    check(files.shares.size() <= SimBoxFiles::kMostShareLinks);
    check(files.recent.size() <= SimBoxFiles::kMostRecentRecords);
    qsizetype named = 0;
    for (const auto &record : files.recent)
        named += record.files.size();
    check(named <= SimBoxFiles::kMostRecentFiles);
    if (state.userFiles) {
        check(state.userFiles->tags.size() <= SimBoxUserFiles::kMostTags);
        check(state.userFiles->fileTags.size() <= SimBoxUserFiles::kMostTaggedPaths);
        check(state.userFiles->favorites.size() <= SimBoxUserFiles::kMostFavorites);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const SimBoxStore::Reading reading = SimBoxStore::read(bytes);
    if (!reading.state) {
        check(!reading.problems.isEmpty());
        return 0;
    }
    checkBounds(*reading.state);
    // What the reader takes is within the bounds, so it is written whole, within the writer's
    // own bound, and nothing of it is left out when read again.
    const auto written = SimBoxStore::writable(*reading.state);
    check(written.has_value() && written->size() <= SimBoxStore::kMostWrittenBytes);
    const SimBoxStore::Reading again = SimBoxStore::read(*written);
    check(again.state.has_value() && again.beyond.isEmpty() && again.unreadable.isEmpty());
    check(SimBoxStore::write(*again.state) == *written);
    return 0;
}
