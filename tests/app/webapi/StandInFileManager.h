/*
 * Claims the desktop file manager's name and object path on the bus connection it is given, and
 * collects the URIs that arrive through ShowItems.
 */
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

namespace kv::test {

// org.freedesktop.FileManager1 on a private bus: records the items it is asked to show.
class StandInFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit StandInFileManager(QDBusConnection connection) : m_connection(std::move(connection))
    {
        // The object is exported before the name is claimed, so a caller that finds the name can
        // already reach the object. A failed export skips the name and leaves isReady() false.
        m_ready = m_connection.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                              QDBusConnection::ExportAllSlots)
            && m_connection.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }

    bool isReady() const { return m_ready; }
    QStringList shown;

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown += uris;
    }

private:
    QDBusConnection m_connection;
    bool m_ready = false;
};

} // namespace kv::test
