/*
 * Waits for a child process and, when it outlasts its time, gathers a text about it and its
 * descendants from /proc and gdb before killing them all. The process tree is rebuilt from parent
 * ids each time it is needed, once for the description and again for the killing. Processes may
 * vanish while they are looked at; what can't be read then becomes empty text or a parent id of
 * -1.
 */
#include "tests/support/HungChild.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <csignal>

namespace kv::test {

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The parent's id from /proc/<pid>/stat: its fourth field, after the name in parentheses
// (which may hold spaces and parentheses of its own).
pid_t parentOf(pid_t pid)
{
    const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    // The last parenthesis ends the name: "42 (a) b) S 7 1" leaves "S 7 1", whose second field, 7,
    // is the parent.
    const qsizetype close = stat.lastIndexOf(u')');
    if (close < 0)
        return -1;
    const QStringList fields = stat.mid(close + 2).split(u' ');
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : -1;
}

// The process and those under it, parents before their children.
QList<pid_t> processTree(pid_t root)
{
    QList<QPair<pid_t, pid_t>> all; // (pid, parent)
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number)
            all.append({pid, parentOf(pid)});
    }
    QList<pid_t> tree{root};
    // The list grows while it is walked, so children appended here are searched for their own
    // children later. The contains() check keeps a pid from entering twice, which also ends the
    // walk if the ids form a loop.
    for (qsizetype i = 0; i < tree.size(); ++i)
        for (const auto &[pid, parent] : std::as_const(all))
            if (parent == tree.at(i) && !tree.contains(pid))
                tree.append(pid);
    return tree;
}

// What the kernel shows of each thread without attaching to the process.
QString threadsOf(pid_t pid)
{
    QString text;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString stat = readText(tasks + u'/' + tid + QStringLiteral("/stat"));
        const qsizetype close = stat.lastIndexOf(u')');
        const QString state = close < 0 ? QString() : stat.mid(close + 2, 1);
        text += QStringLiteral("  thread %1 \"%2\" state %3 waiting in %4\n")
                    .arg(tid, readText(tasks + u'/' + tid + QStringLiteral("/comm")), state,
                         readText(tasks + u'/' + tid + QStringLiteral("/wchan")));
    }
    return text;
}

QString stacksOf(pid_t pid)
{
    const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
    if (gdb.isEmpty())
        return QStringLiteral("  (no gdb for the stacks)\n");
    QProcess debugger;
    // Merged output puts gdb's own errors, such as a refused attach, into the description.
    debugger.setProcessChannelMode(QProcess::MergedChannels);
    // No downloads of symbols and no user settings: only what is on this machine.
    debugger.start(gdb, {QStringLiteral("-nx"), QStringLiteral("-batch"), QStringLiteral("-iex"),
                         QStringLiteral("set debuginfod enabled off"), QStringLiteral("-p"), QString::number(pid),
                         QStringLiteral("-ex"), QStringLiteral("thread apply all bt")});
    if (!debugger.waitForFinished(120000)) {
        debugger.kill();
        debugger.waitForFinished(5000);
        return QString::fromLocal8Bit(debugger.readAll()) + QStringLiteral("  (gdb did not finish)\n");
    }
    return QString::fromLocal8Bit(debugger.readAll());
}

} // namespace

QString describeProcessTree(pid_t root)
{
    QString text;
    for (const pid_t pid : processTree(root)) {
        QString command = readText(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The kernel separates the arguments with null characters.
        command.replace(QChar(0), u' ');
        text += QStringLiteral("process %1: %2\n").arg(pid).arg(command) + threadsOf(pid) + stacksOf(pid);
    }
    return text;
}

ChildWait waitForChild(QProcess &child, int timeoutMs)
{
    // The wait also returns false for a child that had already ended, so the state decides.
    if (child.waitForFinished(timeoutMs) || child.state() == QProcess::NotRunning)
        return {true, {}};
    const pid_t root = pid_t(child.processId());
    // The description comes before any kill, as it needs the processes alive.
    ChildWait wait{false, QStringLiteral("the child process did not end in %1 s:\n").arg(timeoutMs / 1000)
                              + describeProcessTree(root)};
    // Those under it first, while they can still be found through it.
    const QList<pid_t> tree = processTree(root);
    // Walking backwards kills children before their parents. Index 0, the child itself, is left to
    // QProcess, which reaps it.
    for (qsizetype i = tree.size() - 1; i > 0; --i)
        ::kill(tree.at(i), SIGKILL);
    child.kill();
    child.waitForFinished(10000);
    return wait;
}

} // namespace kv::test
