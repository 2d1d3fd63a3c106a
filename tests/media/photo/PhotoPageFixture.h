/*
 * Runs one photo page against a simulated box, so that a test can script the answers and check
 * what the page does. SetUp puts the scripted address source into the installed media services,
 * then builds the page with the fixture's own downloader and a fixed size and scale. A test loads
 * a record through prepare, pumps events with until or settle, and compares two lists: told, which
 * holds the completion results, and shown, which holds the picture widths seen while waiting. The
 * address requests are read back from the log of the fake.
 */
#pragma once

#include "tests/media/photo/PhotoTestSupport.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"

#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoDocumentView.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoScrollView.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/box/SimBoxState.h"

#include <QFile>
#include <QSet>

#include <gtest/gtest.h>

namespace kv::test {

// Addresses that fail for the address types the test names.
class ScriptedAddresses : public FakeMediaBoxFiles
{
public:
    // Looked up on every address request, so a test may change it between loads. While it is empty
    // the inherited answer code stands.
    QSet<qint64> failingTypes;

    void acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type, KVResponseBlock completion) override
    {
        // The inherited answer code is changed for this one call and put back below, so that a
        // failure scripted for one type does not spill into requests of another. The base call has
        // to read the code before it returns.
        const qint64 saved = code;
        if (failingTypes.contains(type))
            code = -10001;
        FakeMediaBoxFiles::acquireFileHttpPathsWithOriginPaths(paths, type, std::move(completion));
        code = saved;
    }
    void getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username, qint64 type,
                                                bool isSupportEfsPublicConsumption, KVResponseBlock responseBlock) override
    {
        const qint64 saved = code;
        if (failingTypes.contains(type))
            code = -10001;
        FakeMediaBoxFiles::getEncryptSpaceHttpPathWithOriginPaths(paths, username, type,
                                                                   isSupportEfsPublicConsumption, std::move(responseBlock));
        code = saved;
    }
};

// A page of 1000 x 800 points over the simulated box, the recording fakes and its own
// picture cache and downloader; it notes every distinct picture width it showed.
class PhotoPageFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(box.started);
        addresses->baseUrl = box.box->http().baseUrl();
        // What the box says of a file is what its own state holds, as its attribute call says.
        addresses->attributesOf = [state = box.box->state()](const QString &path) -> KVFileAttributePtr {
            const auto entry = state->files().entry(path);
            if (!entry)
                return nullptr;
            auto attribute = std::make_shared<KVFileAttribute>();
            attribute->size = entry->size;
            attribute->ctime = entry->mtime;
            attribute->isFolder = entry->isDir;
            return attribute;
        };
        // Starts from the set already installed and swaps just the box files, so the other fakes
        // stay in place. This comes before the page is made, so the page cannot pick up the
        // earlier box files.
        kv::media::MediaServices set = kv::media::MediaServices::installed();
        set.boxFiles = addresses;
        kv::media::MediaServices::install(set);
        page = std::make_unique<kv::media::XXOnePageViewController>();
        page->setDownloader(&downloader);
        // Fixed scale and screen size keep the results independent of the display of the machine
        // that runs the tests.
        page->backingScaleFactor = [] { return 1.0; };
        page->mainScreenSize = [] { return QSizeF(1920, 1080); };
        page->view()->move(3000, 3000);
        page->view()->resize(1000, 800);
        page->view()->show();
        drainEvents();
    }
    void TearDown() override
    {
        // The page goes first because it holds a pointer to the downloader. What is left is then
        // cancelled, and the events are drained while the fixture's members still exist for late
        // callbacks.
        page.reset();
        downloader.cancelAll();
        drainEvents();
    }

    kv::media::XXFileModelPtr boxRecord(const QString &boxPath) const
    {
        auto model = box.model(boxPath);
        model->path.clear(); // the page asks for it
        return model;
    }
    kv::media::XXFileModelPtr localRecord(const QString &path) const
    {
        auto model = std::make_shared<kv::media::XXFileModel>();
        model->path = path;
        model->name = QFileInfo(path).fileName();
        model->fileType = kv::media::kFileTypePhoto;
        model->locationType = 1;
        return model;
    }

    void prepare(const kv::media::XXFileModelPtr &model)
    {
        // Both lists are emptied before the load starts, because a refusal can be told from inside
        // prepareLoadModel. In told, true means failure.
        told.clear();
        shown.clear();
        page->prepareLoadModel(model, [this](bool failed) { told.append(failed); });
    }
    void note()
    {
        // An empty layer counts as width 0, which is why shown usually starts with 0. Only repeats
        // in a row are dropped: 0, 256, 256, 1024 becomes 0, 256, 1024. Two pictures of equal
        // width look like one.
        const int width = page->imageContentLayer().contents.width();
        if (shown.isEmpty() || shown.last() != width)
            shown.append(width);
    }
    // Waits until the condition holds, noting what the page shows meanwhile.
    bool until(const std::function<bool()> &condition, int timeoutMs = 8000)
    {
        const bool met = waitUntil(
            [&] {
                note();
                return condition();
            },
            timeoutMs);
        // One more look after the wait, so the list ends with what the page shows when the wait is
        // over.
        note();
        return met;
    }
    // Lets whatever is still on its way arrive.
    void settle(int ms = 400)
    {
        // The condition never holds, so the full time is spent; tests use this to show that
        // nothing more arrives.
        until([] { return false; }, ms);
    }
    QStringList addressTypes() const
    {
        // Plain requests come first, then encrypted ones, so the order is true within one kind of
        // request but not across both. The type is argument 0 of a plain request and argument 1 of
        // an encrypted one, after the user name.
        QStringList types;
        for (const auto &call : addresses->log.calls(QStringLiteral("acquireFileHttpPathsWithOriginPaths")))
            types.append(call.arguments.value(0));
        for (const auto &call : addresses->log.calls(QStringLiteral("getEncryptSpaceHttpPathWithOriginPaths")))
            types.append(call.arguments.value(1));
        return types;
    }
    // A tier as an earlier viewing of the file, as the box holds it now, left it.
    void cacheTier(quint64 tier, const QString &boxPath, const QByteArray &bytes)
    {
        // Size and time come from the same attribute call the page's services use, so the box must
        // hold the file before this is called. Otherwise the entry gets a default source.
        kv::media::PictureCacheEntry::Source source;
        if (const KVFileAttributePtr attribute = addresses->attributesOf ? addresses->attributesOf(boxPath) : nullptr)
            source = {attribute->size, attribute->ctime};
        fileManager.cachePhotoWithPhotoStorgeName(KVSDKTools::md5ForString(boxPath), tier, bytes, source);
    }
    QString scratchFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = services.shell->appDataArea() + QStringLiteral("/") + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Declaration order matters: the downloader is built from the file manager and the shell in
    // services, so both stand above it. The page is last and so is destroyed first.
    FakeMediaServicesScope services;
    std::shared_ptr<ScriptedAddresses> addresses = std::make_shared<ScriptedAddresses>();
    PhotoBox box;
    kv::media::XXPhotoFileManager fileManager;
    kv::media::XXPhotoDownloader downloader{fileManager, services.shell->webImageDownloader()};
    std::unique_ptr<kv::media::XXOnePageViewController> page;
    QList<bool> told;
    QList<int> shown;
};

} // namespace kv::test
