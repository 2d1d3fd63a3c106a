// Feeds arbitrary bytes to the embedded-thumbnail reader as the box's file server would send
// them: the reply header, the JPEG's APP0 and APP1 segments, the full download's header; and
// to the simulated box's own reader of the pictures it stores (their size, the memory their
// thumbnail takes, a JPEG's scans). Nothing may crash, hang or read out of bounds, and no
// result may break the readers' bounds.

#include "media/photo/PhotoMemoryStream.h"
#include "media/photo/PhotoReplyReader.h"
#include "sim/box/SimThumbnailMaker.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kv::media::PhotoMemoryStream;
using kv::media::PhotoReplyReader;
using kv::media::PhotoThumbResult;
using kv::sim::SimThumbnailMaker;

namespace {

void check(bool found, const PhotoThumbResult &result)
{
    if (!found)
        return;
    if (result.thumbnail.isEmpty() || result.thumbnail.size() > PhotoReplyReader::kThumbRangeBytes)
        std::abort();
    if (!result.rawRGB && result.thumbLength != result.thumbnail.size())
        std::abort();
    if (result.rawRGB && result.thumbnail.size() < 3 * result.rawWidth * result.rawHeight)
        std::abort();
}

// The box's reader on a stored file's bytes.
void checkStored(const QByteArray &file)
{
    const auto size = SimThumbnailMaker::pictureSize(file.left(SimThumbnailMaker::kHeaderBytes));
    if (size && (size->width() <= 0 || size->height() <= 0 || size->width() > 65500 || size->height() > 65500))
        std::abort();
    const qint64 working = SimThumbnailMaker::workingBytes(file, file.size(), 256);
    if (working < 0 || (working > 0 && (!size || working < file.size())))
        std::abort();
    const qint64 scans = SimThumbnailMaker::jpegScans(file, SimThumbnailMaker::kMaxJpegScans);
    if (scans < 0 || scans > SimThumbnailMaker::kMaxJpegScans + 1)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how many bytes each read hands out, as a socket splits them.
    const qint64 step = data[0] % 9;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));

    {
        PhotoMemoryStream reply(bytes, step);
        PhotoThumbResult result;
        check(PhotoReplyReader::readThumbReply(reply, result), result);
    }
    {
        // The same bytes as a body behind a plain header, and as an APP1 segment.
        PhotoMemoryStream body(QByteArray("\xFF\xD8\xFF\xE1", 4) + bytes, step);
        PhotoThumbResult result;
        check(PhotoReplyReader::readThumbBody(body, result), result);
        PhotoMemoryStream segment(bytes, step);
        PhotoThumbResult app1;
        check(PhotoReplyReader::pasterAPP1(segment, app1), app1);
    }
    {
        PhotoMemoryStream reply(bytes, step);
        if (const auto header = PhotoReplyReader::readReplyHeader(reply)) {
            if (header->size() > PhotoReplyReader::kWorkingBufferSize)
                std::abort();
            (void)PhotoReplyReader::parseReplyHead(*header);
        }
        (void)PhotoReplyReader::parseReplyHead(bytes);
    }
    checkStored(bytes);
    checkStored(QByteArray("\xFF\xD8", 2) + bytes);
    if (const auto target = PhotoReplyReader::requestTarget(QString::fromUtf8(bytes))) {
        for (const char c : *target)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
                std::abort();
    }
    return 0;
}
