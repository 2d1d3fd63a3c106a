// The shared main of the GUI test binaries: as the plain one, with a widget application object
// so that windows, painting and the clipboard work.

#include "tests/support/AddressSanitizer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/main/GraphicsDriverWatch.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kv::test::prepareProcessEnvironment();
#if defined(KV_ADDRESS_SANITIZER)
    // Built with the sanitizers, the process makes no GL context, rather than have the leak
    // check judge a GL driver that is unloaded before it (GraphicsDriverWatch.h says why),
    // and the watch fails the run that loads one anyway.
    kv::test::GraphicsDriverWatch::keepGlOut();
#endif
    QApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new kv::test::TestEnvironment);
#if defined(KV_ADDRESS_SANITIZER)
    ::testing::AddGlobalTestEnvironment(new kv::test::GraphicsDriverWatch);
#endif
    return RUN_ALL_TESTS();
}
