/*
 * Renders a result record as one line of text; a null message prints as "(null)", an empty one as
 * nothing.
 */
#include "sdk/core/KVResponseInfo.h"

#include "platform/core/ObjCValue.h"

QString KVResponseInfo::description() const
{
    return QStringLiteral("requestCommand = %1, responseCode = %2, responseMessage = %3, responseData = %4")
        .arg(requestCommand)
        .arg(responseCode)
        .arg(responseMessage.isNull() ? QStringLiteral("(null)") : responseMessage,
             kv::objc::description(responseData));
}
