#pragma once

#include <QString>
#include <QStringList>

namespace kv {

// Failures their holders say later (a count that is still growing), kept where the log's last
// words find them: a process that ends without its destructors (its end held up past a lost X
// display) still writes what it had counted. Any thread; the lock is held only to copy a line
// in or out, never across a write, so whatever holds the end up cannot hold it.
class HeldFailures
{
public:
    // `line` replaces what `holder` held; an empty one forgets it.
    static void hold(const void *holder, const QString &line);
    // The failures held now, cut and redacted as the system log's lines are, in the order
    // their holders first held one.
    static QStringList lines();
};

} // namespace kv
