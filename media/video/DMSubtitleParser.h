#pragma once

#include "media/video/DMSubtitleInfo.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

namespace kv::media {

// What a parse yields: the cue of each distinct start ("subtitlesDict"), the starts in the
// order each first occurs in the text ("beginTimeArray") and the end of each, index for index
// ("endTimeArray"). The arrays follow the text, not time.
struct DMSubtitleResult
{
    QHash<float, DMSubtitleInfo> subtitlesDict; // starts equal by value share one cue
    QList<float> beginTimeArray;
    QList<float> endTimeArray;

    bool isEmpty() const { return beginTimeArray.isEmpty(); }
};

using DMSubtitleResultPtr = std::shared_ptr<const DMSubtitleResult>;

// Turns the whole text of an SRT (type 0) or ASS (type 1) subtitle file into cues.
//
// The formats are defined by the three patterns below, read with the meaning they have as
// ICU expressions: a point takes any character but a line terminator (LF, CR, VT, FF, NEL,
// LS, PS), so a lone CR ends a cue's text and a CRLF line keeps its CR. A subtitle file comes
// from outside, so the patterns are not run by a backtracking engine: the ASS pattern's
// leading ".+," retries every comma of a long line, which made one line of commas freeze
// the window. The parser scans the text once and gives the same matches, with one
// difference: an ASS field stops at a line break instead of running into the next line.
class DMSubtitleParser
{
public:
    // Texts longer than this parse to nothing (a subtitle file is a few megabytes at most).
    static constexpr qsizetype kMaxTextLength = qsizetype(32) * 1024 * 1024;

    // A null text, an unknown type or an oversized text gives the empty result. Runs on the
    // caller's thread and touches no shared state.
    static DMSubtitleResult parseWithString(const QString &string, quint64 subtitleType);

    static QString srtPattern();
    static QString assPattern();
    static QString filterPattern();
};

} // namespace kv::media
