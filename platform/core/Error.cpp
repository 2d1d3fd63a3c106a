/*
 * Builds an error's text from its domain, code and userInfo, leaving userInfo values to
 * objc::description, and defines the shared domain and key strings.
 */
#include "platform/core/Error.h"

#include "platform/core/ObjCValue.h"

namespace kv {

const QString Error::posixDomain = QStringLiteral("NSPOSIXErrorDomain");
const QString Error::networkServicesDomain = QStringLiteral("kCFErrorDomainCFNetwork");
const QString Error::addrInfoFailureKey = QStringLiteral("kCFGetAddrInfoFailureKey");
const QString Error::descriptionKey = QStringLiteral("NSLocalizedDescription");

QString Error::description() const
{
    // A missing key gives an invalid QVariant, shown as (null); an empty string is still valid.
    const QVariant explanation = userInfo.value(descriptionKey);
    QString text = QStringLiteral("Error Domain=%1 Code=%2 \"%3\"")
                       .arg(domain)
                       .arg(code)
                       .arg(explanation.isValid() ? objc::description(explanation) : QStringLiteral("(null)"));
    // A copy, so userInfo keeps the explanation already quoted; if that was its only entry, no
    // UserInfo part follows.
    QVariantMap rest = userInfo;
    rest.remove(descriptionKey);
    if (!rest.isEmpty())
        text += QStringLiteral(" UserInfo=") + objc::description(rest);
    return text;
}

} // namespace kv
