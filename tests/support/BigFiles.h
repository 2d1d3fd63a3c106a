#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <cstring>

namespace kv::test {

// A file of `blocks` blocks of 1 MiB of random bytes from `seed`, each stamped with its
// number so that no two agree (a block sent twice or out of order changes the hash); the
// SHA-256 of what was written, empty when it could not be written.
inline QByteArray writeStampedFile(const QString &path, quint32 blocks, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (quint32 i = 0; i < blocks; ++i) {
        std::memcpy(block.data(), &i, sizeof i);
        if (file.write(block) != block.size())
            return {};
        hash.addData(block);
    }
    return hash.result();
}

// The SHA-256 of a file's bytes; empty when it cannot be read.
inline QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

} // namespace kv::test
