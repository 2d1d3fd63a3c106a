// The box's user accounts through the engine: administrator password, login and logout,
// user administration, login history, the logged-in account, its space and head picture,
// the box token and the engine's password transforms.

#include "sdk/engine/KVConnectImplementation.h"

QString KVConnectImplementation::encryptPassword(const QString &password)
{
    const auto engine = ppcEngine();
    return engine ? engine->ppcEncryptPassword(password) : QString();
}

QString KVConnectImplementation::encryptEfsPassword(const QString &password)
{
    const auto engine = ppcEngine();
    return engine ? engine->ppcEncryptEfsPassword(password) : QString();
}
