#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QString>

namespace kv::test {

// The test settings as a client with its embedded world reads them: the world on, and the
// transfer service's ports and its WebSocket on the run of 13 ports starting at `ports`, so
// clients of parallel tests do not meet. Empty when the settings cannot be read.
inline QByteArray embeddedWorldSettings(const QString &source, quint16 ports)
{
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString settings = QString::fromUtf8(file.readAll());
    settings.replace(QStringLiteral("\nembedded=false"), QStringLiteral("\nembedded=true"));
    settings.replace(QStringLiteral("\nfirstPort=22355"), QStringLiteral("\nfirstPort=%1").arg(ports));
    settings.replace(QStringLiteral("\nlastPort=22366"), QStringLiteral("\nlastPort=%1").arg(ports + 11));
    settings.replace(QStringLiteral("\nsocketUrl=ws://127.0.0.1:9"), QStringLiteral("\nsocketUrl=ws://127.0.0.1:%1").arg(ports + 12));
    return settings.toUtf8();
}

// This machine's environment for a client whose whole home is `home`: its settings file
// "kvclient.conf", its runtime, settings and data folders, and QtWebEngine without its
// renderer sandbox (tests run as root).
inline QProcessEnvironment clientEnvironment(const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KV_CONFIG"), home.filePath(QStringLiteral("kvclient.conf")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return env;
}

// Writes a file of a client's home, making its folders; false when it cannot.
inline bool writeInHome(const QTemporaryDir &home, const QString &name, const QByteArray &bytes)
{
    const QString path = home.filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A home as a launch after the first finds it: the settings file "kvclient.conf", the
// permission alert answered, and a runtime folder only this user may enter.
inline bool prepareLaunchedHome(const QTemporaryDir &home, const QByteArray &settings)
{
    return writeInHome(home, QStringLiteral("kvclient.conf"), settings)
        && writeInHome(home, QStringLiteral("config/kvclient.defaults.ini"), "[General]\ncheckAndRequestPermissions=true\n")
        && QDir(home.path()).mkpath(QStringLiteral("runtime"))
        && QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace kv::test
