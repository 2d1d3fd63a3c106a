// Fuzzes the simulated box's reader of its kept state: whatever the state file holds (a damaged
// or hostile one), taking it up never crashes, never leaves the box without its administrator,
// and keeps every recycled entry inside the bin's own folder.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxStore.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The box's listeners run on threads of their own, whose event loops need the application
    // object; without one the box's construction waits for them for ever.
    static int argc = 1;
    static char name[] = "fuzz_sim_box_state";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static QTemporaryDir folder;
    if (!folder.isValid())
        std::abort();
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    kv::sim::SimBox box(folder.filePath(QStringLiteral("box-storage")));
    kv::sim::SimBoxStore::restore(box, bytes);
    const auto accounts = box.state()->accounts();
    if (std::none_of(accounts.cbegin(), accounts.cend(), [](const auto &account) { return account.isAdmin; }))
        std::abort();
    for (const auto &entry : box.state()->files().recycleEntries()) {
        if (!entry.path.startsWith(QLatin1String("/.recycle/")) || entry.name.contains(u'/') || entry.id <= 0)
            std::abort();
    }
    return 0;
}
