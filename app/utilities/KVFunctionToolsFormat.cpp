/*
 * Turns raw values into display text and checks or trims text typed by or shown to the user:
 * sizes, durations, dates, weekdays, index letters, masked numbers. Size formatting and its
 * reverse are a pair, so a change to a unit suffix or to the zero text in one must be matched in
 * the other. Dates and transliteration pass through ICU by way of two small converters, and an ICU
 * failure is logged and answered with a fallback instead of being passed on. The transliterator is
 * the one object kept between calls, under a mutex.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"

#include <QMutex>
#include <QRegularExpression>
#include <QTimeZone>

#include <unicode/smpdtfmt.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

icu::UnicodeString toIcu(const QString &text)
{
    // Both libraries hold UTF-16, so the units are copied without conversion. The length is passed
    // so that a zero character inside the text does not end it.
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    // The ICU buffer need not end in a zero, so the length must go along with it.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

// A count in bytes from a value that may be negative, not a number or beyond 64 bits: those
// read as 0 rather than wrap.
quint64 byteCount(double value)
{
    // The bound is 2 to the 64th. Casting a double at or above it, or a negative or non-finite
    // one, has no defined result in C++, so the test must come before the cast.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0)
        return 0;
    return static_cast<quint64>(value);
}

QString zeroSizeText()
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("0 KB"));
}

} // namespace

QString KVFunctionTools::formattedFileSize(quint64 size)
{
    if (size == 0)
        return zeroSizeText();
    if (size < 1024)
        return QStringLiteral("%1bytes").arg(size);
    const double bytes = static_cast<double>(size);
    const double kilo = 1024.0;
    QString text;
    if (bytes < kilo * kilo)
        text = QString::asprintf("%.2fKB", bytes / kilo);
    else if (bytes < kilo * kilo * kilo)
        text = QString::asprintf("%.2fMB", bytes / (kilo * kilo));
    else if (bytes < kilo * kilo * kilo * kilo)
        text = QString::asprintf("%.2fGB", bytes / (kilo * kilo * kilo));
    else
        text = QString::asprintf("%.2fTB", bytes / (kilo * kilo * kilo * kilo));

    // Three significant digits: the second decimal is cut, not rounded; four integer digits
    // (just below a unit boundary) keep both decimals.
    const qsizetype point = text.indexOf(u'.');
    if (point < 0)
        return text;
    // Printf has already rounded to two decimals here. 16128 bytes is "15.75KB" and becomes
    // "15.7KB"; 154368 is "150.75KB" and becomes "150KB"; 1048575 rounds up to "1024.00KB" and is
    // left as it is.
    const QString integer = text.left(point);
    const QString rest = text.mid(point + 1); // two decimals and the unit
    if (integer.size() == 3)
        return integer + rest.mid(2);
    if (integer.size() == 2)
        return integer + u'.' + rest.left(1) + rest.mid(2);
    return text;
}

// Reads a size text back to bytes by its unit suffix; a text without a known unit gives 0. The
// result is only as exact as the text: 16128 is written as "15.7KB" and reads back as 16076. Do
// not use it where the exact size matters.
quint64 KVFunctionTools::antiFormatFileSize(const QString &text)
{
    if (text.isEmpty())
        return 0;
    // The zero text is localised and may not end in a known unit, so it is compared whole before
    // the suffixes are looked at.
    if (text == zeroSizeText())
        return 0;
    const auto number = [&text](qsizetype unitLength) {
        return kv::objc::doubleValue(QVariant(text.left(text.size() - unitLength)));
    };
    if (text.endsWith(QLatin1String("bytes"))) {
        // Byte counts are whole numbers and are read as integers, so they come back exactly.
        const qint64 count = kv::objc::longLongValue(QVariant(text.left(text.size() - 5)));
        return count < 0 ? 0 : static_cast<quint64>(count);
    }
    // Kilo- and megabytes are read in single precision, as they always were; larger units in
    // double. Terabytes are read too, so every size this client writes reads back.
    if (text.endsWith(QLatin1String("KB")))
        return byteCount(static_cast<float>(number(2)) * 1024.0f);
    if (text.endsWith(QLatin1String("MB")))
        return byteCount(static_cast<float>(number(2)) * 1024.0f * 1024.0f);
    if (text.endsWith(QLatin1String("GB")))
        return byteCount(number(2) * 1024.0 * 1024.0 * 1024.0);
    if (text.endsWith(QLatin1String("TB")))
        return byteCount(number(2) * 1024.0 * 1024.0 * 1024.0 * 1024.0);
    return 0;
}

// Two digits are a minimum width: 3661 gives "01:01:01", and 360000 gives "100:00:00" because
// hours do not roll over into days.
QString KVFunctionTools::formattedSecond(qint64 seconds)
{
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 rest = seconds % 60;
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                             static_cast<long long>(rest));
}

QString KVFunctionTools::timeFromTimestamp(quint64 timestamp, const QString &formatter)
{
    // Beyond the year 9999 no calendar date is shown.
    constexpr quint64 kLastSecond = 253402300799ULL;
    // Only a null pattern is refused here; an empty but non-null one goes on to ICU.
    if (timestamp > kLastSecond || formatter.isNull())
        return QStringLiteral("");
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(toIcu(formatter), status);
    if (U_FAILURE(status)) {
        kv::SystemLog::write(QStringLiteral("date pattern refused: %1 (%2)").arg(formatter, QString::fromLatin1(u_errorName(status))));
        return QStringLiteral("");
    }
    icu::UnicodeString out;
    icu::FieldPosition position;
    // ICU counts dates in milliseconds, the timestamp in seconds. The formatter was made without a
    // locale or zone, so ICU's defaults for both apply.
    format.format(static_cast<UDate>(timestamp) * 1000.0, out, position, status);
    if (U_FAILURE(status)) {
        kv::SystemLog::write(QStringLiteral("date not formatted: %1 (%2)").arg(formatter, QString::fromLatin1(u_errorName(status))));
        return QStringLiteral("");
    }
    return fromIcu(out);
}

QString KVFunctionTools::weekdayStringFromDate(const QDateTime &date, const QString &language)
{
    static const char16_t *const kChinese[] = {u"星期日", u"星期一", u"星期二", u"星期三", u"星期四", u"星期五", u"星期六"};
    static const char *const kOther[] = {"Sun.", "Mon.", "Tues.", "Wed.", "Thur.", "Fri.", "Sat."};
    if (!date.isValid())
        return QStringLiteral("");
    // The weekday is the one in Shanghai, whatever zone the date carries: Saturday 20:00 UTC is
    // Sunday 04:00 there, so 7 % 7 picks entry 0. Both tables must therefore start with Sunday.
    const QDateTime local = date.toTimeZone(QTimeZone(QByteArrayLiteral("Asia/Shanghai")));
    const int index = local.date().dayOfWeek() % 7; // Qt counts Monday 1 .. Sunday 7
    // Only the bare code "zh" selects Chinese; a longer tag such as "zh-Hans" gets the English
    // names.
    if (language == QLatin1String("zh"))
        return QString::fromUtf16(kChinese[index]);
    return QString::fromLatin1(kOther[index]);
}

QString KVFunctionTools::firstCharactor(const QString &text)
{
    if (text.isEmpty())
        return {};
    // Made once; a transliterator is not safe for two threads at a time.
    static QMutex mutex;
    static std::unique_ptr<icu::Transliterator> transliterator;
    static bool made = false;
    icu::UnicodeString latin = toIcu(text);
    {
        QMutexLocker locker(&mutex);
        if (!made) {
            // Set before the attempt, so a failed creation is logged once and not tried again on
            // each call. Without a transliterator the text's own first character is used.
            made = true;
            UErrorCode status = U_ZERO_ERROR;
            transliterator.reset(icu::Transliterator::createInstance(
                "Han-Latin; NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, status));
            if (U_FAILURE(status)) {
                kv::SystemLog::write(QStringLiteral("no transliteration: %1").arg(QString::fromLatin1(u_errorName(status))));
                transliterator.reset();
            }
        }
        if (transliterator)
            transliterator->transliterate(latin);
    }
    // "张三" becomes "zhang san" once the tone marks are removed, and so yields "Z".
    const QString result = fromIcu(latin).trimmed().toUpper();
    if (result.isEmpty())
        return {};
    // One character, a surrogate pair kept whole.
    return result.left(result.at(0).isHighSurrogate() && result.size() > 1 ? 2 : 1);
}

QString KVFunctionTools::numberSuitScanf(const QString &number)
{
    // Four characters after the third are masked: "12345678901" becomes "123****8901". Seven is
    // the shortest text that holds them all; anything shorter is returned unmasked.
    if (number.size() < 7)
        return number;
    QString masked = number;
    return masked.replace(3, 4, QStringLiteral("****"));
}

// True means the text is not empty and holds none of the refused characters. "é" passes as "e",
// while a Chinese character turns into "?" and makes the answer false.
bool KVFunctionTools::hasSpecialChar(const QString &text)
{
    // The text as ASCII: accents dropped, any other character that has no ASCII form
    // becomes "?" (which is itself refused below).
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString ascii;
    ascii.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing)
            continue;
        ascii += c.unicode() < 0x80 ? c : QChar(u'?');
    }
    static const QRegularExpression allowed(QStringLiteral("\\A[^\\\\/<>*?:\"|]+\\z"));
    return allowed.match(ascii).hasMatch();
}

bool KVFunctionTools::isStream(const QString &text)
{
    static const char *const kSchemes[] = {"HTTP://", "http://", "https://", "HTTPS://", "rtmp://", "rtsp://", "mms://"};
    for (const char *scheme : kSchemes) {
        if (text.contains(QLatin1String(scheme)))
            return true;
    }
    return false;
}
