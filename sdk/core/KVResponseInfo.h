#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// The one result record of every device command and every REST call. A new record reads
// as success (code 0) with no data; producers set a failure code explicitly.
struct KVResponseInfo
{
    qint64 requestCommand = 0;
    qint64 responseCode = 0;
    QString taskFlagString;
    QString responseMessage;
    QVariant responseData;
    QVariant responseOthetData;
    QString my_space_path;
    bool isResponseFromDelete = false; // the final answer of a progress-reporting operation
    QString cookie;
    QString refreshToken;

    // "requestCommand = %ld, responseCode = %zd, responseMessage = %@, responseData = %@"
    QString description() const;
};

using KVResponseInfoPtr = std::shared_ptr<KVResponseInfo>;

// Completion of a command or REST call, run on the main queue exactly once.
using KVResponseBlock = std::function<void(const KVResponseInfoPtr &response)>;
// Progress of a long-running command: its status (2 means finished) and an answer.
using KVProgressHandler = std::function<void(qint64 status, const KVResponseInfoPtr &response)>;
