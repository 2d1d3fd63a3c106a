/*
 * Assembles the activity log addresses, which differ only in the operation name. Base, separator
 * and query suffix are read anew each time, so ask for an address when sending and do not keep it.
 */
#include "sdk/files/KVRecentDataURL.h"

QUrl KVRecentDataURL::basicFile(const QString &operation) const
{
    return QUrl(restApiProtocalAndDomain() + QStringLiteral("/v1/basic/file") + optionString() + operation
                + pathQueryString());
}

QUrl KVRecentDataURL::recentFileList() const { return basicFile(QStringLiteral("get_recent_list")); }
QUrl KVRecentDataURL::hidenRecentFile() const { return basicFile(QStringLiteral("hide_recent_record")); }
QUrl KVRecentDataURL::acquireRecentAggregationList() const { return basicFile(QStringLiteral("get_aggregation_list")); }
QUrl KVRecentDataURL::clearRecentRecord() const { return basicFile(QStringLiteral("clear_recent_record")); }
