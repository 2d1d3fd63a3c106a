#pragma once

#include "app/bridge/ScriptHost.h"

#include <QPointer>

class QWebEnginePage;

// The script host of a QtWebEngine page: scripts run in the page's main world, where the
// page's own scripts and EasyJS live. Once the page is gone nothing runs and no completion
// is called.
class KVWebEngineScriptHost : public ScriptHost
{
public:
    explicit KVWebEngineScriptHost(QWebEnginePage *page);

    void evaluate(const QString &script, Completion completion) override;
    QUrl currentUrl() const override;

    // The key of the page value that carries a script's exception to the completion.
    static const QString errorKey;

private:
    QPointer<QWebEnginePage> m_page;
};
