/*
 * Hosts a widget made by a process-wide factory and takes it down in a fixed order. The
 * constructor asks the factory for the interface; the destructor deletes that interface before
 * detaching it from the messenger.
 */
#include "platform/gui/FlutterViewController.h"

#include <QMutex>
#include <QVBoxLayout>

namespace kv {

namespace {

QMutex &factoryMutex()
{
    static QMutex mutex;
    return mutex;
}

FlutterViewController::InterfaceFactory &factorySlot()
{
    static FlutterViewController::InterfaceFactory factory;
    return factory;
}

} // namespace

FlutterViewController::FlutterViewController(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FlutterViewController::InterfaceFactory factory;
    {
        // The factory is copied under the lock and called after its release, so a factory that
        // builds another controller or calls setInterfaceFactory does not deadlock on the
        // non-recursive mutex.
        QMutexLocker locker(&factoryMutex());
        factory = factorySlot();
    }
    if (factory) {
        m_interface = factory(*this);
        if (m_interface)
            layout->addWidget(m_interface);
    }
}

FlutterViewController::~FlutterViewController()
{
    // The interface goes before the engine it speaks to.
    delete m_interface;
    m_interface = nullptr;
    binaryMessenger()->detachInterface();
}

FlutterPluginRegistrar FlutterViewController::registrarForPlugin(const QString &pluginKey)
{
    m_pluginKeys.append(pluginKey);
    return FlutterPluginRegistrar(pluginKey, binaryMessenger());
}

void FlutterViewController::setInterfaceFactory(InterfaceFactory factory)
{
    QMutexLocker locker(&factoryMutex());
    factorySlot() = std::move(factory);
}

} // namespace kv
