#include "app/bridge/KVWebEngineScriptHost.h"

#include <QVariantMap>
#include <QWebEnginePage>
#include <QWebEngineScript>

const QString KVWebEngineScriptHost::errorKey = QStringLiteral("kvScriptError");

KVWebEngineScriptHost::KVWebEngineScriptHost(QWebEnginePage *page)
    : m_page(page)
{
}

void KVWebEngineScriptHost::evaluate(const QString &script, Completion completion)
{
    if (!m_page)
        return;
    // QtWebEngine hands back only a value; an exception is caught in the page and comes back
    // as a value of its own shape, which becomes the error. A try statement's value is its
    // block's, so a script that ends normally keeps its value.
    const QString guarded = QStringLiteral("try {\n") + script + QStringLiteral("\n} catch (error) { ({\"")
        + errorKey + QStringLiteral("\": String(error)}) }");
    m_page->runJavaScript(guarded, QWebEngineScript::MainWorld, [completion = std::move(completion)](const QVariant &result) {
        if (!completion)
            return;
        if (result.typeId() == QMetaType::QVariantMap) {
            const QVariantMap map = result.toMap();
            if (map.size() == 1 && map.contains(errorKey)) {
                completion(QVariant(), kv::Error{ScriptHost::errorDomain, 4,
                                                 {{kv::Error::descriptionKey, map.value(errorKey)}}});
                return;
            }
        }
        completion(result, std::nullopt);
    });
}

QUrl KVWebEngineScriptHost::currentUrl() const
{
    return m_page ? m_page->url() : QUrl();
}
