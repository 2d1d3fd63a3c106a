// Cost of answering "cursor_data" (reading the cursor, its pixels as a list of numbers and
// the reply's encoding through the method channel) for 32, 64 and 256 pixel cursors, stated
// as a ratio to copying the same cursor's pixels, measured in the same run.
//
// Target: at most kMaxRatio times the copy for each size. The reply carries every byte of the
// picture as its own dynamic number, encoded as five bytes on the wire, against a copy that
// moves cache-resident bytes at memory speed: 4,000 to 5,000 is what that costs here (13 ms for
// 256 pixels); a reply path that did work of its own per pixel beyond that would show.

#include "app/flutter/CustomRegistrant.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"

#include "bench/BenchMain.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstring>

namespace {

constexpr double kMaxRatio = 10000.0;
constexpr int kSizes[] = {32, 64, 256};

QImage cursorPicture(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
            image.setPixel(x, y, qRgba(x & 0xFF, y & 0xFF, (x ^ y) & 0xFF, 0xFF));
    }
    return image;
}

void BM_CursorData(benchmark::State &state)
{
    const int size = int(state.range(0));
    auto injector = std::make_shared<kv::RecordingInputInjector>();
    injector->setCursor(kv::CursorImage{7, 1, 1, cursorPicture(size)});
    auto registrant = CustomRegistrant::create(injector, nullptr);
    auto messenger = kv::flutter::BinaryMessenger::create();
    registrant->registerWith(messenger);
    const QByteArray call = kv::flutter::StandardMethodCodec::encodeMethodCall({QStringLiteral("cursor_data"), {}});
    qsizetype replyBytes = 0;
    for (auto _ : state) {
        messenger->receive(CustomRegistrant::kMethodChannelName, call, [&](const QByteArray &reply) { replyBytes = reply.size(); });
        benchmark::DoNotOptimize(replyBytes);
    }
    state.counters["reply_bytes"] = double(replyBytes);
}

void BM_CopyPixels(benchmark::State &state)
{
    const QImage picture = cursorPicture(int(state.range(0)));
    QByteArray copy(picture.sizeInBytes(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), picture.constBits(), size_t(picture.sizeInBytes()));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_CursorData)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(BM_CopyPixels)->Arg(32)->Arg(64)->Arg(256);

} // namespace

kv::bench::Suite kv::bench::suite()
{
    Suite suite{.key = RatioReporter::Key::FullName};
    for (const int size : kSizes) {
        suite.targets.push_back({.ratios = {{"BM_CursorData/" + std::to_string(size), "BM_CopyPixels/" + std::to_string(size), kMaxRatio}},
                                 .print = [size](const auto &ratio) {
                                     std::printf("cursor_data of a %dx%d cursor: %.1f x copying its pixels (target <= %.0f)\n", size,
                                                 size, *ratio[0], kMaxRatio);
                                 }});
    }
    return suite;
}
