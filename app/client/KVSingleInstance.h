#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

// One client per user session: the first listens on a local socket only this user may open;
// a later one finds it there, asks it to come forward and leaves. Main thread.
class KVSingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit KVSingleInstance(QString name = QStringLiteral("kvclient.instance"), QObject *parent = nullptr);

    // True when another client answered and was asked to reopen (this one should leave);
    // false when this one is the first (it then listens, and `onReopen` runs per request).
    bool askRunningInstanceToReopen();
    bool listen();
    void setOnReopen(std::function<void()> onReopen) { m_onReopen = std::move(onReopen); }

    QString serverPath() const;

private:
    QString m_name;
    QLocalServer m_server;
    std::function<void()> m_onReopen;
};
