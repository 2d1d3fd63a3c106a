#include "sim/common/SimPorts.h"

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace kv::sim {

namespace {

// The lowest port a run may start at: below it lie the ports services are given by number.
constexpr int kLowestPort = 10000;

} // namespace

std::pair<int, int> localPortRunRange(int count)
{
    // The kernel gives the local end of every outgoing connection, and every listener on port
    // 0, a port of this range; a run inside it may be taken by any of them between this look
    // and its owner's bind, most of all while many tests connect side by side.
    int ephemeralLow = 32768;
    int ephemeralHigh = 60999;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = range.readAll().simplified().split(' ');
        bool lowOk = false;
        bool highOk = false;
        const int low = fields.value(0).toInt(&lowOk);
        const int high = fields.value(1).toInt(&highOk);
        if (lowOk && highOk && 0 < low && low <= high && high <= 65535) {
            ephemeralLow = low;
            ephemeralHigh = high;
        }
    }
    constexpr int kRoom = 1000; // too few starts to choose from makes worlds side by side meet
    if (ephemeralLow - count - kLowestPort >= kRoom)
        return {kLowestPort, ephemeralLow - count};
    if (65536 - count - (ephemeralHigh + 1) >= kRoom)
        return {ephemeralHigh + 1, 65536 - count};
    return {30000, 60000 - count};
}

quint16 freeLocalPortRun(int count)
{
    const auto [first, end] = localPortRunRange(count);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto base = static_cast<quint16>(QRandomGenerator::global()->bounded(first, end));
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
