// Cost of parsing a 10,000-cue SRT file and a 10,000-event ASS file carrying the same dialogue,
// each stated as a ratio to reading and decoding the same file from disk in the same run, so a
// slow or busy machine does not decide the outcome.
//
// Target: parsing costs at most kMaxRatio times reading and decoding. The parser scans the text
// once; a backtracking run of the format's patterns would retry every comma of each ASS line.
//
// Target: one line of a quarter million commas and nothing else (no cue in it) costs at most
// kMaxDoublingRatio times as much as one of half as many, for either format: the cost grows
// linearly, never with the square of the line.

#include "bench/BenchMain.h"
#include "bench/Interleaved.h"
#include "media/video/DMSubtitleParser.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr double kMaxRatio = 20.0;
constexpr double kMaxDoublingRatio = 3.0;
constexpr int kCues = 10000;

QString stamp(int seconds, char16_t fractionSeparator, int fractionWidth, int hourWidth)
{
    return QStringLiteral("%1:%2:%3%4%5")
        .arg(seconds / 3600, hourWidth, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(QChar(fractionSeparator))
        .arg(0, fractionWidth, 10, QLatin1Char('0'));
}

QByteArray srtFile()
{
    QString text;
    for (int i = 0; i < kCues; ++i) {
        text += QString::number(i + 1) + QStringLiteral("\r\n") + stamp(i * 2, u',', 3, 2) + QStringLiteral(" --> ")
            + stamp(i * 2 + 1, u',', 3, 2) + QStringLiteral("\r\n<i>Line %1 of the dialogue</i>\r\n").arg(i)
            + QStringLiteral("第二行的字幕 {\\an8}second line\r\n\r\n");
    }
    return text.toUtf8();
}

QByteArray assFile()
{
    QString text = QStringLiteral("[Script Info]\nTitle: bench\n\n[Events]\n"
                                  "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n");
    for (int i = 0; i < kCues; ++i) {
        text += QStringLiteral("Dialogue: 0,") + stamp(i * 2, u'.', 2, 1) + QLatin1Char(',')
            + stamp(i * 2 + 1, u'.', 2, 1)
            + QStringLiteral(",Default,,0,0,0,,<i>Line %1, with commas, of the dialogue</i>\\N第二行的字幕 {\\an8}second line\n")
                  .arg(i);
    }
    return text.toUtf8();
}

struct Files
{
    QTemporaryDir dir;
    QString srt = dir.filePath(QStringLiteral("bench.srt"));
    QString ass = dir.filePath(QStringLiteral("bench.ass"));
    Files()
    {
        for (const auto &[path, bytes] : {std::pair{srt, srtFile()}, std::pair{ass, assFile()}}) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                std::abort();
        }
    }
};

const Files &files()
{
    static const Files value;
    return value;
}

QString readAndDecode(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A file's parse takes milliseconds and its read and decode less: the two are timed in turns,
// each at its best of several rounds (bench/Interleaved.h). Timed one after the other, each
// over its own stretch, the read met a quiet moment and the parse a busy one (27.95x where the
// parse costs 10-12x) on a machine busy with builds.
constexpr int kFileRounds = 12;
constexpr int kFileCalls = 2;

template<int Type>
void parseAgainstRead(benchmark::State &state)
{
    const QString &path = Type == 0 ? files().srt : files().ass;
    const QString text = readAndDecode(path);
    for (auto _ : state) {
        const kv::bench::BestTimes best = kv::bench::interleaved(
            kFileRounds, kFileCalls,
            [&text] { benchmark::DoNotOptimize(kv::media::DMSubtitleParser::parseWithString(text, Type)); },
            [&path] { benchmark::DoNotOptimize(readAndDecode(path)); });
        state.counters["parse_ms"] = best.first * 1e3;
        state.counters["read_ms"] = best.second * 1e3;
        state.counters["ratio"] = best.first / best.second;
    }
}
void BM_FileSrt(benchmark::State &state) { parseAgainstRead<0>(state); }
void BM_FileAss(benchmark::State &state) { parseAgainstRead<1>(state); }
BENCHMARK(BM_FileSrt)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileAss)->Unit(benchmark::kMillisecond)->Iterations(1);

// One line of `pairs` "a," and a line break (0.5 MB as UTF-16 at 128 Ki pairs).
const QString &commaLine(int pairs)
{
    static std::map<int, QString> lines;
    auto at = lines.find(pairs);
    if (at == lines.end())
        at = lines.emplace(pairs, QStringLiteral("a,").repeated(pairs) + QStringLiteral("\n")).first;
    return at->second;
}

// A line takes a fraction of a millisecond: the two lengths are timed in turns, in batches,
// each at its best of many rounds (bench/Interleaved.h), a few tenths of a second for a
// format, short enough to take the same measure in the shortest run.
constexpr int kLineRounds = 60;
constexpr int kLineCalls = 2;

template<int Type>
void commasFullAgainstHalf(benchmark::State &state)
{
    const QString &half = commaLine(128 * 1024);
    const QString &full = commaLine(256 * 1024);
    const auto parse = [](const QString &text) {
        return [&text] { benchmark::DoNotOptimize(kv::media::DMSubtitleParser::parseWithString(text, Type)); };
    };
    for (auto _ : state) {
        const kv::bench::BestTimes best = kv::bench::interleaved(kLineRounds, kLineCalls, parse(full), parse(half));
        state.counters["full_ms"] = best.first * 1e3;
        state.counters["half_ms"] = best.second * 1e3;
        state.counters["ratio"] = best.first / best.second;
    }
}
void BM_CommasSrt(benchmark::State &state) { commasFullAgainstHalf<0>(state); }
void BM_CommasAss(benchmark::State &state) { commasFullAgainstHalf<1>(state); }
BENCHMARK(BM_CommasSrt)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CommasAss)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

kv::bench::Suite kv::bench::suite()
{
    const auto prepare = []() -> std::unique_ptr<Session> {
        // Each file is parsed once and checked, so a fast but wrong parse cannot pass.
        const auto srt = kv::media::DMSubtitleParser::parseWithString(readAndDecode(files().srt), 0);
        const auto ass = kv::media::DMSubtitleParser::parseWithString(readAndDecode(files().ass), 1);
        if (srt.beginTimeArray.size() != kCues || ass.beginTimeArray.size() != kCues
            || srt.subtitlesDict.value(2).subtitle != QStringLiteral("<i>Line 1 of the dialogue</i>\r\n第二行的字幕 second line\r\n")
            || ass.subtitlesDict.value(2).subtitle
                   != QStringLiteral("<i>Line 1, with commas, of the dialogue</i>\n第二行的字幕 second line\n")) {
            std::fprintf(stderr, "the subtitle parser gave wrong cues\n");
            return nullptr;
        }
        for (int type : {0, 1}) {
            if (!kv::media::DMSubtitleParser::parseWithString(commaLine(128 * 1024), quint64(type)).isEmpty()) {
                std::fprintf(stderr, "a line of commas gave cues\n");
                return nullptr;
            }
        }
        return std::make_unique<Session>();
    };
    Suite suite{.prepare = prepare};
    for (const char *kind : {"Srt", "Ass"}) {
        suite.targets.push_back(
            {.ratios = {{.numerator = std::string("BM_File") + kind, .max = kMaxRatio, .counter = "ratio"},
                        {.numerator = std::string("BM_File") + kind, .counter = "parse_ms"},
                        {.numerator = std::string("BM_File") + kind, .counter = "read_ms"}},
             .print = [kind](const auto &ratio) {
                 std::printf("parsing a %d-cue %s file costs %.2f x reading and decoding it (target <= %.1f; best of each, "
                             "timed in turns: %.2f ms against %.2f ms)\n",
                             kCues, kind, *ratio[0], kMaxRatio, *ratio[1], *ratio[2]);
             }});
    }
    for (const char *kind : {"Srt", "Ass"}) {
        suite.targets.push_back(
            {.ratios = {{.numerator = std::string("BM_Commas") + kind, .max = kMaxDoublingRatio, .counter = "ratio"},
                        {.numerator = std::string("BM_Commas") + kind, .counter = "full_ms"},
                        {.numerator = std::string("BM_Commas") + kind, .counter = "half_ms"}},
             .print = [kind](const auto &ratio) {
                 std::printf("a %s line of commas twice as long costs %.2f x as much (target <= %.1f; best of each, timed in "
                             "turns: %.3f ms against %.3f ms)\n",
                             kind, *ratio[0], kMaxDoublingRatio, *ratio[1], *ratio[2]);
             }});
    }
    return suite;
}
