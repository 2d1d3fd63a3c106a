#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QUrl>

// Addresses of the recycle bin: the list and keep time on the box (gateway, tunnel or local
// network, by the current route) and the long-running tasks on the cloud's device service.
// Every getter builds its address afresh from the route in force.
class KVRecycleURL : public KVHttpURL
{
public:
    KVRecycleURL() = default;

    // "%@/v1/basic/file%@<operation>%@": box base, separator, gateway query.
    QUrl getRecycleFiles() const;
    QUrl getRecycleFileSurviveTime() const;
    QUrl setRecycleFileSurviveTime() const;

    // "%@/ota/v1/device/<operation>%@": cloud base, gateway query.
    QUrl deleteRecycleFiles() const;
    QUrl clearRecycleFile() const;
    QUrl restoreRecycleFile() const;
    QUrl acquireRecycleTaskStatus() const;

private:
    QUrl basicFile(const QString &operation) const;
    QUrl cloudTask(const QString &operation) const;
};
