// The account and box switching the page asks for, through the facade.

#include "app/webapi/KVWebJSInterface.h"

#include "platform/core/SystemLog.h"

using Services = KVWebJSInterface::Services;

namespace {

// Until the facade's account features exist, the page hears a failure, never silence.
void unavailable(const QString &operation, const KVWebJSInterface::ComplateBlock &block = {})
{
    kv::SystemLog::write(QStringLiteral("KVWebJSInterface: %1 is not available").arg(operation));
    KVApiReply::replyFailure(block, QString());
}

} // namespace

void Services::switchAccount()
{
    unavailable(QStringLiteral("switchAccount"));
}

void Services::showDeleteAccountWindow()
{
    unavailable(QStringLiteral("showDeleteAccountWindow"));
}

void Services::closeDeleteAccountWindow()
{
    unavailable(QStringLiteral("closeDeleteAccountWindow"));
}

void Services::changeAccountHeaderWithComplateBlock(ComplateBlock block)
{
    unavailable(QStringLiteral("changeAccountHeaderWithComplateBlock"), block);
}

void Services::changeDeviceWithDeviceInfo(const QVariantMap &, ComplateBlock block)
{
    unavailable(QStringLiteral("changeDeviceWithDeviceInfo"), block);
}

void Services::reloadCurrentAccountAndCollectDeviceWithComplateBlock(ComplateBlock block)
{
    unavailable(QStringLiteral("reloadCurrentAccountAndCollectDeviceWithComplateBlock"), block);
}
