#include "platform/core/Redactor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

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

// A "\uXXXX" escape at `i`: the character it stands for, or a null character.
QChar unicodeEscapeAt(const QString &text, qsizetype i)
{
    if (i + 5 >= text.size() + 0 || text[i] != u'\\' || text[i + 1] != u'u')
        return QChar();
    int value = 0;
    for (int k = 2; k < 6; ++k) {
        const int digit = hexValue(text[i + k]);
        if (digit < 0)
            return QChar();
        value = value * 16 + digit;
    }
    return QChar(static_cast<char16_t>(value));
}

// A percent escape at `i`: the byte it stands for, or -1.
int percentEscapeAt(const QString &text, qsizetype i)
{
    if (i + 2 >= text.size() || text[i] != u'%')
        return -1;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

qsizetype backslashRun(const QString &text, qsizetype end, qsizetype floor)
{
    qsizetype run = 0;
    while (end - run - 1 >= floor && text[end - run - 1] == u'\\')
        ++run;
    return run;
}

// Whether a quote preceded by `run` backslashes ends a string opened at nesting level
// `level` (0: a plain string; 1: a string inside a JSON string, written \"...\"; ...).
// It also ends the value when it closes an outer level.
bool quoteCloses(qsizetype run, int level)
{
    for (int j = 0; j <= level; ++j) {
        if (run % 2 == 0)
            return true;
        run = (run - 1) / 2;
    }
    return false;
}

struct Value
{
    qsizetype end = 0;   // first character after the value
    QString replacement; // what stands in its place
};

// A quoted value starting at `start` (backslashes, then the quote `quote`).
Value quotedValue(const QString &line, qsizetype start, qsizetype quoteAt, QChar quote)
{
    qsizetype run = quoteAt - start;
    int level = 0;
    while (run > 0 && run % 2 == 1) {
        run = (run - 1) / 2;
        ++level;
    }
    const QString opening = line.mid(start, quoteAt - start + 1);
    for (qsizetype i = quoteAt + 1; i < line.size(); ++i) {
        if (line[i] != quote)
            continue;
        if (quoteCloses(backslashRun(line, i, quoteAt + 1), level))
            return {i + 1, opening + Redactor::kHidden + opening};
    }
    return {line.size(), opening + Redactor::kHidden};
}

// A value written "%22...%22" in a URL-encoded text; "%5C%22" is a quote inside it.
Value percentQuotedValue(const QString &line, qsizetype start)
{
    qsizetype from = start + 3;
    for (;;) {
        const qsizetype close = line.indexOf(QStringLiteral("%22"), from, Qt::CaseInsensitive);
        if (close < 0)
            return {line.size(), QStringLiteral("%22***")};
        qsizetype escapes = 0;
        while (close - 3 * (escapes + 1) >= start + 3
               && line.mid(close - 3 * (escapes + 1), 3).compare(QStringLiteral("%5C"), Qt::CaseInsensitive) == 0)
            ++escapes;
        if (escapes % 2 == 0)
            return {close + 3, QStringLiteral("%22***%22")};
        from = close + 3;
    }
}

// A quote written another way, with what escapes it inside a value: twice URL-encoded
// ("%2522", escaped "%255C%2522") or HTML-escaped ("&quot;", "&#34;", "&#x22;", escaped
// with a backslash), as JSON shows when a page or a twice-encoded address carries it.
struct QuoteForm
{
    QStringView quote;
    QStringView escape;
};
constexpr std::array<QuoteForm, 4> kQuoteForms = {QuoteForm{u"%2522", u"%255C"}, QuoteForm{u"&quot;", u"\\"},
                                                  QuoteForm{u"&#34;", u"\\"}, QuoteForm{u"&#x22;", u"\\"}};

bool textAt(const QString &line, qsizetype i, QStringView text)
{
    return i >= 0 && i + text.size() <= line.size() && QStringView(line).mid(i, text.size()).compare(text, Qt::CaseInsensitive) == 0;
}

// How many `escape`s stand right before `end`, none before `floor`.
qsizetype escapeRun(const QString &line, qsizetype end, qsizetype floor, QStringView escape)
{
    qsizetype run = 0;
    while (end - (run + 1) * escape.size() >= floor && textAt(line, end - (run + 1) * escape.size(), escape))
        ++run;
    return run;
}

// Where a quote of one of those forms, after its escapes, starts at `i`: the form and the
// quote's index; none when no such quote is there.
std::optional<std::pair<const QuoteForm *, qsizetype>> quoteFormAt(const QString &line, qsizetype i)
{
    for (const QuoteForm &form : kQuoteForms) {
        qsizetype at = i;
        while (textAt(line, at, form.escape))
            at += form.escape.size();
        if (textAt(line, at, form.quote))
            return std::pair<const QuoteForm *, qsizetype>{&form, at};
    }
    return std::nullopt;
}

// A value quoted in one of those forms, its opening escapes from `start` and its quote at
// `quoteAt`, closed as a quote at the same nesting level closes it.
Value formQuotedValue(const QString &line, qsizetype start, qsizetype quoteAt, const QuoteForm &form)
{
    qsizetype run = escapeRun(line, quoteAt, start, form.escape);
    int level = 0;
    while (run > 0 && run % 2 == 1) {
        run = (run - 1) / 2;
        ++level;
    }
    const qsizetype inside = quoteAt + form.quote.size();
    const QString opening = line.mid(start, inside - start);
    for (qsizetype from = inside;;) {
        const qsizetype close = line.indexOf(form.quote, from, Qt::CaseInsensitive);
        if (close < 0)
            return {line.size(), opening + Redactor::kHidden};
        if (quoteCloses(escapeRun(line, close, inside, form.escape), level))
            return {close + form.quote.size(), opening + Redactor::kHidden + opening};
        from = close + form.quote.size();
    }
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

// Whether an encoded "name=" (its "=" literal or encoded) starts at `i`.
bool startsEncodedPair(const QString &line, qsizetype i)
{
    qsizetype j = i;
    while (j < line.size() && isKeyChar(line[j]))
        ++j;
    if (j == i)
        return false;
    return (j < line.size() && line[j] == u'=') || percentEscapeAt(line, j) == '=';
}

// An unquoted value: up to the next delimiter (blanks belong to it, so "Bearer abc" goes
// whole), or a URL-encoded delimiter.
Value bareValue(const QString &line, qsizetype start)
{
    qsizetype i = start;
    for (; i < line.size(); ++i) {
        if (endsBareValue(line[i]))
            break;
        // Encoded, only "&" that starts another pair ends a value: the delimiters of an
        // encoded query are encoded too, while a secret may hold an encoded "&" of its own.
        if (percentEscapeAt(line, i) == '&' && startsEncodedPair(line, i + 3))
            break;
        // A literal "\n" of a described value ends its line too.
        if (line[i] == u'\\' && i + 1 < line.size() && (line[i + 1] == u'n' || line[i + 1] == u'r'))
            break;
    }
    // Trailing blanks stay, so the line keeps its shape.
    qsizetype end = i;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    if (end == start)
        return {start, QString()};
    return {end, Redactor::kHidden.toString()};
}

Value valueAt(const QString &line, qsizetype start)
{
    if (const auto form = quoteFormAt(line, start))
        return formQuotedValue(line, start, form->second, *form->first);
    qsizetype quoteAt = start;
    while (quoteAt < line.size() && line[quoteAt] == u'\\')
        ++quoteAt;
    if (quoteAt < line.size() && (line[quoteAt] == u'"' || line[quoteAt] == u'\''))
        return quotedValue(line, start, quoteAt, line[quoteAt]);
    if (quoteAt != start)
        return bareValue(line, start);
    if (percentEscapeAt(line, start) == '"')
        return percentQuotedValue(line, start);
    if (start < line.size() && (line[start] == u'{' || line[start] == u'[' || line[start] == u'('))
        return bracketedValue(line, start);
    return bareValue(line, start);
}

// After a key: its closing quote, blanks, then ":" or "=" (also URL-encoded), then blanks
// and line breaks. Answers where the value starts, or -1 when no value follows.
qsizetype valueStartAfterKey(const QString &line, qsizetype i)
{
    const qsizetype n = line.size();
    if (const auto form = quoteFormAt(line, i)) {
        i = form->second + form->first->quote.size();
    } else {
        while (i < n && line[i] == u'\\')
            ++i;
        if (i < n && (line[i] == u'"' || line[i] == u'\''))
            ++i;
        else if (percentEscapeAt(line, i) == '"')
            i += 3;
    }
    while (i < n && (line[i] == u' ' || line[i] == u'\t'))
        ++i;
    if (i < n && (line[i] == u':' || line[i] == u'='))
        ++i;
    else if (const int escaped = percentEscapeAt(line, i); escaped == ':' || escaped == '=')
        i += 3;
    else if (textAt(line, i, u"%253A"))
        i += 5; // twice URL-encoded
    else
        return -1;
    while (i < n && line[i].isSpace())
        ++i;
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
        const bool escapedKeyStart = c == u'\\' && !unicodeEscapeAt(line, i).isNull();
        if (c == u'\\' && !escapedKeyStart) {
            i += 2; // an escape such as \n or \" is no part of a name
            continue;
        }
        if (percentEscapeAt(line, i) >= 0) {
            i += 3; // nor is a URL escape such as %3F
            continue;
        }
        if (!isKeyChar(c) && !escapedKeyStart) {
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
            const QChar decoded = unicodeEscapeAt(line, end);
            if (decoded.isNull() || !isKeyChar(decoded))
                break;
            name.append(decoded);
            end += 6;
        }
        if (name.isEmpty()) {
            i = end + 1;
            continue;
        }
        if (!isSecretName(name)) {
            i = end;
            continue;
        }
        const qsizetype valueStart = valueStartAfterKey(line, end);
        if (valueStart < 0 || valueStart >= n) {
            i = end;
            continue;
        }
        const Value value = valueAt(line, valueStart);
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

} // namespace kv
