#include "platform/core/Redactor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <optional>

namespace kv {

namespace {

// Names that give a secret away wherever they appear in a key, even run together in one
// lower-case word ("accesstoken", "userpwd").
constexpr std::array<QStringView, 15> kSecretParts = {
    u"token", u"password", u"passwd", u"secret", u"cookie", u"authoriz", u"authoris", u"signature", u"pwd",
    u"verifycode", u"accesscode", u"appkey", u"credential", u"passphrase", u"jscode"};
// Short names that are secret only as a word of their own ("kid", not "kidney"; "key" in
// "shareKey", "apiKey", "session_key", "private_key", not in "keyboard" or "monkey"; "auth" in
// "auth", "X-Auth", "authKey", not in "author" or "oauth").
constexpr std::array<QStringView, 8> kSecretWords = {u"pw", u"sign", u"ssig", u"kid", u"ak", u"pin", u"key", u"auth"};
// Two words that are secret together.
constexpr std::array<std::pair<QStringView, QStringView>, 4> kSecretPairs = {
    std::pair<QStringView, QStringView>{u"verify", u"code"}, {u"access", u"code"}, {u"app", u"key"},
    {u"js", u"code"}};

QStringList wordsOf(QStringView name)
{
    QStringList words;
    QString word;
    const auto flush = [&] {
        if (!word.isEmpty())
            words.append(word.toLower());
        word.clear();
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (!c.isLetterOrNumber()) {
            flush();
            continue;
        }
        if (!word.isEmpty()) {
            const QChar previous = word.back();
            const bool caseRise = previous.isLower() && c.isUpper();
            // "APIKey": the last capital of a run starts the next word.
            const bool acronymEnd =
                previous.isUpper() && c.isUpper() && i + 1 < name.size() && name[i + 1].isLower();
            const bool digitEdge = previous.isDigit() != c.isDigit();
            if (caseRise || acronymEnd || digitEdge)
                flush();
        }
        word.append(c);
    }
    flush();
    return words;
}

bool isKeyChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'-';
}

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

bool textAt(const QString &line, qsizetype i, QStringView text)
{
    return i >= 0 && i + text.size() <= line.size()
        && QStringView(line).mid(i, text.size()).compare(text, Qt::CaseInsensitive) == 0;
}

// One character of a line as the text around it may write it: itself, URL-encoded ("%22",
// and again for every address an address was put into: "%2522", "%252522", ...), as an HTML
// character reference ("&quot;", "&#034;", "&#x22;", and "&amp;quot;" when escaped twice) or
// as a JSON "\u0022" escape. Every form is read the same way, so a secret's name, its
// separator and its quotes are found however deep the line's layers of encoding go.
enum class CharWriting { Literal, Percent, Entity, Unicode };

// Layers of encoding of one character that are still read; deeper ones stay text.
constexpr int kRedactMaxDepth = 8;
// Digits of a numeric character reference, leading zeros included.
constexpr int kRedactMaxReferenceDigits = 10;

struct WrittenChar
{
    char16_t ch = 0;
    qsizetype length = 0; // 0: no character written that way starts here
    CharWriting writing = CharWriting::Literal;
    int depth = 0; // layers of the same encoding around it
};

// "%" + "25" for every further layer + two hexadecimal digits.
WrittenChar percentUnitAt(const QString &line, qsizetype i)
{
    const qsizetype n = line.size();
    if (i >= n || line[i] != u'%')
        return {};
    qsizetype p = i + 1;
    int depth = 0;
    while (depth < kRedactMaxDepth && p + 3 < n && line[p] == u'2' && line[p + 1] == u'5' && hexValue(line[p + 2]) >= 0
           && hexValue(line[p + 3]) >= 0) {
        p += 2;
        ++depth;
    }
    if (p + 1 >= n)
        return {};
    const int high = hexValue(line[p]);
    const int low = hexValue(line[p + 1]);
    if (high < 0 || low < 0)
        return {};
    return {static_cast<char16_t>(high * 16 + low), p + 2 - i, CharWriting::Percent, depth};
}

struct NamedReference
{
    QStringView name;
    char16_t ch;
};
constexpr std::array<NamedReference, 7> kNamedReferences = {
    NamedReference{u"quot;", u'"'}, {u"apos;", u'\''}, {u"colon;", u':'}, {u"equals;", u'='},
    {u"lt;", u'<'},                 {u"gt;", u'>'},    {u"nbsp;", u'\u00a0'}};

// "&" + "amp;" for every further layer + a named or numeric reference.
WrittenChar entityUnitAt(const QString &line, qsizetype i)
{
    const qsizetype n = line.size();
    if (i >= n || line[i] != u'&')
        return {};
    qsizetype p = i + 1;
    int depth = 0;
    while (depth < kRedactMaxDepth && textAt(line, p, u"amp;")) {
        p += 4;
        ++depth;
    }
    for (const NamedReference &reference : kNamedReferences) {
        if (textAt(line, p, reference.name))
            return {reference.ch, p + reference.name.size() - i, CharWriting::Entity, depth};
    }
    if (p < n && line[p] == u'#') {
        qsizetype q = p + 1;
        const bool hex = q < n && (line[q] == u'x' || line[q] == u'X');
        if (hex)
            ++q;
        qint64 value = 0;
        int digits = 0;
        for (; q < n && digits < kRedactMaxReferenceDigits; ++q, ++digits) {
            const int digit = hex ? hexValue(line[q]) : (line[q] >= u'0' && line[q] <= u'9' ? line[q].unicode() - u'0' : -1);
            if (digit < 0)
                break;
            value = value * (hex ? 16 : 10) + digit;
        }
        if (digits > 0 && q < n && line[q] == u';' && value <= 0xffff)
            return {static_cast<char16_t>(value), q + 1 - i, CharWriting::Entity, depth};
    }
    if (depth > 0) // "&amp;" itself: an "&" one layer less deep
        return {u'&', p - i, CharWriting::Entity, depth - 1};
    return {};
}

// "\uXXXX" with its backslash at `i`.
WrittenChar unicodeUnitAt(const QString &line, qsizetype i)
{
    if (i < 0 || i + 5 >= line.size() || line[i] != u'\\' || line[i + 1] != u'u')
        return {};
    int value = 0;
    for (int k = 2; k < 6; ++k) {
        const int digit = hexValue(line[i + k]);
        if (digit < 0)
            return {};
        value = value * 16 + digit;
    }
    return {static_cast<char16_t>(value), 6, CharWriting::Unicode, 0};
}

// The character at `i` in whichever form it is written.
WrittenChar unitAt(const QString &line, qsizetype i)
{
    if (i >= line.size())
        return {};
    for (const WrittenChar unit : {percentUnitAt(line, i), entityUnitAt(line, i), unicodeUnitAt(line, i)}) {
        if (unit.length > 0)
            return unit;
    }
    return {line[i].unicode(), 1, CharWriting::Literal, 0};
}

bool isQuoteChar(char16_t c)
{
    return c == u'"' || c == u'\'';
}

qsizetype backslashRun(const QString &text, qsizetype end, qsizetype floor)
{
    qsizetype run = 0;
    while (end - run - 1 >= floor && text[end - run - 1] == u'\\')
        ++run;
    return run;
}

// Whether a quote preceded by `run` escapes ends a string opened at nesting level `level`
// (0: a plain string; 1: a string inside a JSON string, written \"...\"; ...). It also ends
// the value when it closes an outer level.
bool quoteCloses(qsizetype run, int level)
{
    for (int j = 0; j <= level; ++j) {
        if (run % 2 == 0)
            return true;
        run = (run - 1) / 2;
    }
    return false;
}

int nestingLevel(qsizetype run)
{
    int level = 0;
    while (run > 0 && run % 2 == 1) {
        run = (run - 1) / 2;
        ++level;
    }
    return level;
}

// A quote in any of its forms, with the escapes before it.
struct WrittenQuote
{
    CharWriting writing = CharWriting::Literal;
    int depth = 0;
    char16_t ch = 0;
    qsizetype start = 0; // its first escape
    qsizetype quote = 0; // the quote itself, as written
    qsizetype end = 0;   // the first character after it
    // Its escapes, counted as the backslashes before a plain quote at the same level would
    // be: a "\u0022" is already one level in (it stands for \"), and one whose backslash is
    // escaped ("\\u0022") one level further.
    qsizetype run = 0;
};

qsizetype unicodeRun(qsizetype backslashes)
{
    return backslashes | 1;
}

// A quote starting at `i` (after its escapes), or none.
std::optional<WrittenQuote> quoteAt(const QString &line, qsizetype i)
{
    const qsizetype n = line.size();
    qsizetype p = i;
    while (p < n && line[p] == u'\\')
        ++p;
    const qsizetype run = p - i;
    if (p < n && isQuoteChar(line[p].unicode()))
        return WrittenQuote{CharWriting::Literal, 0, line[p].unicode(), i, p, p + 1, run};
    if (run > 0) {
        if (const WrittenChar unit = unicodeUnitAt(line, p - 1); unit.length > 0 && isQuoteChar(unit.ch))
            return WrittenQuote{CharWriting::Unicode, 0, unit.ch, i, p - 1, p - 1 + unit.length, unicodeRun(run)};
    }
    if (const WrittenChar unit = entityUnitAt(line, p); unit.length > 0 && isQuoteChar(unit.ch))
        return WrittenQuote{CharWriting::Entity, unit.depth, unit.ch, i, p, p + unit.length, run};
    if (run > 0)
        return std::nullopt;
    // URL-encoded: its escapes are encoded backslashes of the same depth ("%5C%22", "%255C%2522").
    qsizetype escapes = 0;
    const int depth = percentUnitAt(line, i).depth;
    for (qsizetype q = i;;) {
        const WrittenChar unit = percentUnitAt(line, q);
        if (unit.length == 0 || unit.depth != depth)
            return std::nullopt;
        if (isQuoteChar(unit.ch))
            return WrittenQuote{CharWriting::Percent, unit.depth, unit.ch, i, q, q + unit.length, escapes};
        if (unit.ch != u'\\')
            return std::nullopt;
        ++escapes;
        q += unit.length;
    }
}

// Whether a quote written like `open` is at `p` (the same spelling: an encoder writes its
// quotes one way, so "&#34;" inside a value opened by "&quot;" is the secret's own); then
// where it ends and its escapes, counted back no further than `floor`.
bool closingQuoteAt(const QString &line, qsizetype p, const WrittenQuote &open, qsizetype floor, qsizetype *end, qsizetype *run)
{
    if (line[p] != line[open.quote] || !textAt(line, p, QStringView(line).mid(open.quote, open.end - open.quote)))
        return false;
    switch (open.writing) {
    case CharWriting::Literal:
        if (line[p] != open.ch)
            return false;
        *end = p + 1;
        *run = backslashRun(line, p, floor);
        return true;
    case CharWriting::Unicode: {
        const WrittenChar unit = unicodeUnitAt(line, p);
        if (unit.length == 0 || unit.ch != open.ch)
            return false;
        *end = p + unit.length;
        *run = unicodeRun(backslashRun(line, p, floor) + 1);
        return true;
    }
    case CharWriting::Entity: {
        const WrittenChar unit = entityUnitAt(line, p);
        if (unit.length == 0 || unit.ch != open.ch || unit.depth != open.depth)
            return false;
        *end = p + unit.length;
        *run = backslashRun(line, p, floor);
        return true;
    }
    case CharWriting::Percent: {
        const WrittenChar unit = percentUnitAt(line, p);
        if (unit.length == 0 || unit.ch != open.ch || unit.depth != open.depth)
            return false;
        *end = p + unit.length;
        qsizetype escapes = 0;
        const qsizetype step = unit.length;
        while (p - (escapes + 1) * step >= floor) {
            const WrittenChar before = percentUnitAt(line, p - (escapes + 1) * step);
            if (before.length != step || before.ch != u'\\' || before.depth != open.depth)
                break;
            ++escapes;
        }
        *run = escapes;
        return true;
    }
    }
    return false;
}

struct Value
{
    qsizetype end = 0;   // first character after the value
    QString replacement; // what stands in its place
};

// A value in quotes of any form, closed by a quote written the same way at the same nesting
// level (an escaped one inside it is part of the secret).
Value quotedValue(const QString &line, const WrittenQuote &open)
{
    const int level = nestingLevel(open.run);
    const QString opening = line.mid(open.start, open.end - open.start);
    for (qsizetype p = open.end; p < line.size(); ++p) {
        qsizetype end = 0;
        qsizetype run = 0;
        if (closingQuoteAt(line, p, open, open.end, &end, &run) && quoteCloses(run, level))
            return {end, opening + Redactor::kHidden + opening};
    }
    return {line.size(), opening + Redactor::kHidden};
}

// An object or list value: everything up to its matching bracket.
Value bracketedValue(const QString &line, qsizetype start)
{
    int depth = 0;
    for (qsizetype i = start; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == u'"' && backslashRun(line, i, start) == 0) {
            // Skip a plain string, whose brackets do not count.
            for (++i; i < line.size(); ++i) {
                if (line[i] == u'"' && backslashRun(line, i, start) % 2 == 0)
                    break;
            }
            continue;
        }
        if (c == u'{' || c == u'[' || c == u'(')
            ++depth;
        else if (c == u'}' || c == u']' || c == u')') {
            if (--depth == 0)
                return {i + 1, Redactor::kHidden.toString()};
        }
    }
    return {line.size(), Redactor::kHidden.toString()};
}

bool endsBareValue(QChar c)
{
    switch (c.unicode()) {
    case u'&': case u';': case u',': case u'}': case u']': case u')': case u'\n': case u'\r':
    case u'"': case u'\'': case u'<': case u'>':
        return true;
    default:
        return false;
    }
}

// Whether an encoded "name=" (its "=" literal or encoded at any depth) starts at `i`.
bool startsEncodedPair(const QString &line, qsizetype i)
{
    qsizetype j = i;
    while (j < line.size() && isKeyChar(line[j]))
        ++j;
    if (j == i)
        return false;
    return (j < line.size() && line[j] == u'=') || percentUnitAt(line, j).ch == u'=';
}

// An unquoted value: up to the next delimiter (blanks belong to it, so "Bearer abc" goes
// whole), or a URL-encoded delimiter. After a separator URL-encoded `separatorDepth` layers
// deep, the delimiters of its query are as deep; after a plain one (-1), an "&" encoded once
// may be the next pair's. An "&" encoded deeper is the secret's own.
Value bareValue(const QString &line, qsizetype start, int separatorDepth)
{
    qsizetype i = start;
    while (i < line.size()) {
        if (endsBareValue(line[i]))
            break;
        // Encoded, only "&" that starts another pair ends a value: the delimiters of an
        // encoded query are encoded too, while a secret may hold an encoded "&" of its own.
        if (const WrittenChar unit = percentUnitAt(line, i); unit.length > 0) {
            if (unit.ch == u'&' && unit.depth <= std::max(separatorDepth, 0)
                && startsEncodedPair(line, i + unit.length))
                break;
            i += unit.length;
            continue;
        }
        // A literal "\n" of a described value ends its line too.
        if (line[i] == u'\\' && i + 1 < line.size() && (line[i + 1] == u'n' || line[i + 1] == u'r'))
            break;
        ++i;
    }
    // Trailing blanks stay, so the line keeps its shape.
    qsizetype end = i;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    if (end == start)
        return {start, QString()};
    return {end, Redactor::kHidden.toString()};
}

Value valueAt(const QString &line, qsizetype start, int separatorDepth)
{
    if (const auto quote = quoteAt(line, start))
        return quotedValue(line, *quote);
    if (line[start] == u'{' || line[start] == u'[' || line[start] == u'(')
        return bracketedValue(line, start);
    return bareValue(line, start, separatorDepth);
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\u00a0';
}

// Blanks written in any form ("%20", "%2520", "&#32;", "\u0020"). In a form's encoding "+"
// is a blank too: `plusDepth` is the layer of URL-encoding a form's "+" is written at (-1 for
// a literal "+", 0 for "%2B", ...); below -1 no "+" is a blank, and above the deepest layer
// any "+" is.
constexpr int kAnyPlus = kRedactMaxDepth + 1;
constexpr int kNoPlus = -2;

qsizetype afterBlanks(const QString &line, qsizetype i, int plusDepth)
{
    while (i < line.size()) {
        const WrittenChar unit = unitAt(line, i);
        if (unit.length == 0)
            break;
        const int depth = unit.writing == CharWriting::Literal ? -1 : unit.depth;
        const bool plus = unit.ch == u'+' && (unit.writing == CharWriting::Literal || unit.writing == CharWriting::Percent)
            && (plusDepth == kAnyPlus || depth == plusDepth);
        if (!plus && !isBlank(unit.ch))
            break;
        i += unit.length;
    }
    return i;
}

// After a key: its closing quote, blanks, then ":" or "=", then blanks and line breaks, each
// in any of its forms. Answers where the value starts, or -1 when no value follows, and how
// deep the separator was URL-encoded (-1: not).
qsizetype valueStartAfterKey(const QString &line, qsizetype i, int *separatorDepth)
{
    const qsizetype n = line.size();
    if (const auto quote = quoteAt(line, i))
        i = quote->end;
    i = afterBlanks(line, i, kAnyPlus);
    const WrittenChar separator = unitAt(line, i);
    if (separator.length == 0 || (separator.ch != u':' && separator.ch != u'='))
        return -1;
    i += separator.length;
    *separatorDepth = separator.writing == CharWriting::Percent ? separator.depth : -1;
    // After a URL-encoded separator, a "+" one layer less deep is a form's blank.
    const int plusDepth = separator.writing == CharWriting::Percent ? separator.depth - 1 : kNoPlus;
    for (;;) {
        while (i < n && line[i].isSpace())
            ++i;
        const qsizetype next = afterBlanks(line, i, plusDepth);
        if (next == i)
            break;
        i = next;
    }
    return i;
}

QVariant redactedText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(u'{') || trimmed.startsWith(u'[')) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError) {
            const QVariant inner = Redactor::redactValue(document.toVariant());
            const QJsonDocument out = document.isObject() ? QJsonDocument(QJsonObject::fromVariantMap(inner.toMap()))
                                                          : QJsonDocument(QJsonArray::fromVariantList(inner.toList()));
            return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
        }
    }
    return text;
}

} // namespace

bool Redactor::isSecretName(QStringView name)
{
    if (name.isEmpty())
        return false;
    const QString lower = name.toString().toLower();
    for (QStringView part : kSecretParts) {
        if (lower.contains(part))
            return true;
    }
    const QStringList words = wordsOf(name);
    for (qsizetype i = 0; i < words.size(); ++i) {
        for (QStringView word : kSecretWords) {
            if (words[i] == word)
                return true;
        }
        if (i + 1 < words.size()) {
            for (const auto &[first, second] : kSecretPairs) {
                if (words[i] == first && words[i + 1] == second)
                    return true;
            }
        }
    }
    return false;
}

QVariant Redactor::redactValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecretName(it.key()) ? QVariant(kHidden.toString()) : redactValue(it.value());
        return map;
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            it.value() = isSecretName(it.key()) ? QVariant(kHidden.toString()) : redactValue(it.value());
        return hash;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &entry : list)
            entry = redactValue(entry);
        return list;
    }
    case QMetaType::QString:
        return redactedText(value.toString());
    default:
        return value;
    }
}

namespace {

// The user information of an address ("scheme://user:password@host") shows as "***".
QString withoutUserInfo(const QString &line)
{
    if (!line.contains(QLatin1String("://")) || !line.contains(u'@'))
        return line;
    static const QRegularExpression userInfo(QStringLiteral(R"((\b[A-Za-z][A-Za-z0-9+.\-]*://)[^/?#@\s"'<>]+@)"));
    QString out = line;
    out.replace(userInfo, QStringLiteral("\\1***@"));
    return out;
}

} // namespace

QString Redactor::redact(const QString &input)
{
    const QString line = withoutUserInfo(input);
    QString out;
    const qsizetype n = line.size();
    qsizetype copied = 0; // everything before this index is in `out`
    qsizetype i = 0;
    bool changed = false;
    while (i < n) {
        const QChar c = line[i];
        if (c == u'\\') {
            qsizetype p = i;
            while (p < n && line[p] == u'\\')
                ++p;
            // A name may start with a "\u" escape of a letter; any other escape (\n, \", a
            // "\u0022") is no part of a name.
            const WrittenChar unit = unicodeUnitAt(line, p - 1);
            if (unit.length == 0)
                i = (p - i) % 2 == 1 ? p + 1 : p;
            else if (!isKeyChar(QChar(unit.ch)))
                i = p - 1 + unit.length;
            else
                i = p - 1;
            if (unit.length == 0 || !isKeyChar(QChar(unit.ch)))
                continue;
        } else if (c == u'%' || c == u'&') {
            // Nor is a URL escape such as %3F or a character reference such as &quot;.
            if (const WrittenChar unit = c == u'%' ? percentUnitAt(line, i) : entityUnitAt(line, i); unit.length > 0) {
                i += unit.length;
                continue;
            }
            ++i;
            continue;
        } else if (!isKeyChar(c)) {
            ++i;
            continue;
        }
        // A name starts here; it is read whole, with its \u escapes decoded.
        QString name;
        qsizetype end = i;
        while (end < n) {
            if (isKeyChar(line[end])) {
                name.append(line[end]);
                ++end;
                continue;
            }
            qsizetype p = end;
            while (p < n && line[p] == u'\\')
                ++p;
            const WrittenChar unit = p > end ? unicodeUnitAt(line, p - 1) : WrittenChar{};
            if (unit.length == 0 || !isKeyChar(QChar(unit.ch)))
                break;
            name.append(QChar(unit.ch));
            end = p - 1 + unit.length;
        }
        if (name.isEmpty()) {
            i = end + 1;
            continue;
        }
        if (!isSecretName(name)) {
            i = end;
            continue;
        }
        int separatorDepth = -1;
        const qsizetype valueStart = valueStartAfterKey(line, end, &separatorDepth);
        if (valueStart < 0 || valueStart >= n) {
            i = end;
            continue;
        }
        const Value value = valueAt(line, valueStart, separatorDepth);
        if (value.replacement.isEmpty()) {
            i = end;
            continue;
        }
        out += QStringView(line).mid(copied, valueStart - copied);
        out += value.replacement;
        copied = value.end;
        i = value.end;
        changed = true;
    }
    if (!changed)
        return line;
    out += QStringView(line).mid(copied);
    return out;
}

QString Redactor::redactCut(const QString &line, qsizetype most)
{
    most = std::max<qsizetype>(most, 0);
    if (line.size() <= most)
        return redact(line);
    qsizetype keep = most;
    // A character written as two halves stays whole or goes whole.
    if (keep > 0 && line[keep - 1].isHighSurrogate())
        --keep;
    QString out = redact(line.first(keep));
    // Every other secret's value reads to the end of the kept text and is hidden there; the
    // user information of an address is known only by the "@" after it, which the cut may
    // have left out: an address that the cut runs through before its path is hidden whole
    // when an "@" follows in what was left out.
    static const QRegularExpression cutAuthority(QStringLiteral(R"(\b[A-Za-z][A-Za-z0-9+.\-]*://([^/?#@\s"'<>]*)$)"));
    if (const QRegularExpressionMatch match = cutAuthority.match(out); match.hasMatch()) {
        qsizetype i = keep;
        while (i < line.size() && !QStringView(u"/?#@\"'<>").contains(line[i]) && !line[i].isSpace())
            ++i;
        if (i < line.size() && line[i] == u'@')
            out.replace(match.capturedStart(1), match.capturedLength(1), kHidden.toString());
    }
    out += QStringLiteral("\u2026 [%1 more characters]").arg(line.size() - keep);
    return out;
}

} // namespace kv
