#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the box's transfer work (its share-download task lists, copy and move tasks,
// the phone-backup folder) and of the cloud's transfer services (the signed download address
// of shared files, the PC-NAS device identity). Box addresses follow the box's third REST
// level rather than the gateway flag: with it they go through the cloud gateway with the
// account's access token, without it to the box's own interface (a tunnel's local end or
// the box on the local network) with the placeholder "ssig" in the query. Every getter
// builds its address afresh from the current route.
class KVTransmitDataURL : public KVHttpURL
{
public:
    static KVTransmitDataURL *shareTransmitDataInstance();

    // The three parts that differ from the base's.
    QString restApiProtocalAndDomain() const override;
    QString optionString() const override;
    QString pathQueryString() const override;

    // The box's share-download task lists.
    QUrl getUncompletedTasks() const;
    QUrl getCompletedTasks() const;
    QUrl stopTasks() const;
    QUrl stopAllTasks() const;
    QUrl startTasks() const;
    QUrl startAllTasks() const;
    QUrl delAllUncompletedTasks() const;
    QUrl retryAllErrorTasks() const;
    QUrl delAllErrorTasks() const;
    QUrl delAllCompletedTasks() const;
    QUrl delTasks() const;
    // The cloud's signed download address of shared files (the caller adds the query).
    QUrl downloadURL() const;

    // Copy and move tasks and the backup folder on the box. Without the third level these
    // paths take no option part, so their query starts with "?".
    QString acquireAllCopyMoveTasks() const;
    QString addCopyMoveTasks() const;
    QString deleteCopyMoveTasks() const;
    QString stopCopyMoveTask() const;
    QString waitCopyMoveTask() const;
    QString verifyBackupPath() const;
    QString setBackupPath() const;

    // The cloud's PC-NAS device identity.
    QString acquireTUTKForPCNas() const;
    QString destoryPCNasTUTK() const;

private:
    KVTransmitDataURL() = default;

    QString shareTaskAddress(const QString &operation) const;
    QString basicAddress(const QString &path) const;
};
