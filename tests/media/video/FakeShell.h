#pragma once

#include "media/common/MediaServices.h"
#include "tests/support/media/FakeMediaServices.h"

#include <QImage>

namespace kv::media::test {

// The test shell with the real pictures, each one marked with its name (the image text
// "name"), so a test can tell which picture a widget shows.
class NamingShell : public kv::test::FakeMediaShell
{
public:
    QImage imageNamed(const QString &name) override
    {
        QImage image = FakeMediaShell::imageNamed(name);
        image.setText(QStringLiteral("name"), name);
        return image;
    }
};

// Installs a NamingShell for as long as it lives, and the previous services again after.
struct NamingShellInstalled
{
    NamingShellInstalled() : previous(MediaServices::installed())
    {
        MediaServices services = previous;
        services.shell = std::make_shared<NamingShell>();
        MediaServices::install(services);
    }
    ~NamingShellInstalled() { MediaServices::install(previous); }

    MediaServices previous;
};

inline QString nameOf(const QImage &image)
{
    return image.text(QStringLiteral("name"));
}

} // namespace kv::media::test
