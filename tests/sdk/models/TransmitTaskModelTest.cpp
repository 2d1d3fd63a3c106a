/*
 * Checks copying and comparing of transfer tasks. Both tests start from the same filled-in task,
 * change it and look at what the copy or the comparison makes of the change. Copying takes over
 * the values but shares the error items, and comparing looks at a chosen set of fields. The two
 * tables in the equality test record which fields belong to that set, so a change to the
 * comparison has to be matched there.
 */
#include "sdk/core/KVTransmitTaskModel.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Builds a new task at each call, so a change made by one case cannot reach the next. The
// share-download fields, the error list and the flags keep their defaults.
KVTransmitTaskModel sampleTask()
{
    KVTransmitTaskModel task;
    task.taskType = 1;
    task.taskStatus = 2;
    task.handleType = 3;
    task.fileType = 42; // stale on purpose
    task.taskId = 7;
    task.add_time = 100;
    task.startTime = 200;
    task.speed = 300;
    task.title = QStringLiteral("Upload");
    task.userId = QStringLiteral("u1");
    task.deviceId = QStringLiteral("d1");
    task.fileName = QStringLiteral("clip.mov");
    task.desPath = QStringLiteral("/box/videos");
    task.desBuckedId = 4;
    task.srcPath = QStringLiteral("/home/me/clip.mov");
    task.srcBuckedId = 5;
    task.completed_bytes = 10;
    task.total_bytes = 20;
    task.completed_fileCount = 1;
    task.total_fileCount = 2;
    task.completed_dirs = 0;
    task.errorCode = 0;
    return task;
}

TEST(TransmitTaskCopy, CopiesValuesSharesErrorItemsAndKeepsNil)
{
    KVTransmitTaskModel task = sampleTask();
    // A null path checks that copying does not turn nil into an empty string. With task type 1 it
    // is also the name from which the icon key is worked out.
    task.srcPath = QString();
    task.bt_name = QStringLiteral("share.zip");
    auto error = std::make_shared<KVErrorTaksModel>();
    error->errCode = 13;
    error->path = QStringLiteral("/box/locked");
    task.errList = {error};

    const KVTransmitTaskModelPtr copy = task.copyWithZone();
    ASSERT_TRUE(copy);
    // isNull is needed here, because isEmpty would also accept a path that had become empty.
    EXPECT_TRUE(copy->srcPath.isNull());
    EXPECT_EQ(copy->title, task.title);
    EXPECT_EQ(copy->bt_name, task.bt_name);
    EXPECT_EQ(copy->startTime, 200);
    EXPECT_TRUE(copy->isequalToNewTaskModel(task));
    ASSERT_EQ(copy->errList.size(), 1);
    EXPECT_EQ(copy->errList[0].get(), error.get()) << "the copy shares the error items";
    // The pointers are compared, not the contents. A change made through either list is seen in
    // the other, as the code 99 shows next.
    error->errCode = 99;
    EXPECT_EQ(copy->errList[0]->errCode, 99);

    // The copy takes fileType before the icon key was computed on the original.
    EXPECT_EQ(copy->fileType, 42u);
    // The null srcPath matches no suffix, so working out the icon key wrote 0 over the original's
    // 42. The copy and its source can therefore differ in fileType although they compare as equal.
    EXPECT_EQ(task.fileType, 0u);

    copy->title = QStringLiteral("changed");
    // Unlike the error items, the strings are independent after the copy.
    EXPECT_EQ(task.title, QStringLiteral("Upload"));
}

TEST(TransmitTaskEquality, ComparesOnlyTheDisplayedState)
{
    using Change = std::function<void(KVTransmitTaskModel &)>;
    // Each change must give a value that differs from the sample, such as speed 1 against 300, or
    // the entry would test nothing. fileName appears twice because both nil and empty have to
    // differ from "clip.mov".
    const std::pair<const char *, Change> compared[] = {
        {"errorCode", [](auto &t) { t.errorCode = -1; }},
        {"handleType", [](auto &t) { t.handleType = 9; }},
        {"speed", [](auto &t) { t.speed = 1; }},
        {"total_fileCount", [](auto &t) { t.total_fileCount = 3; }},
        {"completed_fileCount", [](auto &t) { t.completed_fileCount = 2; }},
        {"completed_dirs", [](auto &t) { t.completed_dirs = 1; }},
        {"total_bytes", [](auto &t) { t.total_bytes = 21; }},
        {"completed_bytes", [](auto &t) { t.completed_bytes = 11; }},
        {"srcBuckedId", [](auto &t) { t.srcBuckedId = 6; }},
        {"srcPath", [](auto &t) { t.srcPath = QStringLiteral("/other"); }},
        {"desBuckedId", [](auto &t) { t.desBuckedId = 0; }},
        {"desPath", [](auto &t) { t.desPath = QString(); }},
        {"fileName nil", [](auto &t) { t.fileName = QString(); }},
        {"fileName empty", [](auto &t) { t.fileName = QStringLiteral(""); }},
        {"sourceFileIsDir", [](auto &t) { t.sourceFileIsDir = true; }},
        {"deviceId", [](auto &t) { t.deviceId = QStringLiteral("d2"); }},
        {"userId nil", [](auto &t) { t.userId = QString(); }},
        {"startTime", [](auto &t) { t.startTime = 201; }},
        {"taskId", [](auto &t) { t.taskId = 8; }},
        {"taskStatus", [](auto &t) { t.taskStatus = 3; }},
        {"taskType", [](auto &t) { t.taskType = 0; }},
    };
    // Fields in which two tasks may differ and still compare as equal. Code that uses the
    // comparison to detect changes will not notice a new title or error list. A field added to the
    // comparison has to move from here to the table above.
    const std::pair<const char *, Change> ignored[] = {
        {"title", [](auto &t) { t.title = QString(); }},
        {"add_time", [](auto &t) { t.add_time = 1; }},
        {"completed_time", [](auto &t) { t.completed_time = 1; }},
        {"consume_time", [](auto &t) { t.consume_time = 1; }},
        {"backgroundTaskStatus", [](auto &t) { t.backgroundTaskStatus = 1; }},
        {"fileType", [](auto &t) { t.fileType = 1; }},
        {"is_efs_task", [](auto &t) { t.is_efs_task = 1; }},
        {"same_partition_move", [](auto &t) { t.same_partition_move = 1; }},
        {"errList", [](auto &t) { t.errList = {std::make_shared<KVErrorTaksModel>()}; }},
        {"flags", [](auto &t) { t.isSelected = t.inControlStatus = t.singleStopOrWaitTask = t.autoTransformHeicToJpg = true; }},
        {"backup fields", [](auto &t) { t.backupType = 2; t.assets = {1}; t.asset = 5; }},
        {"share-download fields", [](auto &t) { t.bt_taskId = t.bt_name = t.shareKey = t.shareName = t.sharePath = QStringLiteral("x"); }},
        {"assigned icon key", [](auto &t) { t.setDefaultCoverImgName(QStringLiteral("file_doc")); }},
    };

    const KVTransmitTaskModel base = sampleTask();
    // Without this check, a comparison that always answered false would pass the whole first
    // table.
    ASSERT_TRUE(base.isequalToNewTaskModel(base));
    for (const auto &[field, change] : compared) {
        SCOPED_TRACE(field);
        // Starting again from the sample leaves exactly one entry's change to explain a
        // difference.
        KVTransmitTaskModel other = sampleTask();
        change(other);
        EXPECT_FALSE(base.isequalToNewTaskModel(other));
        // The comparison is asked both ways round, so that it cannot depend on which task is the
        // receiver.
        EXPECT_FALSE(other.isequalToNewTaskModel(base));
    }
    for (const auto &[field, change] : ignored) {
        SCOPED_TRACE(field);
        KVTransmitTaskModel other = sampleTask();
        change(other);
        EXPECT_TRUE(base.isequalToNewTaskModel(other));
        EXPECT_TRUE(other.isequalToNewTaskModel(base));
    }

    KVTransmitTaskModel a;
    KVTransmitTaskModel b;
    // Nothing is assigned to either task, so this also needs the compared numbers to start out
    // with equal values.
    EXPECT_TRUE(a.isequalToNewTaskModel(b)) << "nil agrees with nil";
}

} // namespace
