// Feeds arbitrary configuration files to the client's settings class, as a file beside the
// binary or the one named by KV_CONFIG would reach it: nothing may crash or hang, whatever
// the bytes, and every key reads back as a text and a number.

#include "config/KVConfig.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString path = [] {
        const QString file = QDir::tempPath() + QStringLiteral("/kv-config-fuzz-%1.conf").arg(::getpid());
        qputenv("KV_CONFIG", QFile::encodeName(file));
        return file;
    }();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    KVConfig &config = KVConfig::instance();
    config.reset();
    // The keys the kit reads, and the numbers it reads from them.
    static const QStringList keys = {
        QStringLiteral("app/id"), QStringLiteral("app/key"), QStringLiteral("app/signPrefix"),
        QStringLiteral("servers/wechat.api"), QStringLiteral("box/restPort"), QStringLiteral("rest/postTimeout"),
        QStringLiteral("rest/getTimeout"), QStringLiteral("transfer/firstPort"), QStringLiteral("transfer/lastPort"),
        QStringLiteral("network/checkUrl"), QStringLiteral("a/b"), QStringLiteral("General/x")};
    for (const QString &key : keys) {
        (void)config.string(key);
        (void)config.number(key, 1.5);
    }
    (void)config.appID();
    (void)config.appKey();
    // Written afresh for each input, and gone between them: a run leaves nothing behind in the
    // temporary folder, however it ends between inputs.
    QFile::remove(path);
    return 0;
}
