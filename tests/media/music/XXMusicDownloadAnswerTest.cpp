#include "tests/media/music/MusicControllerFixture.h"

#include <QLabel>

namespace kv::test::music {
namespace {

// Answers the download as the facade does, and notes when the music window has had it.
class AnsweringFacade : public FakeMediaFacade
{
public:
    bool answered = false;
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &list, DownloadBlock block, QWidget *window) override
    {
        FakeMediaFacade::downloadSelectedFiles(
            list,
            [this, block = std::move(block)](const std::optional<kv::Error> &error, const QVariant &data) {
                block(error, data);
                answered = true;
            },
            window);
    }
};

// The facade's failure: its message under the reply's message key, and its code.
kv::Error facadeFailure(const QString &message, qint64 code = -1)
{
    kv::Error error;
    error.domain = QStringLiteral("KVForwardErrorDomain");
    error.code = code;
    error.userInfo.insert(QStringLiteral("FullErrorMeg"), message);
    return error;
}

QString toastOf(kv::media::XXMusicController *controller)
{
    QWidget *toast = controller->toastView();
    const auto *label = toast ? toast->findChild<QLabel *>() : nullptr;
    return label && toast->isVisible() ? label->text() : QString();
}

// The word after a download of the playing box track: a folder panel closed without a choice
// says nothing (the user cancelled it, as the facade's code says, in whatever language), a
// task that could not be added says so.
TEST_F(MusicControllerFixture, ACancelledFolderPanelSaysNothing)
{
    const struct
    {
        const char *what;
        std::optional<kv::Error> error;
        QString toast;
    } rows[] = {
        {"the folder panel cancelled",
         facadeFailure(english(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                       kv::media::MediaFacadeServices::kUserCancelledCode),
         {}},
        {"the folder panel cancelled, its text in another language",
         facadeFailure(QStringLiteral("操作已取消"), kv::media::MediaFacadeServices::kUserCancelledCode), {}},
        {"a failure that reads like the cancel text but is none",
         facadeFailure(english(QStringLiteral("DL_Toast_Operation_Been_Cancelled"))),
         english(QStringLiteral("DL_Download_Task_Add_Failed"))},
        {"the task refused", facadeFailure(english(QStringLiteral("DL_Upload_Download_Task_Add_Error"))),
         english(QStringLiteral("DL_Download_Task_Add_Failed"))},
        {"a failure without a message", kv::Error{}, english(QStringLiteral("DL_Download_Task_Add_Failed"))},
        {"the task added", std::nullopt, english(QStringLiteral("DL_Download_Task_Add_Success"))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto facade = std::make_shared<AnsweringFacade>();
        facade->downloadError = row.error;
        auto installed = kv::media::MediaServices::installed();
        installed.facade = facade;
        kv::media::MediaServices::install(installed);
        open({boxTrack(QStringLiteral("/Music/song.mp3"))}, 0);
        playing();
        controller()->downloadMusic();
        ASSERT_TRUE(waitUntil([&] { return facade->answered; }, 2000));
        drainEvents();
        EXPECT_EQ(toastOf(controller()), row.toast);
        windowController->window()->hide();
        windowController.reset();
        drainEvents();
    }
}

// A facade whose folder panel stays up until the test answers it.
class PanelFacade : public FakeMediaFacade
{
public:
    QList<DownloadBlock> open;
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &, DownloadBlock block, QWidget *) override
    {
        open.append(std::move(block));
    }
};

// Download pressed again while its folder panel is up opens no second panel; once the panel
// is answered, a press asks again.
TEST_F(MusicControllerFixture, ASecondDownloadPressOpensNoSecondPanel)
{
    auto facade = std::make_shared<PanelFacade>();
    auto installed = kv::media::MediaServices::installed();
    installed.facade = facade;
    kv::media::MediaServices::install(installed);
    open({boxTrack(QStringLiteral("/Music/song.mp3"))}, 0);
    playing();
    controller()->downloadMusic();
    controller()->downloadMusic();
    drainEvents();
    ASSERT_EQ(facade->open.size(), 1);
    facade->open.takeFirst()(facadeFailure(QStringLiteral("x"), kv::media::MediaFacadeServices::kUserCancelledCode),
                             QVariant());
    controller()->downloadMusic();
    drainEvents();
    EXPECT_EQ(facade->open.size(), 1);
    facade->open.takeFirst()(std::nullopt, QVariant());
    drainEvents();
    EXPECT_EQ(toastOf(controller()), english(QStringLiteral("DL_Download_Task_Add_Success")));
    windowController->window()->hide();
    windowController.reset();
    drainEvents();
}

} // namespace
} // namespace kv::test::music
