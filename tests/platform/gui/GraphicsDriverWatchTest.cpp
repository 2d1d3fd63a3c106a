// The watch that keeps graphics drivers out of the sanitizer runs sees a driver wherever one is
// mapped, and takes none of the dispatch libraries every GUI process maps for one.

#include "tests/support/main/GraphicsDriverWatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace graphics_driver_watch_test {

using kv::test::GraphicsDriverWatch;

TEST(GraphicsDriverWatch, TellsDriversFromTheLibrariesThatLoadThem)
{
    struct Case
    {
        const char *path;
        bool driver;
    };
    const Case cases[] = {
        {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", true},
        {"/usr/lib/x86_64-linux-gnu/dri/radeonsi_dri.so", true},
        {"/usr/lib/x86_64-linux-gnu/dri/radeonsi_drv_video.so", true},
        {"/usr/lib/x86_64-linux-gnu/libgallium-24.2.8-1.so", true},
        {"/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0.0.0", true},
        {"/usr/lib/x86_64-linux-gnu/libEGL_mesa.so.0.0.0", true},
        {"/usr/lib/x86_64-linux-gnu/libGLX_nvidia.so.0", true},
        {"/usr/lib/x86_64-linux-gnu/vdpau/libvdpau_radeonsi.so.1.0.0", true},
        {"/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so", true},
        {"/usr/lib/x86_64-linux-gnu/libnvidia-glcore.so.535.183.01", true},
        // What Qt's own libraries link: the dispatchers load a driver only when asked for a
        // context, and are mapped in every GUI process.
        {"/usr/lib/x86_64-linux-gnu/libGLX.so.0.0.0", false},
        {"/usr/lib/x86_64-linux-gnu/libEGL.so.1.1.0", false},
        {"/usr/lib/x86_64-linux-gnu/libGL.so.1.7.0", false},
        {"/usr/lib/x86_64-linux-gnu/libOpenGL.so.0.0.0", false},
        {"/usr/lib/x86_64-linux-gnu/libGLdispatch.so.0.0.0", false},
        {"/usr/lib/x86_64-linux-gnu/libvulkan.so.1.3.239", false},
        {"/usr/lib/x86_64-linux-gnu/libdrm.so.2.4.0", false},
        {"/usr/lib/x86_64-linux-gnu/libva.so.2.1700.0", false},
        {"/usr/lib/x86_64-linux-gnu/libQt6OpenGL.so.6.4.2", false},
        {"/usr/lib/x86_64-linux-gnu/qt6/plugins/xcbglintegrations/libqxcb-glx-integration.so", false},
        // libVLC's own filters for VDPAU, loaded by the video window, load no driver by
        // themselves.
        {"/usr/lib/x86_64-linux-gnu/vlc/plugins/vdpau/libvdpau_chroma_plugin.so", false},
        {"/usr/lib/x86_64-linux-gnu/vlc/plugins/vdpau/libvdpau_adjust_plugin.so", false},
        {"/usr/lib/x86_64-linux-gnu/libvdpau.so.1.0.0", false},
        {"/home/someone/dri/notes.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GraphicsDriverWatch::isDriver(QString::fromLatin1(c.path)), c.driver) << c.path;
}

// A file named as a driver, mapped as the loader maps one, is seen while it is mapped and no
// longer once it is gone.
TEST(GraphicsDriverWatch, SeesADriverWhileItIsMapped)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("dri")));
    const QString path = QFileInfo(dir.filePath(QStringLiteral("dri/probe_dri.so"))).absoluteFilePath();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(4096, '\x7f')), 4096);
    }
    const QString canonical = QFileInfo(path).canonicalFilePath();
    EXPECT_FALSE(GraphicsDriverWatch::loadedDrivers().contains(canonical));

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_TRUE(GraphicsDriverWatch::loadedDrivers().contains(canonical))
        << GraphicsDriverWatch::loadedDrivers().join(u' ').toStdString();
    ::munmap(mapped, 4096);
    EXPECT_FALSE(GraphicsDriverWatch::loadedDrivers().contains(canonical));
}

} // namespace graphics_driver_watch_test
