// The avatar change against the simulated cloud, the panel answered by a scripted user:
// what the panel offers, each local failure (nothing is sent), the cloud's refusals with
// their own codes, and a new avatar that reaches the profile.

#include "CloudScriptSupport.h"
#include "ApiToolsTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVEnumFile.h"
#include "sim/cloud/SimCloudAccount.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QImage>

namespace {

using kv::test::localizedText;
using kv::test::scriptedAnswer;
using kv::test::runFacade;

// The two requests of an avatar change, in the order they are sent: the picture first, then the
// profile that names it. Tests use the paths both to script answers and to count requests.
const QString kUpload = QStringLiteral("/account/app/korvi/v1/uploadImage");
const QString kProfile = QStringLiteral("/account/app/korvi/v1/updateUserInfo");
const QString kAccessToken = QStringLiteral("ak-avatar-1");

// Each test sets the scripted user's answer in `dialogs`, runs change(), and then compares the
// reply with what the simulated cloud received and stored.
class KVApiToolsAvatar : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
        // The cloud is told of the same token that the login handle holds, so the facade's
        // requests come from a signed-in account.
        world().cloud().addAccessToken(kAccessToken);
        KVLoginHandle::loginHandle()->setAccessToken(kAccessToken);
        KVApiTools::PageServices page;
        page.dialogs = dialogs;
        page.openPanelAttachWindow = [this] { return &window; };
        tools.setPageServices(page);
    }

    void TearDown() override
    {
        // The token and the codec are set through static functions, not on this fixture, so
        // without this they would carry over into the next test.
        KVLoginHandle::loginHandle()->setAccessToken(QString());
        kv::PictureCodec::install(nullptr);
        WorldFixture::TearDown();
    }

    // The bytes are written as they are, whatever the suffix in the name says; the failure cases
    // depend on that mismatch.
    QString file(const QString &name, const QByteArray &bytes) const
    {
        const QString path = QDir(scratchPath()).filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return path;
    }

    // The sides differ, so a swapped width and height would show. The fill is needed because a new
    // QImage's pixels are uninitialised.
    QString picture(const QString &name, const char *format) const
    {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = QDir(scratchPath()).filePath(name);
        EXPECT_TRUE(image.save(path, format));
        return path;
    }

    // Waits for the reply through runFacade, which also checks that exactly one came and that an
    // error carries no data.
    kv::test::FacadeReply change()
    {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.changeAccountHeaderWithComplateBlock(done); });
    }

    qsizetype cloudRequests(const QString &path) { return world().cloud().http().requests(path).size(); }

    // A real widget, so a QApplication must exist before the fixture is built.
    QWidget window;
    std::shared_ptr<kv::test::ScriptedDialogProvider> dialogs = std::make_shared<kv::test::ScriptedDialogProvider>();
    KVApiTools tools{KVApiTools::ShellServices{}};
};

TEST_F(KVApiToolsAvatar, ANewPictureBecomesTheProfilesAvatar)
{
    const QString path = picture(QStringLiteral("me.png"), "PNG");
    dialogs->answerOk({path});
    const kv::test::FacadeReply reply = change();
    ASSERT_FALSE(reply.error) << reply.message().toStdString();
    // Read from the cloud's account, not from the reply, so it proves that the profile update was
    // stored as well as the upload.
    const QString avatar = world().cloud().account().account().userImage;
    ASSERT_FALSE(avatar.isEmpty());
    // The default of -1 keeps a missing error_code from passing as 0.
    EXPECT_EQ(reply.json().value(QStringLiteral("error_code")).toInt(-1), 0);
    EXPECT_EQ(reply.json().value(QStringLiteral("data")).toObject(), (QJsonObject{{QStringLiteral("path"), avatar}}));
    // Compares the decoded size, not the bytes, so the upload may be encoded differently from the
    // file. Bytes that are no picture would give a null image of size 0 by 0 and fail.
    EXPECT_TRUE(QImage::fromData(world().cloud().account().lastAvatar()).size() == QSize(64, 48));

    // The panel: one picture file from the home folder, no folders made, the seven kinds.
    ASSERT_EQ(dialogs->calls().size(), 1);
    const auto call = dialogs->calls().first();
    EXPECT_TRUE(call.onMainThread);
    EXPECT_EQ(call.window, &window);
    EXPECT_TRUE(call.options.canChooseFiles);
    EXPECT_FALSE(call.options.canChooseDirectories);
    EXPECT_FALSE(call.options.allowsMultipleSelection);
    EXPECT_FALSE(call.options.canCreateDirectories);
    EXPECT_EQ(call.options.prompt, localizedText("DL_Selete"));
    EXPECT_EQ(call.options.directory, QDir::homePath());
    // Joined into one string so that the check does not depend on how the patterns are grouped
    // into filters.
    const QString filters = call.options.nameFilters.join(u' ');
    // Ten suffixes make the seven kinds: .jpeg and .jpg are one, and the camera formats .cr2, .nef
    // and .dng are another.
    for (const char *suffix : {"*.png", "*.jpeg", "*.jpg", "*.webp", "*.tiff", "*.svg", "*.bmp", "*.cr2", "*.nef", "*.dng"})
        EXPECT_TRUE(filters.contains(QLatin1String(suffix))) << suffix;
}

TEST_F(KVApiToolsAvatar, LocalFailuresSendNothing)
{
    const QString text = file(QStringLiteral("notes.png"), "not a picture at all");
    const QString empty = file(QStringLiteral("empty.jpg"), QByteArray());
    // 4096 equal bytes under a camera suffix: the name passes, but there is no header to decode.
    const QString raw = file(QStringLiteral("shot.cr2"), QByteArray(4096, '\x42'));
    // 200 MB that are not read: the file is sparse.
    const QString huge = QDir(scratchPath()).filePath(QStringLiteral("huge.bmp"));
    {
        QFile out(huge);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // Sets the length to 209,715,200 bytes without writing any. The inner block closes the
        // file before the cases use it.
        ASSERT_TRUE(out.resize(200LL * 1024 * 1024));
    }
    // A picture that does decode, used twice in one case, so that the refusal there can only come
    // from the number of paths.
    const QString picturePath = picture(QStringLiteral("ok.png"), "PNG");
    struct Case
    {
        const char *name;
        // Whether the user confirms the panel; when false, `paths` is not used.
        bool ok;
        QStringList paths;
        QString message;
    };
    const std::vector<Case> cases = {
        {"cancelled", false, {}, localizedText("DL_Toast_Operation_Been_Cancelled")},
        {"no path", true, {}, localizedText("DL_File_Path_Get_Error")},
        {"two paths", true, {picturePath, picturePath}, localizedText("DL_File_Path_Get_Error")},
        {"empty path", true, {QString()}, localizedText("DL_File_Path_Get_Error")},
        {"text named .png", true, {text}, localizedText("DL_Image_Decode_Error")},
        {"0 bytes", true, {empty}, localizedText("DL_Image_Decode_Error")},
        {"raw the plug-ins cannot read", true, {raw}, localizedText("DL_Image_Decode_Error")},
        {"200 MB", true, {huge}, localizedText("DL_Image_Decode_Error")},
        {"a folder", true, {scratchPath()}, localizedText("DL_Image_Decode_Error")},
        {"gone", true, {QDir(scratchPath()).filePath(QStringLiteral("gone.png"))}, localizedText("DL_Image_Decode_Error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok)
            dialogs->answerOk(c.paths);
        else
            dialogs->answerCancel();
        const kv::test::FacadeReply reply = change();
        // Without an error the code and message below would mean nothing, so the test stops at
        // that case.
        ASSERT_TRUE(reply.error);
        // Every failure but the cancel shares -1, so it is the message that tells a bad path from
        // an undecodable picture.
        EXPECT_EQ(reply.code(), c.ok ? -1 : KVApiReply::kUserCancelledCode);
        EXPECT_EQ(reply.message(), c.message);
    }
    // Counted once after the loop, so a request sent by any of the ten cases would show here.
    EXPECT_EQ(cloudRequests(kUpload), 0);
    EXPECT_EQ(cloudRequests(kProfile), 0);
}

// The first two cases are refusals with a code of the cloud's own. The last two answer the upload
// with code 0 but without a usable avatar, which the facade must itself turn into -1.
TEST_F(KVApiToolsAvatar, TheCloudsRefusalsAnswerWithTheirOwnCodes)
{
    // The scripted user keeps this answer until it is changed, so all four cases choose the same
    // picture.
    dialogs->answerOk({picture(QStringLiteral("me.jpg"), "JPEG")});
    struct Case
    {
        const char *name;
        // The request that gets the scripted answer; the other one is left to the cloud's own
        // handling.
        QString route;
        QByteArray answer;
        qint64 code;
        // Only a refused profile has got past the upload, so only that case sends the second
        // request.
        qsizetype profileUpdates;
    };
    const std::vector<Case> cases = {
        {"upload refused", kUpload, R"({"code":30001,"msg":"picture refused"})", 30001, 0},
        {"profile refused", kProfile, R"({"code":30002,"msg":"profile refused"})", 30002, 1},
        {"upload without avatar", kUpload, R"({"code":0,"msg":"ok","data":{"url":"x"}})", -1, 0},
        {"avatar not a text", kUpload, R"({"code":0,"msg":"ok","data":{"avatar":12}})", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a script that an earlier case left unused, which could otherwise answer this
        // case's request.
        world().cloud().http().clearScripts();
        world().cloud().http().script(c.route, scriptedAnswer(c.answer));
        // Requests add up over the loop: after the second case the total is 1, and the third must
        // still count 0 of its own.
        const qsizetype profileBefore = cloudRequests(kProfile);
        const kv::test::FacadeReply reply = change();
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.code(), c.code);
        // The expected message is looked up by code; the `msg` in the cloud's answer is not what
        // the user gets. A code without a text must give an empty message.
        const QString text = KVEnumFile::kv_errMsgFromErrCode(c.code);
        EXPECT_EQ(reply.message(), text.isNull() ? QStringLiteral("") : text);
        EXPECT_EQ(cloudRequests(kProfile) - profileBefore, c.profileUpdates);
        // Holds for the refused profile too: its upload went through, yet the account must not
        // show the new picture.
        EXPECT_TRUE(world().cloud().account().account().userImage.isEmpty());
    }
}

} // namespace
