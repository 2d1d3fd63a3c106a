/*
 * Connects a web page to a KVJSListener. install() makes a bridge with a fresh key, publishes a
 * port on a web channel and puts two scripts into the page's collection. A page message comes back
 * through the port to receive(), which compares and strips the key and gives the rest to the
 * listener. Both sides share the key: the bootstrap script has it built in, m_key is the native
 * copy. The interfaces must be set before the injection script is built, because that script lists
 * them.
 */
#include "app/bridge/KVJSBridge.h"

#include "app/bridge/KVJSMessagePort.h"
#include "app/bridge/KVJSWireFormat.h"
#include "app/bridge/KVWebEngineScriptHost.h"

#include "platform/core/SystemLog.h"

#include <QFile>
#include <QRandomGenerator>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

const QString KVJSBridge::bootstrapScriptName = QStringLiteral("KVJSBridgeBootstrap");
const QString KVJSBridge::injectionScriptName = QStringLiteral("KVJSBridgeInjection");

namespace {

// The channel's page client ships inside QtWebChannel.
QString channelClientScript()
{
    // Read once and kept for the process. A failed read is kept too, as a null string, so it is
    // logged once.
    static const QString script = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        if (!file.open(QIODevice::ReadOnly)) {
            kv::SystemLog::write(QStringLiteral("KVJSBridge: the web channel's page script is missing"));
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return script;
}

// Placed before EasyJS. The channel client is wrapped in the same function, so neither it nor
// the key becomes visible to the page's scripts, and the page replacing the global names it
// uses later changes nothing.
const char16_t kMessageHandlerScript[] = uR"JS(
    window.webkit = window.webkit || {};
    window.webkit.messageHandlers = window.webkit.messageHandlers || {};
    var handlers = window.webkit.messageHandlers;
    if (handlers.NativeListener) {
        return;
    }
    var queue = [];
    var port = null;
    handlers.NativeListener = {
        postMessage: function (text) {
            text = String(text);
            if (port) {
                port.post(key + text);
            } else {
                queue.push(text);
            }
        }
    };
    var Channel = QWebChannel;
    var connect = function () {
        if (typeof qt === 'undefined' || !qt.webChannelTransport) {
            setTimeout(connect, 10);
            return;
        }
        new Channel(qt.webChannelTransport, function (channel) {
            port = channel.objects.NativeListener;
            while (queue.length > 0) {
                port.post(key + queue.shift());
            }
        });
    };
    connect();
)JS";

QString makeKey()
{
    // Four 32-bit words are 16 bytes, which give a key of 32 hexadecimal digits.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

// Collects the differences over the whole prefix instead of stopping at the first, so the time
// taken does not tell how many leading characters matched. The length check also keeps the index
// in range.
bool constantTimeStartsWith(const QString &text, const QString &prefix)
{
    if (text.size() < prefix.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        difference |= static_cast<char16_t>(text[i].unicode() ^ prefix[i].unicode());
    return difference == 0;
}

// Main world, because the page's own code must see what the script defines; document creation, so
// that it is there before the page's scripts run.
QWebEngineScript documentScript(const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

} // namespace

KVJSBridge::KVJSBridge(QWebEnginePage *page)
    : QObject(page)
    , m_key(makeKey())
    , m_listener(std::make_unique<KVJSListener>(std::make_shared<KVWebEngineScriptHost>(page)))
{
}

KVJSBridge::~KVJSBridge() = default;

// The handler script returns early when NativeListener exists, which is legal only inside the
// function opened here. EasyJS follows outside that function and does not see the key.
QString KVJSBridge::bootstrapScript(const QString &key)
{
    return QStringLiteral(";(function () {\n    'use strict';\n    var key = ") + KVJSWireFormat::scriptStringLiteral(key)
        + QStringLiteral(";\n") + channelClientScript() + QString::fromUtf16(kMessageHandlerScript)
        + QStringLiteral("})();\n") + KVJSListener::bootstrapScript();
}

KVJSBridge *KVJSBridge::install(QWebEnginePage *page, KVJSListener::Interfaces interfaces)
{
    auto *bridge = new KVJSBridge(page);
    bridge->m_listener->setJavascriptInterfaces(std::move(interfaces));
    // The lambda holds the bridge as a plain pointer; the port is the bridge's child and is
    // deleted with it.
    bridge->m_port = new KVJSMessagePort([bridge](const QString &text) { bridge->receive(text); }, bridge);
    bridge->m_channel = new QWebChannel(bridge);
    bridge->m_channel->registerObject(KVJSListener::handlerName, bridge->m_port);
    page->setWebChannel(bridge->m_channel, QWebEngineScript::MainWorld);

    QWebEngineScriptCollection &scripts = page->scripts();
    // A bootstrap left from an earlier install would claim NativeListener first, the new one would
    // return early, and messages would arrive with the old key and be dropped.
    for (const QString &name : {bootstrapScriptName, injectionScriptName}) {
        for (const QWebEngineScript &old : scripts.find(name))
            scripts.remove(old);
    }
    // The injection calls EasyJS.inject, which the bootstrap defines, so the bootstrap goes in
    // first.
    scripts.insert(documentScript(bootstrapScriptName, bootstrapScript(bridge->m_key)));
    scripts.insert(documentScript(injectionScriptName, bridge->m_listener->injectionScript()));
    return bridge;
}

void KVJSBridge::receive(const QString &text)
{
    if (!constantTimeStartsWith(text, m_key)) {
        kv::SystemLog::write(QStringLiteral("KVJSBridge: a message without the page's key is dropped"));
        return;
    }
    m_listener->userContentController(KVJSListener::handlerName, text.mid(m_key.size()));
}
