#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace kv::media {

// One subtitle file found beside a video, as the facade offers it to the subtitle panel.
struct XXSubtitleModel
{
    QString name = QStringLiteral(""); // path relative to the video's folder
    QString subtitleStr;               // the whole text; null when the file could not be read
    quint64 type = 0;                  // 0 SRT, 1 ASS
};

using XXSubtitleModelPtr = std::shared_ptr<XXSubtitleModel>;

} // namespace kv::media
