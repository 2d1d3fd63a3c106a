// The subtitle parser: its edge cases as one table, a differential run against the literal
// patterns through a regular-expression engine, and its bounds on hostile input.

#include "media/video/DMSubtitleParser.h"
#include "tests/support/LogCapture.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

using kv::media::DMSubtitleParser;
using kv::media::DMSubtitleResult;

namespace {

// Checks DMSubtitleParser by flattening each result into a list of cues, in the order of its start
// times, and comparing that with an expected list. The expected cues come from a hand-written
// table, or from referenceParse, which runs the parser's own patterns through a regular-expression
// engine over seeded random texts. Before flattening, expectConsistent checks that the two time
// arrays and the dictionary agree. Type 0 selects SRT and type 1 ASS throughout. The last tests
// feed very large texts and probe the length limit from both sides.
struct Cue
{
    float start;
    float end;
    QString text;
};

// A readable form of a text with its control characters spelled out, for failure messages.
std::string escaped(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c.unicode() < 0x20 || c.unicode() == 0x85 || c.unicode() == 0x2028 || c.unicode() == 0x2029)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out.toStdString();
}

// Tolerates a broken result: a missing end becomes -1 and a missing dictionary entry a marker
// text, so the comparison fails with a readable message instead of reading out of range.
std::vector<Cue> cuesOf(const DMSubtitleResult &result)
{
    std::vector<Cue> cues;
    for (qsizetype i = 0; i < result.beginTimeArray.size(); ++i) {
        const float start = result.beginTimeArray[i];
        cues.push_back({start, result.endTimeArray.value(i, -1),
                        result.subtitlesDict.contains(start) ? result.subtitlesDict.value(start).subtitle
                                                             : QStringLiteral("<no cue>")});
    }
    return cues;
}

std::string describe(const std::vector<Cue> &cues)
{
    std::string out;
    for (const Cue &cue : cues)
        out += std::to_string(cue.start) + " -> " + std::to_string(cue.end) + " \"" + escaped(cue.text) + "\"; ";
    return out.empty() ? "(no cues)" : out;
}

// The result's own invariants: three collections of one count, no start twice, each cue
// stored under its own start with the end of its place in the arrays.
void expectConsistent(const DMSubtitleResult &result)
{
    // Fatal, because the loop below indexes the end array by the start array's count. A fatal
    // failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(result.beginTimeArray.size(), result.endTimeArray.size());
    ASSERT_EQ(result.beginTimeArray.size(), result.subtitlesDict.size());
    for (qsizetype i = 0; i < result.beginTimeArray.size(); ++i) {
        ASSERT_TRUE(result.subtitlesDict.contains(result.beginTimeArray[i]));
        const auto cue = result.subtitlesDict.value(result.beginTimeArray[i]);
        EXPECT_EQ(cue.startDuration, result.beginTimeArray[i]);
        EXPECT_EQ(cue.endDuration, result.endTimeArray[i]);
    }
}

struct Row
{
    const char *name;
    const char16_t *text; // nullptr: a null text
    quint64 type;
    std::vector<Cue> cues;
};

// Keeps the null text apart from the empty one, which has its own row. Reading stops at the first
// NUL, so a row cannot hold one inside its text.
QString textOf(const Row &row)
{
    return row.text ? QString::fromUtf16(row.text) : QString();
}

// Traced: 1.50 and 3.00 seconds lose their fractions and give 1 and 3, the brace group goes, and
// \N becomes a line break, which leaves Hello and World on two lines.
const char16_t kAssLine[] = u"Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\i1}Hello\\NWorld\n";

const std::vector<Row> &rows()
{
    // Times are hours * 3600 + minutes * 60 + seconds, each field read from its leading number. So
    // -1:99:99 gives -3600 + 5940 + 99 = 2439, and a field x1 counts as 0. Dropped fractions also
    // make starts equal: 1,000 and 1,500 are both 1, so the second text joins the first cue and
    // its end of 9 is discarded. A local static is built on the first call, so the suite's
    // registration can use it during static initialisation.
    static const std::vector<Row> table = {
        {"fractions are dropped, not rounded", u"1\n00:01:02,900 --> 00:01:05,100\nHi\n\n", 0, {{62, 65, QStringLiteral("Hi\n")}}},
        {"marked time line", u"1\n00:00:01,000 --> 00:00:02,000 !!!\nA\n\n", 0, {{1, 2, QStringLiteral("A\n")}}},
        {"mark without its break is no time line", u"00:00:01,000 --> 00:00:02,000 !!\nA\n\n", 0, {}},
        {"two text lines", u"1\n00:00:01,000 --> 00:00:02,000\nA\nB\n\n2\n", 0, {{1, 2, QStringLiteral("A\nB\n")}}},
        {"CRLF keeps each CR", u"1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\nB\r\n\r\n", 0,
         {{1, 2, QStringLiteral("A\r\nB\r\n")}}},
        {"last line without a break is dropped", u"00:00:01,000 --> 00:00:02,000\nA\nB", 0, {{1, 2, QStringLiteral("A\n")}}},
        {"one-line cue without a break is dropped", u"00:00:01,000 --> 00:00:02,000\nA", 0, {}},
        {"equal starts join with the first end",
         u"1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:01,500 --> 00:00:09,000\nB\n\n", 0,
         {{1, 2, QStringLiteral("A\nB\n")}}},
        {"starts stay in text order", u"00:00:05,000 --> 00:00:06,000\nA\n\n00:00:01,000 --> 00:00:02,000\nB\n\n", 0,
         {{5, 6, QStringLiteral("A\n")}, {1, 2, QStringLiteral("B\n")}}},
        {"brace groups leave SRT text too", u"00:00:01,000 --> 00:00:02,000\n<i>{a}A{b\nc}B\n\n", 0,
         {{1, 2, QStringLiteral("<i>AB\n")}}},
        {"an opening brace without a close stays", u"00:00:01,000 --> 00:00:02,000\n{x}A{B\n\n", 0,
         {{1, 2, QStringLiteral("A{B\n")}}},
        {"SRT keeps \\N", u"00:00:01,000 --> 00:00:02,000\nA\\NB\n\n", 0, {{1, 2, QStringLiteral("A\\NB\n")}}},
        {"a time line without text", u"00:00:01,000 --> 00:00:02,000\n\n00:00:03,000 --> 00:00:04,000\nC\n\n", 0,
         {{3, 4, QStringLiteral("C\n")}}},
        {"a brace-only SRT text is a cue", u"00:00:01,000 --> 00:00:02,000\n{x}\n\n", 0, {{1, 2, QStringLiteral("\n")}}},
        {"a lone CR ends the text", u"00:00:01,000 --> 00:00:02,000\nA\rB\n\n", 0, {}},
        {"a VT ends the text", u"00:00:01,000 --> 00:00:02,000\nA\nB\u000bC\n\n", 0, {{1, 2, QStringLiteral("A\n")}}},
        {"a line separator ends the text", u"00:00:01,000 --> 00:00:02,000\nA\nB\u2028C\n\n", 0,
         {{1, 2, QStringLiteral("A\n")}}},
        {"a time line may start mid-line", u"xx00:00:01,000 --> 00:00:02,000\nA\n\n", 0, {{1, 2, QStringLiteral("A\n")}}},
        {"fields are read from their leading number", u"-1:99:99,000 --> x1:0\u00a0:02,000\nA\n\n", 0,
         {{2439, 2, QStringLiteral("A\n")}}},
        {"a surrogate pair is one character", u"\U0001F600:00:01,000 --> 00:00:02,000\nA\n\n", 0, {}},
        {"two characters around a surrogate pair", u"1\U0001F600:00:01,000 --> 00:00:02,000\nA\n\n", 0,
         {{3601, 2, QStringLiteral("A\n")}}},
        {"time lines without the comma form", u"00:00:01.000 --> 00:00:02.000\nA\n\n", 0, {}},
        {"CR-only line ends", u"1\r00:00:01,000 --> 00:00:02,000\rA\r\r", 0, {}},
        {"null text", nullptr, 0, {}},
        {"empty text", u"", 0, {}},
        {"type 5", u"00:00:01,000 --> 00:00:02,000\nA\n\n", 5, {}},

        {"ASS override and \\N", kAssLine, 1, {{1, 3, QStringLiteral("Hello\nWorld\n")}}},
        {"ASS ten hours", u"Dialogue: 0,10:00:01.50,10:00:03.00,Default,,0,0,0,,Hi\n", 1, {}},
        {"ASS last line without a break",
         u"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,A\nDialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,B", 1,
         {{1, 2, QStringLiteral("A\n")}}},
        {"ASS brace-only text is a cue", u"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\pos(1,2)}\r\n", 1,
         {{1, 2, QStringLiteral("\r\n")}}},
        {"ASS commas in the text stay", u"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a, b, c\n", 1,
         {{1, 2, QStringLiteral("a, b, c\n")}}},
        {"ASS takes the rightmost comma that matches",
         u"X,0:00:01.00,0:00:02.00,a,b,c,d,e,f,0:00:05.00,0:00:06.00,g,h,i,j,k,l,text\n", 1,
         {{5, 6, QStringLiteral("text\n")}}},
        {"ASS comments match as well", u"Comment: 0,0:00:04.00,0:00:05.00,Default,,0,0,0,,C\n", 1,
         {{4, 5, QStringLiteral("C\n")}}},
        {"ASS needs text after the sixth field", u"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,\n", 1, {}},
        {"ASS needs something before the first comma", u",0:00:01.00,0:00:02.00,a,b,c,d,e,f,T\n", 1, {}},
        {"ASS equal starts join", u"D,0:00:01.00,0:00:02.00,,,,,,,A\nD,0:00:01.00,0:00:07.00,,,,,,,B\n", 1,
         {{1, 2, QStringLiteral("A\nB\n")}}},
        {"ASS line ended by a lone CR", u"D,0:00:01.00,0:00:02.00,,,,,,,A\rD,0:00:03.00,0:00:04.00,,,,,,,B\n", 1,
         {{3, 4, QStringLiteral("B\n")}}},
        {"ASS field stops at a line break", u"D,0:00:01.00,0:00:02.00,,,\n,,,,A\n", 1, {}},
        {"ASS text order", u"D,0:00:09.00,0:00:10.00,,,,,,,A\nD,0:00:01.00,0:00:02.00,,,,,,,B\n", 1,
         {{9, 10, QStringLiteral("A\n")}, {1, 2, QStringLiteral("B\n")}}},
        {"ASS CR-only", u"D,0:00:01.00,0:00:02.00,,,,,,,A\rD,0:00:03.00,0:00:04.00,,,,,,,B\r", 1, {}},
        {"ASS null text", nullptr, 1, {}},
    };
    return table;
}

class SubtitleParserTable : public ::testing::TestWithParam<Row>
{
};

TEST_P(SubtitleParserTable, GivesTheCuesOfTheText)
{
    const Row &row = GetParam();
    const DMSubtitleResult result = DMSubtitleParser::parseWithString(textOf(row), row.type);
    expectConsistent(result);
    const std::vector<Cue> cues = cuesOf(result);
    // Fatal, so that the loop below cannot run past the shorter list.
    ASSERT_EQ(cues.size(), row.cues.size()) << describe(cues);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Exact comparison is sound here: the times are small whole seconds, which a float holds
        // without rounding.
        EXPECT_EQ(cues[i].start, row.cues[i].start) << i;
        EXPECT_EQ(cues[i].end, row.cues[i].end) << i;
        EXPECT_EQ(escaped(cues[i].text), escaped(row.cues[i].text)) << i;
    }
}

// Test names may hold only letters, digits and underscores. The index in front keeps names unique
// even if two rows read alike after replacement; row 0 becomes
// 0_fractions_are_dropped__not_rounded.
INSTANTIATE_TEST_SUITE_P(Cases, SubtitleParserTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             std::string name = std::to_string(info.index) + "_";
                             // The cast below matters because isalnum is undefined for negative
                             // values, which a plain char can have.
                             for (const char *c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(SubtitleParser, PatternsAreTheFormatsDefinition)
{
    // The differential run takes its reference from these same patterns, so a change to them would
    // move its expectations as well. The lengths pin them here, independently of that run.
    EXPECT_EQ(DMSubtitleParser::srtPattern().size(), 67);
    EXPECT_EQ(DMSubtitleParser::assPattern().size(), 84);
    EXPECT_EQ(DMSubtitleParser::filterPattern().size(), 12);
    for (const QString &pattern :
         {DMSubtitleParser::srtPattern(), DMSubtitleParser::assPattern(), DMSubtitleParser::filterPattern()})
        EXPECT_TRUE(QRegularExpression(pattern).isValid()) << pattern.toStdString();
}

// ---- differential run ------------------------------------------------------------------

// The literal patterns through PCRE2 in UTF mode with every Unicode line terminator as a
// newline, so that a point means what it means to ICU; the ASS fields are kept to one line,
// the one stated difference of the parser.
DMSubtitleResult referenceParse(const QString &text, quint64 type)
{
    // The (*ANY) verb counts only at the very start of a pattern, hence the prefix. The
    // expressions are static, so they are compiled once for thousands of texts.
    static const QRegularExpression srt(QStringLiteral("(*ANY)") + DMSubtitleParser::srtPattern());
    // A plain [^,] also matches line breaks, so a field could run on into the next line. The
    // replacement adds the line terminators to the excluded set, as the row about a field stopping
    // at a line break expects.
    static const QRegularExpression ass(
        QStringLiteral("(*ANY)")
        + QString(DMSubtitleParser::assPattern())
              .replace(QStringLiteral("[^,]"), QStringLiteral("[^,\\n\\r\\x0B\\f\\x{85}\\x{2028}\\x{2029}]")));
    static const QRegularExpression filter(DMSubtitleParser::filterPattern());
    DMSubtitleResult result;
    auto matches = (type == 0 ? srt : ass).globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Groups 1 to 6 are the start and end fields, group 7 the text. Trimming removes a
        // no-break space too; strtod then reads the leading number and gives 0 where there is
        // none.
        double fields[6];
        for (int k = 0; k < 6; ++k)
            fields[k] = static_cast<float>(std::strtod(match.captured(k + 1).trimmed().toLatin1().constData(), nullptr));
        // The sum is made in double and narrowed once, since the start is both a dictionary key
        // and compared exactly. 00:01:02 gives 0 + 60 + 2 = 62.
        const float start = static_cast<float>(fields[0] * 3600 + fields[1] * 60 + fields[2]);
        const float end = static_cast<float>(fields[3] * 3600 + fields[4] * 60 + fields[5]);
        QString cueText = match.captured(7);
        // Tested before the brace groups are removed: a text of nothing but a brace group and a
        // line break is still a cue, and keeps the break.
        if (cueText.isEmpty())
            continue;
        cueText.replace(filter, QString());
        // SRT keeps \N as it stands; only ASS treats it as a line break.
        if (type == 1)
            cueText.replace(QStringLiteral("\\N"), QStringLiteral("\n"));
        // The first cue at a start fixes its end and its place in the order; a later one adds only
        // its text. Filling all three collections together keeps their counts equal.
        if (!result.subtitlesDict.contains(start)) {
            result.subtitlesDict.insert(start, {start, end, QString()});
            result.beginTimeArray.append(start);
            result.endTimeArray.append(end);
        }
        result.subtitlesDict[start].subtitle += cueText;
    }
    return result;
}

// Small texts built like subtitle files, then damaged: time lines and events with random
// fields, text with braces, "\N" and commas, line ends of every kind, and a few stray
// characters dropped in anywhere.
class TextGenerator
{
public:
    // The same seed repeats the same draws, so a failing text can be produced again. Adding or
    // removing a draw in a method below changes the texts that follow.
    explicit TextGenerator(quint32 seed)
        : m_random(seed)
    {
    }

    QString srt()
    {
        QString text;
        // bounded(4) gives 0 to 3, so a text has one to four blocks.
        const int blocks = 1 + m_random.bounded(4);
        for (int b = 0; b < blocks; ++b) {
            if (chance(50))
                text += QString::number(b + 1) + lineEnd();
            text += srtStamp() + QStringLiteral(" --> ") + srtStamp();
            if (chance(15))
                text += QStringLiteral(" !!!");
            text += lineEnd();
            // Zero lines are wanted as well: they make a time line without text, which must give
            // no cue.
            const int lines = m_random.bounded(4);
            for (int l = 0; l < lines; ++l)
                text += words() + lineEnd();
            // Without this blank line the next block's number and time line run straight on from
            // the text before them.
            if (chance(85))
                text += lineEnd();
        }
        return damaged(text);
    }

    QString ass()
    {
        QString text = chance(30) ? QStringLiteral("[Events]\n") : QString();
        const int events = 1 + m_random.bounded(4);
        for (int e = 0; e < events; ++e) {
            // The lone comma leaves nothing before the first comma, which the pattern refuses; the
            // last choice adds a field, so the time stamps do not always follow the first comma.
            text += pick({QStringLiteral("Dialogue: 0,"), QStringLiteral("Comment: 0,"), QStringLiteral("x,"),
                          QStringLiteral(","), QStringLiteral("a,b,")});
            text += assStamp() + QLatin1Char(',') + assStamp() + QLatin1Char(',');
            // Four to seven fields, where the format needs six. With fewer, a match depends on
            // commas that words() happens to supply; a seventh becomes the beginning of the text.
            const int fields = 4 + m_random.bounded(4);
            for (int f = 0; f < fields; ++f)
                text += pick({QString(), QStringLiteral("Default"), QStringLiteral("0"), QStringLiteral("a b")})
                    + QLatin1Char(',');
            text += words();
            if (chance(90))
                text += lineEnd();
        }
        return damaged(text);
    }

private:
    // The draw is 0 to 99, so 15 is true for 0 to 14, 0 never and 100 always.
    bool chance(int percent) { return int(m_random.bounded(100)) < percent; }

    // The list must not be empty, as one of its elements is always read. It returns a copy,
    // because the list lives only as long as the call.
    QString pick(std::initializer_list<QString> choices)
    {
        return *(choices.begin() + m_random.bounded(int(choices.size())));
    }

    QString lineEnd()
    {
        // 55 in 100 are LF and 25 CRLF; the other 20 are shared by seven rare endings, just under
        // 3 each.
        const int roll = m_random.bounded(100);
        if (roll < 55)
            return QStringLiteral("\n");
        if (roll < 80)
            return QStringLiteral("\r\n");
        return pick({QStringLiteral("\r"), QStringLiteral("\u000b"), QStringLiteral("\u000c"), QStringLiteral("\u0085"),
                     QStringLiteral("\u2028"), QStringLiteral("\u2029"), QStringLiteral("\n\r")});
    }

    // Four digits in five come from 0 to 2, the rest from 0 to 9. Low digits make equal starts
    // common, which exercises the joining of cues, and nothing holds minutes or seconds below 60.
    QString digits(int width)
    {
        QString out;
        for (int i = 0; i < width; ++i)
            out += QChar(u'0' + m_random.bounded(chance(20) ? 10 : 3));
        return out;
    }

    // One stamp in twenty has a point where the pattern wants a comma. Both stamps of a time line
    // are well formed in about 0.95 * 0.95 = 90 percent of cases.
    QString srtStamp()
    {
        return digits(2) + QLatin1Char(':') + digits(2) + QLatin1Char(':') + digits(2)
            + (chance(95) ? QLatin1Char(',') : QLatin1Char('.')) + digits(3);
    }

    // Two-digit hours and a comma before the hundredths are deliberate misfits: the ASS pattern
    // takes one hour digit and a point.
    QString assStamp()
    {
        return digits(chance(92) ? 1 : 2) + QLatin1Char(':') + digits(2) + QLatin1Char(':') + digits(2)
            + (chance(95) ? QLatin1Char('.') : QLatin1Char(',')) + digits(2);
    }

    // Up to four pieces, so a line may be empty and end an SRT cue early. Braces come singly as
    // well as in pairs, and the time-like piece tempts the ASS match towards a later comma.
    QString words()
    {
        QString out;
        const int count = m_random.bounded(5);
        for (int i = 0; i < count; ++i)
            out += pick({QStringLiteral("A"), QStringLiteral("word"), QStringLiteral(","), QStringLiteral(", "),
                         QStringLiteral("{\\i1}"), QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("\\N"),
                         QStringLiteral("\U0001F600"), QStringLiteral("字"), QStringLiteral(" "),
                         QStringLiteral("0:00:01.00,")});
        return out;
    }

    // Drops stray characters in at random places, never between the halves of a pair.
    QString damaged(QString text)
    {
        const int strays = chance(50) ? 0 : 1 + m_random.bounded(3);
        for (int i = 0; i < strays; ++i) {
            // The range includes the text's own length, which means inserting at the end. Landing
            // on a low surrogate steps back to its high half, so the pair stays whole.
            qsizetype at = m_random.bounded(int(text.size()) + 1);
            if (at > 0 && at < text.size() && text[at].isLowSurrogate())
                --at;
            const QString stray = pick({QStringLiteral("\r"), QStringLiteral("\n"), QStringLiteral("\u000b"),
                                        QStringLiteral("\u2028"), QStringLiteral(","), QStringLiteral("{"),
                                        QStringLiteral("}"), QStringLiteral(":"), QStringLiteral(" !!!"),
                                        QStringLiteral("\U0001F600")});
            // Seven in ten insert the stray; the others delete the character at that place, two
            // units for a surrogate pair. A deletion aimed at the very end does nothing.
            if (chance(70))
                text.insert(at, stray);
            else if (at < text.size())
                text.remove(at, text[at].isHighSurrogate() && at + 1 < text.size() ? 2 : 1);
        }
        return text;
    }

    QRandomGenerator m_random;
};

TEST(SubtitleParserDifferential, MatchesTheLiteralPatterns)
{
    TextGenerator generator(20231212);
    int mismatches = 0;
    int withCues = 0;
    const int rounds = 8000;
    // Stops at the fifth mismatch to keep the log short. Such an early stop can also leave the
    // count of texts with cues below its threshold at the end.
    for (int round = 0; round < rounds && mismatches < 5; ++round) {
        // Even rounds are SRT and odd ones ASS, 4000 of each in a full run.
        const quint64 type = round % 2;
        const QString text = type == 0 ? generator.srt() : generator.ass();
        const std::vector<Cue> expected = cuesOf(referenceParse(text, type));
        const DMSubtitleResult actual = DMSubtitleParser::parseWithString(text, type);
        expectConsistent(actual);
        const std::vector<Cue> got = cuesOf(actual);
        // Counts the reference's cues, not the parser's, so it measures the generator alone. A
        // full run needs more than 8000 / 3, that is at least 2667 such texts.
        withCues += expected.empty() ? 0 : 1;
        // With both end iterators given, lists of different length are unequal, so a missing or
        // extra cue is caught too.
        const bool same = std::equal(got.begin(), got.end(), expected.begin(), expected.end(),
                                     [](const Cue &a, const Cue &b) {
                                         return a.start == b.start && a.end == b.end && a.text == b.text;
                                     });
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "type " << type << " text \"" << escaped(text) << "\"\n  parser:  " << describe(got)
                          << "\n  patterns: " << describe(expected);
        }
    }
    // The generator must reach the paths that make cues, not only texts that match nothing.
    EXPECT_GT(withCues, rounds / 3) << withCues;
}

// ---- bounds ----------------------------------------------------------------------------

// How the cost grows with a long line of commas is stated in bench/subtitle_parser_bench.cpp.

TEST(SubtitleParserBounds, HostileTextsParseWithoutHarm)
{
    // About a million characters (1048576) with no time stamp and no line break, so the parser
    // must go through the whole text and come back with nothing.
    const QString nuls(1 << 20, QChar(0));
    EXPECT_TRUE(DMSubtitleParser::parseWithString(nuls, 0).isEmpty());
    EXPECT_TRUE(DMSubtitleParser::parseWithString(nuls, 1).isEmpty());

    const QString oneLine = QStringLiteral("x").repeated(1 << 20);
    EXPECT_TRUE(DMSubtitleParser::parseWithString(oneLine, 0).isEmpty());
    EXPECT_TRUE(DMSubtitleParser::parseWithString(oneLine, 1).isEmpty());

    // A hundred thousand cues at one start join into one cue, in order.
    const QString block = QStringLiteral("00:00:07,000 --> 00:00:08,000\nL\n\n");
    // Each block is 33 characters, so the text has 3.3 million and must stay within the parser's
    // length limit to give a cue.
    const DMSubtitleResult joined = DMSubtitleParser::parseWithString(block.repeated(100000), 0);
    ASSERT_EQ(joined.beginTimeArray, QList<float>{7});
    // Each block adds its text line with the break but not the blank line after it, so the joined
    // text is 200000 characters long.
    EXPECT_EQ(joined.subtitlesDict.value(7).subtitle, QStringLiteral("L\n").repeated(100000));
}

TEST(SubtitleParserBounds, OversizedTextIsRefusedWithAReason)
{
    kv::test::LogCapture log;
    QString text = QStringLiteral("00:00:01,000 --> 00:00:02,000\nA\n\n");
    // Spaces bring the text to one character over the limit. The valid cue at the front means that
    // an empty result can come only from the refusal, not from a lack of cues.
    text += QString(DMSubtitleParser::kMaxTextLength + 1 - text.size(), u' ');
    EXPECT_TRUE(DMSubtitleParser::parseWithString(text, 0).isEmpty());
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().constFirst().contains(QStringLiteral("longer than"))) << log.lines().constFirst().toStdString();

    // Now exactly at the limit, which shows that the limit itself is still allowed; the trailing
    // spaces follow the blank line and do not touch the cue.
    text.chop(1); // at the limit it parses
    EXPECT_EQ(DMSubtitleParser::parseWithString(text, 0).beginTimeArray.size(), 1);
}

} // namespace
