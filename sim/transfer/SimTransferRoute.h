#pragma once

#include <QString>
#include <QtGlobal>

namespace kv::sim {

// The road to the box the transfer service was given by its last "init": the address and
// port, and the source token every request carries.
struct SimTransferRoute
{
    QString ip;
    quint16 port = 0;
    QString kid;
};

} // namespace kv::sim
