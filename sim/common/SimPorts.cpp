#include "sim/common/SimPorts.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace kv::sim {

quint16 freeLocalPortRun(int count)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<quint16>(QRandomGenerator::global()->bounded(30000, 60000 - count));
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::LocalHost, static_cast<quint16>(base + i));
        }
        if (free)
            return base;
    }
    return 0;
}

} // namespace kv::sim
