#include "media/video/DMSubtitleParser.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"

#include <QStringView>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::media {

namespace {

using Index = qsizetype;

// The six time fields of one match (hours, minutes, seconds of the start, then of the end),
// as ranges of UTF-16 units.
struct Fields
{
    std::array<Index, 6> begin;
    std::array<Index, 6> end;
};

// Reads the text code point by code point, as the patterns do: a surrogate pair is one
// character, a lone surrogate is a character of its own.
class Scanner
{
public:
    explicit Scanner(QStringView text)
        : m_text(text.utf16())
        , m_size(text.size())
    {
    }

    Index size() const { return m_size; }
    char16_t unit(Index i) const { return m_text[i]; }

    Index nextPoint(Index i) const
    {
        if (QChar::isHighSurrogate(m_text[i]) && i + 1 < m_size && QChar::isLowSurrogate(m_text[i + 1]))
            return i + 2;
        return i + 1;
    }

    // Every line terminator is a single unit of the basic plane, never part of a pair.
    static bool isTerminator(char16_t c)
    {
        return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    }

    // Steps over `count` points (characters that are not line terminators) from i, staying
    // below limit; -1 when they are not there.
    Index points(Index i, int count, Index limit) const
    {
        for (int k = 0; k < count; ++k) {
            if (i < 0 || i >= limit || isTerminator(m_text[i]))
                return -1;
            i = nextPoint(i);
        }
        return i;
    }

    // Index just past the literal character c at i, or -1.
    Index literal(Index i, char16_t c, Index limit) const
    {
        return i >= 0 && i < limit && m_text[i] == c ? i + 1 : -1;
    }

    Index literal(Index i, QStringView word, Index limit) const
    {
        if (i < 0 || limit - i < word.size() || QStringView(m_text + i, word.size()) != word)
            return -1;
        return i + word.size();
    }

    // Index of the first line terminator at or after i (the size when there is none). Eight
    // units at a time where the processor allows: this scan and the comma scan below are
    // most of the parser's time.
    Index lineEnd(Index i) const
    {
        for (;;) {
#if defined(__SSE2__)
            const __m128i low = _mm_set1_epi16(0x0D);
            const __m128i zero = _mm_setzero_si128();
            const __m128i nel = _mm_set1_epi16(0x85);
            const __m128i ls = _mm_set1_epi16(0x2028);
            const __m128i ps = _mm_set1_epi16(0x2029);
            for (; i + 8 <= m_size; i += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_text + i));
                // At or below CR (a few of those are not terminators, the scalar step sorts them out).
                __m128i hit = _mm_cmpeq_epi16(_mm_subs_epu16(v, low), zero);
                hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, nel));
                hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, ls));
                hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, ps));
                if (_mm_movemask_epi8(hit))
                    break;
            }
#endif
            const Index stop = std::min(i + 8, m_size);
            for (; i < stop; ++i) {
                if (isTerminator(m_text[i]))
                    return i;
            }
            if (i >= m_size)
                return m_size;
        }
    }

    // Index of the last comma at or before i and after `above`, or -1.
    Index lastComma(Index i, Index above) const
    {
#if defined(__SSE2__)
        const __m128i comma = _mm_set1_epi16(u',');
        for (; i - 8 >= above; i -= 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_text + i - 7));
            const unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, comma)));
            if (mask)
                return i - 7 + (31 - __builtin_clz(mask)) / 2;
        }
#endif
        for (; i > above; --i) {
            if (m_text[i] == u',')
                return i;
        }
        return -1;
    }

    // Index just past a "\r?\n" at i, or -1.
    Index lineBreak(Index i) const
    {
        if (i < m_size && m_text[i] == u'\r')
            ++i;
        return i < m_size && m_text[i] == u'\n' ? i + 1 : -1;
    }

private:
    const char16_t *m_text;
    Index m_size;
};

// One "(..)" field: `count` points captured as field `slot`.
Index field(const Scanner &sc, Index i, int count, Fields &fields, int slot, Index limit)
{
    fields.begin[slot] = i;
    i = sc.points(i, count, limit);
    fields.end[slot] = i;
    return i;
}

// "(..):(..):(..),..." of SRT, or "(.):(..):(..)\..." of ASS: hours, minutes, seconds and the
// fraction after `separator`, which is matched and not used.
Index timeStamp(const Scanner &sc, Index i, int hourWidth, char16_t separator, int fractionWidth, Fields &fields,
                int firstSlot, Index limit)
{
    i = field(sc, i, hourWidth, fields, firstSlot, limit);
    i = sc.literal(i, u':', limit);
    i = field(sc, i, 2, fields, firstSlot + 1, limit);
    i = sc.literal(i, u':', limit);
    i = field(sc, i, 2, fields, firstSlot + 2, limit);
    i = sc.literal(i, separator, limit);
    return sc.points(i, fractionWidth, limit);
}

// The SRT time line at p up to and with its line break:
// "(..):(..):(..),... --> (..):(..):(..),...(?: !!!)?\r?\n". Index past it, or -1.
Index srtTimeLine(const Scanner &sc, Index p, Fields &fields)
{
    const Index n = sc.size();
    Index i = timeStamp(sc, p, 2, u',', 3, fields, 0, n);
    i = sc.literal(i, u" --> ", n);
    i = timeStamp(sc, i, 2, u',', 3, fields, 3, n);
    if (i < 0)
        return -1;
    // The optional " !!!" is tried first; without it the break must follow the fraction.
    const Index marked = sc.literal(i, u" !!!", n);
    if (marked >= 0) {
        const Index end = sc.lineBreak(marked);
        if (end >= 0)
            return end;
    }
    return sc.lineBreak(i);
}

// "((.+\r?\n)*)": every following non-empty line that ends in LF or CRLF.
Index srtText(const Scanner &sc, Index i)
{
    for (;;) {
        const Index lineEnd = sc.lineEnd(i);
        if (lineEnd == i)
            return i;
        const Index next = sc.lineBreak(lineEnd);
        if (next < 0)
            return i;
        i = next;
    }
}

// The number a field's text begins with, as the platform reads it ("01" is 1, "x1" is 0),
// as a 32-bit float. Plain digits, nearly every field, are read here; the rest (signs,
// white space, points) goes through the platform's reading.
double fieldNumber(QStringView text)
{
    int value = 0;
    bool digitsOnly = !text.isEmpty();
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            digitsOnly = false;
            break;
        }
        value = value * 10 + (c.unicode() - u'0');
    }
    if (digitsOnly)
        return static_cast<float>(value);
    return static_cast<float>(std::clamp(objc::doubleValue(QVariant(text.toString())),
                                         -double(std::numeric_limits<float>::max()),
                                         double(std::numeric_limits<float>::max())));
}

float toSeconds(double hours, double minutes, double seconds)
{
    const double sum = hours * 3600 + minutes * 60 + seconds;
    return static_cast<float>(
        std::clamp(sum, -double(std::numeric_limits<float>::max()), double(std::numeric_limits<float>::max())));
}

// The cue text of one match, made in one pass: every group from an opening brace to the next
// closing brace removed, braces included (the filter "(\{[^\}]*\})" replaced by nothing),
// and then, for ASS, every "\N" of what is left turned into a line feed, left to right.
// Once an opening brace has no closing one after it, no later one has either.
class CueText
{
public:
    CueText(QStringView text, bool ass)
        : m_ass(ass)
        , m_out(text.size(), Qt::Uninitialized)
        , m_to(reinterpret_cast<char16_t *>(m_out.data()))
    {
        qsizetype from = 0;
        qsizetype open = text.indexOf(u'{');
        while (open >= 0) {
            const qsizetype close = text.indexOf(u'}', open + 1);
            if (close < 0)
                break;
            feed(text.mid(from, open - from));
            from = close + 1;
            open = text.indexOf(u'{', from);
        }
        feed(text.mid(from));
        if (m_backslash)
            *m_to++ = u'\\';
        m_out.truncate(m_to - reinterpret_cast<const char16_t *>(m_out.constData()));
    }

    QString take() { return std::move(m_out); }

private:
    // The output never outgrows the input: filtering removes, and "\N" becomes one character.
    void feed(QStringView part)
    {
        const char16_t *from = part.utf16();
        const char16_t *const end = from + part.size();
        if (!m_ass) {
            std::copy(from, end, m_to);
            m_to += part.size();
            return;
        }
        while (from != end) {
            if (m_backslash) {
                m_backslash = false;
                if (*from == u'N') {
                    *m_to++ = u'\n';
                    ++from;
                    continue;
                }
                *m_to++ = u'\\';
            }
            const qsizetype run = QStringView(from, end).indexOf(u'\\');
            const char16_t *const stop = run < 0 ? end : from + run;
            m_to = std::copy(from, stop, m_to);
            from = stop;
            if (from != end) {
                m_backslash = true;
                ++from;
            }
        }
    }

    bool m_ass;
    bool m_backslash = false;
    QString m_out;
    char16_t *m_to;
};

class Collector
{
public:
    Collector(QStringView text, bool ass)
        : m_text(text)
        , m_ass(ass)
    {
        // A cue takes some fifty characters or more; growing the table step by step costs
        // more than guessing its size once (the cap keeps a big file of junk from reserving much).
        m_result.subtitlesDict.reserve(std::min<qsizetype>(text.size() / 64, 65536));
    }

    void add(const Fields &fields, Index textBegin, Index textEnd)
    {
        double values[6];
        for (int k = 0; k < 6; ++k)
            values[k] = fieldNumber(m_text.mid(fields.begin[k], fields.end[k] - fields.begin[k]));
        const float start = toSeconds(values[0], values[1], values[2]);
        const float end = toSeconds(values[3], values[4], values[5]);
        if (textEnd <= textBegin)
            return; // an empty text is skipped before filtering; one that filters to nothing still counts
        QString text = CueText(m_text.mid(textBegin, textEnd - textBegin), m_ass).take();
        const auto cue = m_result.subtitlesDict.find(start);
        if (cue == m_result.subtitlesDict.end()) {
            m_result.subtitlesDict.insert(start, DMSubtitleInfo{start, end, std::move(text)});
            m_result.beginTimeArray.append(start);
            m_result.endTimeArray.append(end);
            return;
        }
        cue->subtitle.append(text);
    }

    DMSubtitleResult take() { return std::move(m_result); }

private:
    QStringView m_text;
    bool m_ass;
    DMSubtitleResult m_result;
};

// The shortest SRT time line with its break: "00:00:00,000 --> 00:00:00,000\n".
constexpr Index kShortestSrtTimeLine = 30;

void parseSrt(const Scanner &sc, Collector &out)
{
    const Index n = sc.size();
    Index p = 0;
    while (n - p >= kShortestSrtTimeLine) {
        // Nearly every position fails at the first colon; look for it before decoding anything.
        if (sc.unit(p + 2) != u':' && !QChar::isSurrogate(sc.unit(p)) && !QChar::isSurrogate(sc.unit(p + 1))) {
            ++p;
            continue;
        }
        Fields fields;
        const Index textBegin = srtTimeLine(sc, p, fields);
        if (textBegin < 0) {
            p = sc.nextPoint(p);
            continue;
        }
        const Index textEnd = srtText(sc, textBegin);
        out.add(fields, textBegin, textEnd);
        p = textEnd;
    }
}

// The nearest commas to the right of the comma being tried, nearest last. Between the tried
// comma and the first field lie at most 16 commas (the points of the two time stamps and
// their two commas), and six more end the fields, so 32 are always enough.
class RecentCommas
{
public:
    void push(Index at)
    {
        m_at[m_next % m_at.size()] = at;
        ++m_next;
    }

    // The sixth comma at or after `from`, or -1.
    Index sixthFrom(Index from) const
    {
        const std::size_t held = std::min(m_next, m_at.size());
        int found = 0;
        for (std::size_t k = 1; k <= held; ++k) {
            const Index at = m_at[(m_next - k) % m_at.size()];
            if (at >= from && ++found == 6)
                return at;
        }
        return -1;
    }

private:
    std::array<Index, 32> m_at{};
    std::size_t m_next = 0;
};

// One line [begin, lineEnd) ending in LF or CRLF (lineStop is past the break) against
// ".+,(.):(..):(..)\...,(.):(..):(..)\...,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(.+\r?\n)".
// The leading ".+" is greedy, so the match is the one after the rightmost comma from which
// the rest matches; the commas are tried from the right, each once.
void parseAssLine(const Scanner &sc, Index begin, Index lineEnd, Index lineStop, Collector &out)
{
    RecentCommas commas;
    for (Index c = sc.lastComma(lineEnd - 1, begin); c > begin; c = sc.lastComma(c - 1, begin)) {
        // Most commas fail at the colon after the hour; look for it before decoding anything.
        if (c + 2 < lineEnd && sc.unit(c + 2) != u':' && !QChar::isSurrogate(sc.unit(c + 1))) {
            commas.push(c);
            continue;
        }
        Fields fields;
        Index i = timeStamp(sc, c + 1, 1, u'.', 2, fields, 0, lineEnd);
        i = sc.literal(i, u',', lineEnd);
        i = timeStamp(sc, i, 1, u'.', 2, fields, 3, lineEnd);
        i = sc.literal(i, u',', lineEnd);
        if (i >= 0) {
            const Index lastField = commas.sixthFrom(i);
            if (lastField >= 0 && lastField + 1 < lineEnd) {
                out.add(fields, lastField + 1, lineStop);
                return;
            }
        }
        commas.push(c);
    }
}

void parseAss(const Scanner &sc, Collector &out)
{
    const Index n = sc.size();
    Index begin = 0;
    while (begin < n) {
        const Index lineEnd = sc.lineEnd(begin);
        const Index lineStop = sc.lineBreak(lineEnd);
        if (lineStop >= 0 && lineEnd > begin)
            parseAssLine(sc, begin, lineEnd, lineStop, out);
        begin = lineEnd + 1;
    }
}

} // namespace

DMSubtitleResult DMSubtitleParser::parseWithString(const QString &string, quint64 subtitleType)
{
    if (string.isNull() || subtitleType > 1)
        return {};
    if (string.size() > kMaxTextLength) {
        SystemLog::write(QStringLiteral("Subtitle text of %1 characters is longer than %2; not parsed")
                             .arg(string.size())
                             .arg(kMaxTextLength));
        return {};
    }
    const Scanner scanner(string);
    Collector collector(string, subtitleType == 1);
    if (subtitleType == 0)
        parseSrt(scanner, collector);
    else
        parseAss(scanner, collector);
    return collector.take();
}

QString DMSubtitleParser::srtPattern()
{
    return QStringLiteral("(..):(..):(..),... --> (..):(..):(..),...(?: !!!)?\\r?\\n((.+\\r?\\n)*)");
}

QString DMSubtitleParser::assPattern()
{
    return QStringLiteral(
        ".+,(.):(..):(..)\\...,(.):(..):(..)\\...,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(.+\\r?\\n)");
}

QString DMSubtitleParser::filterPattern()
{
    return QStringLiteral("(\\{[^\\}]*\\})");
}

} // namespace kv::media
