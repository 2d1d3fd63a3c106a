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

// The facade's failure: its message under the reply's message key.
kv::Error facadeFailure(const QString &message)
{
    kv::Error error;
    error.domain = QStringLiteral("KVForwardErrorDomain");
    error.code = -1;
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
// says nothing (the user cancelled it), a task that could not be added says so.
TEST_F(MusicControllerFixture, ACancelledFolderPanelSaysNothing)
{
    const struct
    {
        const char *what;
        std::optional<kv::Error> error;
        QString toast;
    } rows[] = {
        {"the folder panel cancelled", facadeFailure(english(QStringLiteral("DL_Toast_Operation_Been_Cancelled"))), {}},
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

} // namespace
} // namespace kv::test::music
