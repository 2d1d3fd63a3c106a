#include "sim/common/SimSigning.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>

namespace kv::sim {

QString SimSigning::querySignature(const QString &text, const QString &appKey)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text.toUtf8(), appKey.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

QByteArray SimSigning::headerSignature(const QString &prefix, const QByteArray &body, const QString &appKey,
                                       qint64 timestamp)
{
    if (timestamp < 0)
        return {};
    const qint64 rounds = timestamp % 99 + 1;
    const QByteArray password = prefix.toUtf8() + body + appKey.toUtf8() + QByteArray::number(timestamp);
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, appKey.toUtf8(),
                                                              static_cast<int>(rounds), 64);
    QByteArray signature = key.toBase64();
    signature.replace('+', '-');
    signature.replace('/', '_');
    return signature;
}

bool SimSigning::sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace kv::sim
