#pragma once

#include "app/bridge/KVJSListener.h"

#include <QObject>
#include <QString>

#include <memory>

class KVJSMessagePort;
class QWebChannel;
class QWebEnginePage;

// The page bridge of one web view on QtWebEngine. Into every main-frame document, at its
// creation and in the page's own script world, go two scripts: the bootstrap (the channel
// client, window.webkit.messageHandlers.NativeListener and EasyJS) and the injection of the
// page objects. The bootstrap queues the page's messages until its channel is ready, then
// hands them on in order to the published port, each prefixed with a key made here, which
// only the injected script knows: a frame that never got the script cannot post, even
// where it can see the channel's transport.
class KVJSBridge : public QObject
{
    Q_OBJECT

public:
    // Installs the bridge in the page, which owns it from then on.
    static KVJSBridge *install(QWebEnginePage *page, KVJSListener::Interfaces interfaces);

    ~KVJSBridge() override;

    KVJSListener &listener() { return *m_listener; }

    // The names of the two scripts in the page's script collection.
    static const QString bootstrapScriptName;
    static const QString injectionScriptName;

    // The bootstrap script for a key: the channel client, the message handler and EasyJS.
    static QString bootstrapScript(const QString &key);

private:
    explicit KVJSBridge(QWebEnginePage *page);
    void receive(const QString &text);

    QString m_key;
    std::unique_ptr<KVJSListener> m_listener;
    QWebChannel *m_channel = nullptr;
    KVJSMessagePort *m_port = nullptr;
};
