#include "sim/box/SimBox.h"

#include <QDir>

namespace kv::sim {

SimBox::SimBox(QString storageRoot)
    : m_storageRoot(std::move(storageRoot))
{
    QDir().mkpath(m_storageRoot);
}

bool SimBox::start(const QHostAddress &address, quint16 port)
{
    return m_http.start(address, port);
}

void SimBox::stop()
{
    m_http.stop();
}

} // namespace kv::sim
