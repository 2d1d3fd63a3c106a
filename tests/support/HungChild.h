#pragma once

#include <QProcess>
#include <QString>

#include <sys/types.h>

namespace kv::test {

// Waits for a child process the test started to end, with a hang guard rather than a measure:
// a child still running after `timeoutMs` is described and then killed, with every process it
// started itself (a process it forked that hangs before its exec would otherwise outlive the
// run). The description says, for the child and each of those processes, its command line and
// each thread's name, state and the kernel call it waits in, then each thread's stack as gdb
// reads it when gdb is installed and allowed to attach. A hang in CI thus says where it was.
struct ChildWait
{
    bool ended = false;
    QString hang; // the description; empty when the child ended in time
};
ChildWait waitForChild(QProcess &child, int timeoutMs);

// The same description of a running process and of every process under it.
QString describeProcessTree(pid_t root);

} // namespace kv::test
