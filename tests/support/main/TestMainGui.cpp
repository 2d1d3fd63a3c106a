// The shared main of the GUI test binaries: as the plain one, with a widget application object
// so that windows, painting and the clipboard work.

#include "tests/support/TestEnvironment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    kv::test::prepareProcessEnvironment();
    QApplication app(argc, argv);
    ::testing::AddGlobalTestEnvironment(new kv::test::TestEnvironment);
    return RUN_ALL_TESTS();
}
