#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kv::test {

// Sets what a test process needs before the application object exists.
void prepareProcessEnvironment();

// Gives the whole test process a scratch home: every standard folder (caches, documents,
// preferences, …) lies in a temporary folder that is removed at the end.
class TestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

    static QString home();

private:
    std::unique_ptr<QTemporaryDir> m_home;
};

} // namespace kv::test
