/*
 * Builds the one shared instance and serves the three values its mutex guards: the toast view and
 * the two policy page addresses. The constructor derives both addresses from a single configured
 * site, and the setters can replace either one later.
 */
#include "app/utilities/KVFunctionTools.h"

#include "config/KVConfig.h"
#include "platform/gui/WebImageDownloader.h"

KVFunctionTools *KVFunctionTools::shareFunctionTools()
{
    // Made once, thread-safely, and kept for the life of the process (never destroyed, so
    // nothing outlives the application object's teardown in a wrong order).
    static KVFunctionTools *const instance = new KVFunctionTools;
    return instance;
}

KVFunctionTools::KVFunctionTools()
{
    QString site = KVConfig::instance().string(QStringLiteral("servers/policy"));
    // Both suffixes begin with a slash, so trailing ones go first: "site//" becomes "site" and
    // then "site/public/policy/agreement.html".
    while (site.endsWith(u'/'))
        site.chop(1);
    m_agreementDoucmentPath = site + QStringLiteral("/public/policy/agreement.html");
    m_privateDocumentPath = site + QStringLiteral("/public/policy/Privacypolicy/privacypolicy.html");
}

KVFunctionTools::~KVFunctionTools() = default;

QWidget *KVFunctionTools::toastView() const
{
    QMutexLocker locker(&m_mutex);
    // The QPointer turns null once the widget is destroyed, so callers must expect null even after
    // a view was set.
    return m_toastView.data();
}

void KVFunctionTools::setToastView(QWidget *view)
{
    QMutexLocker locker(&m_mutex);
    m_toastView = view;
}

QString KVFunctionTools::agreementDoucmentPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_agreementDoucmentPath;
}

void KVFunctionTools::setAgreementDoucmentPath(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_agreementDoucmentPath = path;
}

QString KVFunctionTools::privateDocumentPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_privateDocumentPath;
}

void KVFunctionTools::setPrivateDocumentPath(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_privateDocumentPath = path;
}
