#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <sys/mount.h>
#include <unistd.h>

namespace kv::test {

// A folder of a test that takes no new file for as long as the object lives, even for root
// (which permissions do not stop): as root the folder is mounted over itself read-only,
// otherwise its write permission is taken away. `ready()` says whether that worked.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(QString folder) : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        if (::geteuid() == 0) {
            m_mounted = mount({QStringLiteral("--bind"), m_folder, m_folder});
            if (m_mounted && !mount({QStringLiteral("-o"), QStringLiteral("remount,ro,bind"), m_folder})) {
                unmount();
                m_mounted = false;
            }
            m_ready = m_mounted;
        } else {
            m_ready = QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        }
    }
    ~ReadOnlyFolder()
    {
        if (m_mounted)
            unmount();
        else
            QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    bool ready() const { return m_ready; }
    const QString &path() const { return m_folder; }

    static bool mount(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral("mount"), arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    // A mount left behind would keep the folder read-only for every case after this one: one
    // still busy (a file open in it a moment longer) is detached lazily rather than kept.
    static void unmount(const QString &folder)
    {
        for (const QStringList &arguments : {QStringList{folder}, QStringList{QStringLiteral("-l"), folder}}) {
            QProcess process;
            process.start(QStringLiteral("umount"), arguments);
            if (process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
                return;
        }
    }

private:
    void unmount() { unmount(m_folder); }

    QString m_folder;
    bool m_mounted = false;
    bool m_ready = false;
};

// A small disk of its own (a tmpfs of `bytes`) at the folder, so a test sees the disk fill up
// for real. Root only: `ready()` is false elsewhere.
class SmallDisk
{
public:
    SmallDisk(QString folder, qint64 bytes) : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        if (::geteuid() == 0)
            m_ready = ReadOnlyFolder::mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                             QStringLiteral("size=%1").arg(bytes), QStringLiteral("kvtest"), m_folder});
    }
    ~SmallDisk()
    {
        if (!m_ready)
            return;
        ReadOnlyFolder::unmount(m_folder);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool ready() const { return m_ready; }

private:
    QString m_folder;
    bool m_ready = false;
};

// Runs the current test again in a process of its own with a mount namespace of its own
// (`unshare -m`, mounts private), where it may mount what it needs: no other process sees
// those mounts, and they go with the process. In that process `inside()` is true; the test
// does its work there, and the calling process only reports the outcome:
//
//     if (!OwnMountNamespace::inside())
//         return OwnMountNamespace::runCurrentTest();
//
// Making a mount namespace needs root (CI runs the tests as root); elsewhere the test is
// skipped with the reason.
class OwnMountNamespace
{
public:
    static bool inside() { return qEnvironmentVariable(kMarker) == QLatin1String("1"); }

    // Why no mount namespace can be made here; empty when one can (asked once a process).
    static QString impossible()
    {
        static const QString why = []() -> QString {
            if (::geteuid() != 0)
                return QStringLiteral("making a mount namespace needs root, and this test runs as uid %1").arg(::geteuid());
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            if (unshare.isEmpty())
                return QStringLiteral("no unshare program to make a mount namespace with");
            QProcess probe;
            probe.setProcessChannelMode(QProcess::MergedChannels);
            probe.start(unshare, namespaceArguments() + QStringList{QStringLiteral("true")});
            if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
                return QStringLiteral("this machine makes no mount namespace: ") + QString::fromLocal8Bit(probe.readAll().trimmed());
            return QString();
        }();
        return why;
    }

    // `echo`: what the test said in its namespace is said here too, passed or not. `guardMinutes`:
    // how long it may take before it is taken for hung.
    static void runCurrentTest(bool echo = false, int guardMinutes = 15)
    {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (const QString why = impossible(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        const QStringList namespaceArguments = OwnMountNamespace::namespaceArguments();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // One run of this one test, and no report file of its own over the caller's.
        for (const char *name : {"GTEST_OUTPUT", "GTEST_REPEAT", "GTEST_SHUFFLE", "GTEST_FILTER", "GTEST_TOTAL_SHARDS",
                                 "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
            environment.remove(QLatin1String(name));
        environment.insert(QLatin1String(kMarker), QStringLiteral("1"));
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        const QString filter = QStringLiteral("--gtest_filter=%1.%2")
                                   .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()));
        run.start(unshare, namespaceArguments + QStringList{QCoreApplication::applicationFilePath(), filter});
        // A hang guard only: the run ends long before.
        const bool finished = run.waitForFinished(guardMinutes * 60 * 1000);
        if (!finished) {
            run.kill();
            run.waitForFinished(10000);
        }
        const QString output = QString::fromLocal8Bit(run.readAll());
        if (echo)
            std::cout << output.toStdString() << std::flush;
        ASSERT_TRUE(finished) << "the test did not end in its mount namespace:\n" << output.toStdString();
        if (run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0
            && output.contains(QStringLiteral("[  SKIPPED ] ") + filter.mid(filter.indexOf(u'=') + 1)))
            GTEST_SKIP() << "skipped in its mount namespace:\n" << output.toStdString();
        EXPECT_TRUE(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0
                    && output.contains(QStringLiteral("[  PASSED  ] 1 test")))
            << "in its mount namespace:\n" << (echo ? std::string("(said above)") : output.toStdString());
    }

private:
    static QStringList namespaceArguments()
    {
        return {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")};
    }

    static constexpr const char *kMarker = "KV_TEST_OWN_MOUNT_NAMESPACE";
};

// A file system kept in memory (ramfs: no birth times, no generation numbers, no file
// handles; or tmpfs) mounted at the folder for as long as the object lives. Only inside an
// own mount namespace (see above), so that nothing outside ever sees it; `ready()` says
// whether it is mounted, `problem()` why not.
class MemoryDisk
{
public:
    MemoryDisk(QString folder, const char *type) : m_folder(std::move(folder))
    {
        QDir().mkpath(m_folder);
        if (!OwnMountNamespace::inside()) {
            m_problem = QStringLiteral("mounts are made only in a mount namespace of the test's own");
            return;
        }
        m_ready = ::mount("kvtest", QFile::encodeName(m_folder).constData(), type, 0, nullptr) == 0;
        if (!m_ready)
            m_problem = QStringLiteral("mounting %1 failed: %2").arg(QLatin1String(type), QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~MemoryDisk()
    {
        // Before the scratch folder holding the mount point goes.
        if (m_ready)
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    MemoryDisk(const MemoryDisk &) = delete;
    MemoryDisk &operator=(const MemoryDisk &) = delete;

    bool ready() const { return m_ready; }
    const QString &problem() const { return m_problem; }
    const QString &path() const { return m_folder; }

private:
    QString m_folder;
    QString m_problem;
    bool m_ready = false;
};

} // namespace kv::test
