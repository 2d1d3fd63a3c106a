#pragma once

#include "media/common/MediaServices.h"

#include <QColor>
#include <QCryptographicHash>
#include <QImage>

#include <cstdlib>

namespace kv::media::test {

// A shell whose pictures name themselves: every imageNamed() answers a 36 x 36 picture at
// twice the point density, filled with a colour of its own and carrying its name as the
// image text "name", so a test can tell which picture a widget shows.
class NamingShell : public MediaShellServices
{
public:
    static QImage picture(const QString &name)
    {
        const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
        QImage image(36, 36, QImage::Format_ARGB32);
        image.fill(QColor(quint8(hash[0]), quint8(hash[1]), quint8(hash[2])));
        image.setDevicePixelRatio(2);
        image.setText(QStringLiteral("name"), name);
        return image;
    }
    QImage imageNamed(const QString &name) override { return picture(name); }
    QString localizedStringFromKeyString(const QString &key) override { return key; }
    bool isStream(const QString &) override { return false; }
    QString formattedFileSize(quint64 bytes) override { return QString::number(bytes); }
    kv::WebImageDownloader &webImageDownloader() override { std::abort(); }
    void computerKeepWake() override {}
    void destoryComputerKeepWakeAssertionID() override {}
    QString orignImageCacheFolderPath() override { return {}; }
    QString middleImageCacheFolderPath() override { return {}; }
    QString smallImageCacheFolderPath() override { return {}; }
    QString documentFileCacheFolderPath() override { return {}; }
    QString downloadPath() override { return {}; }
};

// Installs a NamingShell for as long as it lives.
struct NamingShellInstalled
{
    NamingShellInstalled()
    {
        MediaServices services = MediaServices::installed();
        services.shell = std::make_shared<NamingShell>();
        MediaServices::install(services);
    }
    ~NamingShellInstalled()
    {
        MediaServices services = MediaServices::installed();
        services.shell.reset();
        MediaServices::install(services);
    }
};

inline QString nameOf(const QImage &image)
{
    return image.text(QStringLiteral("name"));
}

} // namespace kv::media::test
