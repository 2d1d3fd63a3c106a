#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QUrl>

// Addresses of the box's activity log: "%@/v1/basic/file%@<operation>%@" with the box's REST
// base, the option separator and the gateway's query suffix of the moment of the call.
class KVRecentDataURL : public KVHttpURL
{
public:
    KVRecentDataURL() = default;

    QUrl recentFileList() const;
    QUrl hidenRecentFile() const;
    QUrl acquireRecentAggregationList() const;
    QUrl clearRecentRecord() const;

private:
    QUrl basicFile(const QString &operation) const;
};
