#include "platform/core/PictureCodec.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<PictureCodec *> g_codec{nullptr};
} // namespace

PictureCodec *PictureCodec::current()
{
    return g_codec.load();
}

void PictureCodec::setCurrent(PictureCodec *codec)
{
    g_codec.store(codec);
}

} // namespace kv
