// The page's task list operations, passed to the local transfer service.

#include "app/webapi/KVWebJSInterface.h"

#include "app/utilities/KVFunctionTools.h"
#include "sdk/core/KVEnumFile.h"

namespace {

// The page's values, copied unchanged; a key the page left out stays out of the body.
void copyKeys(QVariantMap &body, const QVariantMap &arguments, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString name = QLatin1String(key);
        if (arguments.contains(name))
            body.insert(name, arguments.value(name));
    }
}

// The page's "task_list", or an empty one: an empty list is what starts or stops every task.
QVariantMap taskListBody(const QVariantMap &arguments)
{
    const QVariant list = arguments.value(QStringLiteral("task_list"));
    return {{QStringLiteral("task_list"), list.isValid() ? list : QVariant(QVariantList())}};
}

} // namespace

void KVWebJSInterface::get_count_by_type(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    QVariantMap body;
    const auto account = m_services->currentDeviceAccountInfo();
    if (account && !account->userName.isNull())
        body.insert(QStringLiteral("user_id"), account->userName);
    copyKeys(body, arguments, {"device_id", "task_status", "task_type"});
    sendTaskRequest(QStringLiteral("get_count_by_type"), body, callback);
}

void KVWebJSInterface::get_list(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    QVariantMap body;
    copyKeys(body, arguments, {"task_status", "task_type", "offset", "len"});
    // The box and the account are the application's, whatever the page says.
    const auto account = m_services->currentDeviceAccountInfo();
    if (account && !account->userName.isNull())
        body.insert(QStringLiteral("user_id"), account->userName);
    const KVDeviceInfoPtr device = m_services->currentConnectDevice();
    if (device && !device->device_id.isNull())
        body.insert(QStringLiteral("device_id"), device->device_id);
    sendTaskRequest(QStringLiteral("get_list"), body, callback);
}

void KVWebJSInterface::stop(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    sendTaskRequest(QStringLiteral("stop"), taskListBody(arguments), callback);
}

void KVWebJSInterface::start(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    sendTaskRequest(QStringLiteral("start"), taskListBody(arguments), callback);
}

void KVWebJSInterface::clear(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    QVariantMap body;
    copyKeys(body, arguments, {"task_status", "task_type"});
    sendTaskRequest(QStringLiteral("clear"), body, callback);
}

void KVWebJSInterface::del(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    sendTaskRequest(QStringLiteral("del"), taskListBody(arguments), callback);
}

void KVWebJSInterface::sendTaskRequest(const QString &operation, const QVariantMap &body,
                                       const KVJSDataFunctionPtr &callback)
{
    const QString port = m_services->transferServicePort();
    bool numeric = false;
    const uint portNumber = port.toUInt(&numeric);
    if (!numeric || portNumber == 0 || portNumber > 65535) {
        // Signed out of the box: the page hears that, not a transfer that failed.
        if (!m_services->currentDeviceAccountInfo()) {
            answer(callback, {qint64(-1),
                              KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(
                                  QStringLiteral("DL_Sign_In_First")),
                              QStringLiteral("{}")});
            return;
        }
        // No service yet: nothing is sent, and the page hears what a refused connection says.
        constexpr qint64 kNoService = -10001;
        answer(callback, {kNoService, KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(kNoService),
                          QStringLiteral("{}")});
        return;
    }
    m_services->requestURL(QUrl(kTaskAddress.arg(QString::number(portNumber), operation)), body,
                           [callback](const KVResponseInfoPtr &response) {
                               answer(callback, answerTaskCallback(response));
                           });
}
