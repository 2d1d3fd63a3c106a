#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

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

private:
    void unmount()
    {
        QProcess process;
        process.start(QStringLiteral("umount"), {m_folder});
        process.waitForFinished(10000);
    }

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
        QProcess process;
        process.start(QStringLiteral("umount"), {m_folder});
        process.waitForFinished(10000);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool ready() const { return m_ready; }

private:
    QString m_folder;
    bool m_ready = false;
};

} // namespace kv::test
