#pragma once

#include "platform/flutter/BinaryMessenger.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace kv {

// The Flutter engine of one Flutter window: here only its binary messenger, through which the
// window's channels and the interface it hosts speak.
class FlutterEngine
{
public:
    FlutterEngine() : m_messenger(kv::flutter::BinaryMessenger::create()) {}
    const std::shared_ptr<kv::flutter::BinaryMessenger> &binaryMessenger() const { return m_messenger; }

private:
    std::shared_ptr<kv::flutter::BinaryMessenger> m_messenger;
};

// The registrar one plug-in gets from a view controller; it reaches the controller's
// messenger.
class FlutterPluginRegistrar
{
public:
    FlutterPluginRegistrar(QString key, std::shared_ptr<kv::flutter::BinaryMessenger> messenger)
        : m_key(std::move(key)), m_messenger(std::move(messenger))
    {
    }
    const QString &key() const { return m_key; }
    const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger() const { return m_messenger; }

private:
    QString m_key;
    std::shared_ptr<kv::flutter::BinaryMessenger> m_messenger;
};

// The view controller of one Flutter window: a widget hosting the Flutter interface over the
// window's engine. The interface itself lives outside the client; the application installs
// what plays it (`setInterfaceFactory`), which speaks to the engine's messenger in encoded
// bytes only. No plug-in is implemented: a registration records its key, in order.
class FlutterViewController : public QWidget
{
    Q_OBJECT
public:
    // Makes the interface's widget for a controller, or nothing for an empty view.
    using InterfaceFactory = std::function<QWidget *(FlutterViewController &controller)>;

    explicit FlutterViewController(QWidget *parent = nullptr);
    ~FlutterViewController() override;

    FlutterEngine &engine() { return m_engine; }
    const std::shared_ptr<kv::flutter::BinaryMessenger> &binaryMessenger() const { return m_engine.binaryMessenger(); }

    FlutterPluginRegistrar registrarForPlugin(const QString &pluginKey);
    // The keys registered so far, in order.
    const QStringList &registeredPluginKeys() const { return m_pluginKeys; }

    // The hosted interface's widget; null when no factory is installed.
    QWidget *interfaceView() const { return m_interface; }

    static void setInterfaceFactory(InterfaceFactory factory);

private:
    FlutterEngine m_engine;
    QStringList m_pluginKeys;
    QWidget *m_interface = nullptr;
};

} // namespace kv
