#include "platform/core/HeldFailures.h"

#include "platform/core/Redactor.h"
#include "platform/core/SystemLog.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kv {

namespace {

// Never destroyed: a holder may let go of its line while the process ends, and the last words
// may read them from any thread then.
struct Held
{
    std::mutex mutex;
    std::vector<std::pair<const void *, QString>> lines;
};

Held &held()
{
    static Held *kept = new Held;
    return *kept;
}

} // namespace

void HeldFailures::hold(const void *holder, const QString &line)
{
    Held &all = held();
    const std::lock_guard<std::mutex> lock(all.mutex);
    const auto found = std::find_if(all.lines.begin(), all.lines.end(),
                                    [holder](const auto &entry) { return entry.first == holder; });
    if (line.isEmpty()) {
        if (found != all.lines.end())
            all.lines.erase(found);
    } else if (found != all.lines.end()) {
        found->second = line;
    } else {
        all.lines.emplace_back(holder, line);
    }
}

QStringList HeldFailures::lines()
{
    QStringList lines;
    {
        Held &all = held();
        const std::lock_guard<std::mutex> lock(all.mutex);
        for (const auto &entry : all.lines)
            lines << entry.second;
    }
    // Made safe outside the lock.
    for (QString &line : lines)
        line = Redactor::redactCut(line, SystemLog::kMostChars);
    return lines;
}

} // namespace kv
