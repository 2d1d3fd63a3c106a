/*
 * Builds the recycle bin's request addresses from two patterns: the list and keep time go under
 * the box base, the task operations and their progress under the cloud base. Both helpers read
 * base and query afresh on each call, so an address should not be kept across a route change.
 */
#include "sdk/space/KVRecycleURL.h"

QUrl KVRecycleURL::basicFile(const QString &operation) const
{
    return QUrl(restApiProtocalAndDomain() + QStringLiteral("/v1/basic/file") + optionString() + operation
                + pathQueryString());
}

QUrl KVRecycleURL::cloudTask(const QString &operation) const
{
    // No optionString() here, unlike basicFile(): the operation follows the fixed path directly.
    return QUrl(proServersDomen() + QStringLiteral("/ota/v1/device/") + operation + pathQueryString());
}

QUrl KVRecycleURL::getRecycleFiles() const { return basicFile(QStringLiteral("get_recycle_file_list")); }
QUrl KVRecycleURL::getRecycleFileSurviveTime() const { return basicFile(QStringLiteral("get_recycle_survive_time")); }
QUrl KVRecycleURL::setRecycleFileSurviveTime() const { return basicFile(QStringLiteral("set_recycle_survive_time")); }
QUrl KVRecycleURL::deleteRecycleFiles() const { return cloudTask(QStringLiteral("deleteRecycleFileList")); }
QUrl KVRecycleURL::clearRecycleFile() const { return cloudTask(QStringLiteral("clearRecycle")); }
QUrl KVRecycleURL::restoreRecycleFile() const { return cloudTask(QStringLiteral("restoreRecycle")); }
QUrl KVRecycleURL::acquireRecycleTaskStatus() const { return cloudTask(QStringLiteral("queryRecycleProgress")); }
