#include "sim/common/SimPorts.h"

#include <QFile>
#include <QHostAddress>
#include <QLocale>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include <unistd.h>

namespace kv::sim {

namespace {

// The lowest port a run may start at: below it lie the ports services are given by number.
constexpr int kLowestPort = 10000;

constexpr QByteArrayView kListening = "0A"; // TCP_LISTEN, as the kernel's tables write it

// A listener of the kernel's tables that holds a port of 127.0.0.1: the port and its owner.
struct Listener
{
    quint16 port = 0;
    uid_t owner = 0;
};

// Whether a local address of /proc/net/tcp{,6} (each 32-bit word as the machine reads it, in
// hexadecimal) takes connections to 127.0.0.1: that address itself, every address, or the
// IPv6 ones a dual-stack listener takes IPv4 on.
bool holdsLoopback(QByteArrayView address)
{
    // 127.0.0.1's bytes in network order, read as one word of this machine.
    static const QByteArray loopback = [] {
        const quint8 bytes[4] = {127, 0, 0, 1};
        quint32 word = 0;
        std::memcpy(&word, bytes, 4);
        return QByteArray::number(word, 16).rightJustified(8, '0').toUpper();
    }();
    static const QByteArray mappedLoopback = QByteArray("0000000000000000FFFF0000") + loopback;
    const bool any = std::all_of(address.begin(), address.end(), [](char c) { return c == '0'; });
    return any || address == loopback || address == mappedLoopback;
}

// Every listener that holds a port of 127.0.0.1, from the kernel's tables. The tables say
// their size is 0, so they are read until a read brings nothing.
std::vector<Listener> loopbackListeners()
{
    std::vector<Listener> listeners;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file{QString::fromLatin1(table)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        file.readLine();
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 8 || fields.at(3) != kListening)
                continue;
            const QByteArray &local = fields.at(1);
            const qsizetype colon = local.indexOf(':');
            bool portOk = false;
            bool uidOk = false;
            const uint port = local.mid(colon + 1).toUInt(&portOk, 16);
            const uint owner = fields.at(7).toUInt(&uidOk);
            if (colon < 0 || !portOk || !uidOk || port == 0 || port > 65535 || !holdsLoopback(QByteArrayView(local).first(colon)))
                continue;
            listeners.push_back({static_cast<quint16>(port), static_cast<uid_t>(owner)});
        }
    }
    return listeners;
}

QString userIdText(uid_t owner)
{
    return QStringLiteral("user id %1").arg(owner) + (owner == ::geteuid() ? QStringLiteral(" (this user)") : QString());
}

} // namespace

std::pair<int, int> ephemeralPortRange()
{
    int low = 32768;
    int high = 60999;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = range.readAll().simplified().split(' ');
        bool lowOk = false;
        bool highOk = false;
        const int readLow = fields.value(0).toInt(&lowOk);
        const int readHigh = fields.value(1).toInt(&highOk);
        if (lowOk && highOk && 0 < readLow && readLow <= readHigh && readHigh <= 65535) {
            low = readLow;
            high = readHigh;
        }
    }
    return {low, high};
}

std::optional<uid_t> localPortHolder(quint16 port)
{
    for (const Listener &listener : loopbackListeners()) {
        if (listener.port == port)
            return listener.owner;
    }
    return std::nullopt;
}

QString localPortTakenText(quint16 port)
{
    if (const auto owner = localPortHolder(port))
        return QStringLiteral("port %1 of 127.0.0.1 is held by %2").arg(port).arg(userIdText(*owner));
    return QStringLiteral("port %1 of 127.0.0.1 cannot be had (no listener holds it; a socket bound to it without "
                          "listening may)")
        .arg(port);
}

QString localPortsExhaustedText()
{
    const auto [low, high] = ephemeralPortRange();
    std::map<uid_t, int> held;
    for (const Listener &listener : loopbackListeners()) {
        if (listener.port >= low && listener.port <= high)
            ++held[listener.owner];
    }
    const QLocale numbers(QLocale::English);
    const QString range = QStringLiteral("no free port of 127.0.0.1 among the %1 the system hands out (%2-%3)")
                              .arg(numbers.toString(high - low + 1))
                              .arg(low)
                              .arg(high);
    if (held.empty())
        return range + QStringLiteral("; no listener holds one");
    std::vector<std::pair<uid_t, int>> owners(held.begin(), held.end());
    std::stable_sort(owners.begin(), owners.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    QStringList parts;
    for (const auto &[owner, count] : owners)
        parts.append(QStringLiteral("%1 held by %2").arg(numbers.toString(count), userIdText(owner)));
    return range + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

std::pair<int, int> localPortRunRange(int count)
{
    // The kernel gives the local end of every outgoing connection, and every listener on port
    // 0, a port of this range; a run inside it may be taken by any of them between this look
    // and its owner's bind, most of all while many tests connect side by side.
    const auto [ephemeralLow, ephemeralHigh] = ephemeralPortRange();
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
