#include "app/webapi/KVApiTools.h"

#include "app/shell/KVFunctionTools.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

KVApiTools::PageServices KVApiTools::defaultPageServices()
{
    PageServices services;
    services.dialogs = std::make_shared<kv::FileDialogProvider>();
    services.openLocalPath = [](const QString &path) {
        const QFileInfo info(path);
        // A program is never started from the page's request.
        if (info.isFile() && info.isExecutable())
            return false;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    return services;
}

void KVApiTools::setPageServices(PageServices services)
{
    std::lock_guard lock(m_pageMutex);
    m_pageServices = std::move(services);
    m_pageServicesSet = true;
}

KVApiTools::PageServices KVApiTools::pageServices() const
{
    {
        std::lock_guard lock(m_pageMutex);
        if (m_pageServicesSet)
            return m_pageServices;
    }
    return defaultPageServices();
}

void KVApiTools::replySuccess(const ComplateBlock &block, const QVariantMap &data)
{
    if (!block)
        return;
    QJsonObject answer{{QStringLiteral("error_code"), 0}};
    if (!data.isEmpty())
        answer.insert(QStringLiteral("data"), QJsonObject::fromVariantMap(data));
    block(std::nullopt, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void KVApiTools::replyFailure(const ComplateBlock &block, const QString &message, qint64 code)
{
    if (!block)
        return;
    kv::Error error;
    error.domain = kForwardErrorDomain;
    error.code = code;
    error.userInfo.insert(kFullErrorMegKey, message);
    block(error, QByteArray());
}
