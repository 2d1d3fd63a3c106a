// The shared main of every test binary: GoogleTest first, then the application object, so
// that the main queue, timers and networking have their event loop.

#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kv::test::prepareProcessEnvironment();
    QCoreApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new kv::test::TestEnvironment);
    return RUN_ALL_TESTS();
}
