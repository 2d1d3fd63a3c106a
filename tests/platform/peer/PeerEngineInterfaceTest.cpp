// The peer engine's class-level parts: the installed engine, the C callback registrations
// and the file-information conversions.

#include "platform/peer/KVPPCEngine.h"
#include "sim/peer/SimPeerEngine.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <cstring>

namespace {

// These stubs exist for their addresses: the registration test compares pointers, so what most of
// them return does not matter. openStream is the exception. It is called back through the
// registered pointer, and its answer is a string literal that lives for the whole program and
// needs no freeing.
const char *openStream(const char *) { return "key"; }
int64_t readStream(const char *, char *, uint64_t) { return 0; }
void closeStream(const char *) {}
uint64_t childInfo(const char *) { return 1; }
void notify(bool, const char *) {}
bool allow(const char *) { return true; }

TEST(PeerEngineInterfaceTest, AnEngineReplacedWhileInUseLivesUntilItsCallerLetsGo)
{
    auto first = std::make_shared<kv::sim::SimPeerEngine>();
    KVPPCEngine::install(first);
    // The weak pointer observes the engine without owning it. Once first is reset, only the
    // installed slot, and later held, can keep the engine alive.
    std::weak_ptr<KVPPCEngine> watch = first;
    first.reset();
    const std::shared_ptr<KVPPCEngine> held = KVPPCEngine::singlePPCEngine();
    // The second install takes the slot away from the first engine, leaving held as the owner that
    // this test relies on. The call on held further down runs on an engine that is no longer
    // installed.
    KVPPCEngine::install(std::make_shared<kv::sim::SimPeerEngine>());
    EXPECT_FALSE(watch.expired());
    EXPECT_NE(KVPPCEngine::singlePPCEngine(), held);
    EXPECT_EQ(held->ppcRestartDevice(), 0);
    KVPPCEngine::install(nullptr);
    EXPECT_EQ(KVPPCEngine::singlePPCEngine(), nullptr);
    // With no engine installed, the static calls must still return: an empty optional for the page
    // data and a null value for the signature.
    EXPECT_FALSE(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("k")).has_value());
    EXPECT_TRUE(KVPPCEngine::getServiceSsigWithRequestHeader(QStringLiteral("h"), QStringLiteral("k")).isNull());
}

TEST(PeerEngineInterfaceTest, RegistrationsReachTheEngineSide)
{
    ppc_transfer_set_stream_callback(openStream, readStream, closeStream, childInfo);
    ppc_transfer_set_notify_callback(notify);
    ppc_transfer_set_query_dir_check_cancel_callback();
    // The middle callback is null while its neighbours are set, so an implementation that shifted
    // or mixed up the three slots would fail the checks below.
    ppc_set_permission_callback(allow, nullptr, allow);
    ppc_task_set_open_stream_callback(openStream);
    ppc_task_set_read_stream_callback(readStream);
    ppc_task_set_close_stream_callback(closeStream);
    ppc_task_set_read_child_info_callback(childInfo);
    ppc_task_set_notify_callback(notify);

    const KVPPCEngine::RegisteredCallbacks callbacks = KVPPCEngine::registeredCallbacks();
    EXPECT_EQ(callbacks.transferOpenStream, &openStream);
    EXPECT_EQ(callbacks.transferReadStream, &readStream);
    EXPECT_EQ(callbacks.transferCloseStream, &closeStream);
    EXPECT_EQ(callbacks.transferChildInfo, &childInfo);
    EXPECT_EQ(callbacks.transferNotify, &notify);
    EXPECT_TRUE(callbacks.queryDirCheckCancelRegistered);
    EXPECT_EQ(callbacks.openFilePermission, &allow);
    EXPECT_EQ(callbacks.pauseFilePermission, nullptr);
    EXPECT_EQ(callbacks.closeFilePermission, &allow);
    EXPECT_EQ(callbacks.taskOpenStream, &openStream);
    EXPECT_EQ(callbacks.taskReadStream, &readStream);
    EXPECT_EQ(callbacks.taskCloseStream, &closeStream);
    EXPECT_EQ(callbacks.taskChildInfo, &childInfo);
    EXPECT_EQ(callbacks.taskNotify, &notify);
    EXPECT_STREQ(callbacks.taskOpenStream("/a"), "key");
}

TEST(PeerEngineInterfaceTest, FileInformationIsTakenBackOnceAndKeepsItsForm)
{
    // The name goes in as UTF-8: the two bytes C3 A9 must come back as the single character é.
    const uint64_t pro = ppc_pro_task_child_info_transform("photo \xC3\xA9.jpg", 1700000000, 42);
    // A null name, a negative time and a zero size are accepted and still give an identifier of
    // their own.
    const uint64_t task = ppc_task_child_info_transform(nullptr, -1, 0);
    EXPECT_NE(pro, 0u);
    EXPECT_NE(task, pro);

    const auto proInfo = KVPPCEngine::takeChildInfo(pro);
    ASSERT_TRUE(proInfo.has_value());
    EXPECT_TRUE(proInfo->pro);
    EXPECT_EQ(proInfo->name, QStringLiteral("photo é.jpg"));
    EXPECT_EQ(proInfo->modificationTime, 1700000000);
    EXPECT_EQ(proInfo->size, 42u);
    // Taking removes the entry, so the second take with the same identifier finds nothing.
    EXPECT_FALSE(KVPPCEngine::takeChildInfo(pro).has_value());

    const auto taskInfo = KVPPCEngine::takeChildInfo(task);
    ASSERT_TRUE(taskInfo.has_value());
    EXPECT_FALSE(taskInfo->pro);
    // A null name comes back as a null string.
    EXPECT_TRUE(taskInfo->name.isNull());
    // Zero is never a valid identifier, which is why the first one is checked against it above.
    EXPECT_FALSE(KVPPCEngine::takeChildInfo(0).has_value());
}

TEST(RegisteredCallbacks, EachOfTheNineRegistrationsCountsOnce)
{
    // Each entry registers null callbacks, so the count must follow the call itself and not
    // whether a function was given.
    const std::pair<const char *, std::function<void()>> registrations[] = {
        {"transfer streams", [] { ppc_transfer_set_stream_callback(nullptr, nullptr, nullptr, nullptr); }},
        {"transfer notify", [] { ppc_transfer_set_notify_callback(nullptr); }},
        {"query-dir cancel", [] { ppc_transfer_set_query_dir_check_cancel_callback(); }},
        {"permissions", [] { ppc_set_permission_callback(nullptr, nullptr, nullptr); }},
        {"task open", [] { ppc_task_set_open_stream_callback(nullptr); }},
        {"task read", [] { ppc_task_set_read_stream_callback(nullptr); }},
        {"task close", [] { ppc_task_set_close_stream_callback(nullptr); }},
        {"task child info", [] { ppc_task_set_read_child_info_callback(nullptr); }},
        {"task notify", [] { ppc_task_set_notify_callback(nullptr); }},
    };
    for (const auto &[name, registration] : registrations) {
        // The counter also holds registrations made by earlier tests in the same process, so only
        // the difference across one call is compared.
        const quint64 before = KVPPCEngine::registeredCallbacks().registrationCount;
        registration();
        EXPECT_EQ(KVPPCEngine::registeredCallbacks().registrationCount - before, 1u) << name;
    }
}

} // namespace
