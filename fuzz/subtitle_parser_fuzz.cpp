// Feeds arbitrary bytes to the subtitle parser as both formats, read as UTF-8 and as UTF-16
// (a file's text can be either after decoding): nothing may crash, hang or read out of
// bounds, and every result keeps its three collections in step.

#include "media/video/DMSubtitleParser.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void parseBoth(const QString &text)
{
    for (quint64 type : {0, 1}) {
        const kv::media::DMSubtitleResult result = kv::media::DMSubtitleParser::parseWithString(text, type);
        if (result.beginTimeArray.size() != result.endTimeArray.size()
            || result.beginTimeArray.size() != result.subtitlesDict.size())
            std::abort();
        for (const float start : result.beginTimeArray) {
            if (!result.subtitlesDict.contains(start))
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    parseBoth(QString::fromUtf8(bytes));
    // Odd lengths leave a byte over; lone surrogates come through as they are.
    QString units(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(units.data(), data, size / 2 * sizeof(char16_t));
    parseBoth(units);
    return 0;
}
