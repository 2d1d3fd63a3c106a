#pragma once

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
#include <QWidget>

#include "platform/gui/ScreenPicture.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kv::test {

using kv::distinctColours;
using kv::showsColour;

// The folder the running test's screenshots go to: the one KV_TEST_SHOTS names, to look at
// them, else the test's own folder inside the test process's scratch home, removed with it;
// never the working folder or a folder of the system's shared temporary folder (the check
// scripts/check-test-folders, run as the test test_folders_own, keeps tests from writing there).
inline QString shotsFolder()
{
    QString folder = qEnvironmentVariable("KV_TEST_SHOTS");
    if (folder.isEmpty()) {
        static QTemporaryDir outsideAnyHome;
        const QString home = TestEnvironment::home().isEmpty() ? outsideAnyHome.path() : TestEnvironment::home();
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised tests carry '/' in their names.
        const QString name = test ? QString(QString::fromUtf8(test->test_suite_name()) + u'.'
                                            + QString::fromUtf8(test->name()))
                                        .replace(u'/', u'-')
                                  : QStringLiteral("outside-tests");
        folder = home + QStringLiteral("/shots/") + name;
    }
    QDir().mkpath(folder);
    return folder;
}

// Saves a screenshot as "<name>.png" in the running test's screenshot folder; its path.
inline QString saveShot(const QImage &image, const QString &name)
{
    const QString path = QDir(shotsFolder()).filePath(name + QStringLiteral(".png"));
    image.save(path);
    return path;
}

// The screen over a window (its picture may be a child X window, which a widget grab would
// leave black); saved for a look when KV_TEST_SHOTS names a folder.
inline QImage screenOver(QWidget *window, const QString &name)
{
    QImage shot = kv::screenOverWindow(window);
    const QString folder = qEnvironmentVariable("KV_TEST_SHOTS");
    if (!folder.isEmpty())
        shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return shot;
}

// A PNG picture whose left half has one colour and right half another.
inline QByteArray twoColourPng(int width, int height, QColor left, QColor right)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(left);
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x)
            image.setPixelColor(x, y, right);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace kv::test
