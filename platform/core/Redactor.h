#pragma once

#include <QString>
#include <QStringView>
#include <QVariant>

namespace kv {

// Hides secrets before anything is logged. A name is secret when one of its words (split
// at "-", "_", blanks and case changes, in any case) is token, pwd, pw, password, passwd,
// secret, sign, signature, ssig, kid, ak, key, auth, cookie or pin, when two of its words
// read verify code, access code, app key or js code, or when it merely contains token,
// password, passwd, secret, cookie, authoriz/authoris (authorization, proxy-authorisation),
// credential or passphrase (as in "accesstoken"). The user information of an address ("http://user:pass@host") is hidden
// as well.
//
// Values are redacted on the value itself (`redactValue`) wherever a log line is made of
// one; the text pass (`redact`) is the second net for every line that reaches a log.
class Redactor
{
public:
    static constexpr QStringView kHidden = u"***";

    static bool isSecretName(QStringView name);

    // A copy of `value` in which every member under a secret name, of any type and at any
    // depth, holds "***"; texts that hold JSON are redacted inside as well.
    static QVariant redactValue(const QVariant &value);

    // A line with the values after secret names replaced by ***: JSON members (also JSON
    // held inside a JSON string, single-quoted, object and list values), "key = value" pairs,
    // headers, query and form parameters. A quote, separator or blank is read as the character
    // it stands for however it is written: URL-encoded to any depth (a query inside a query,
    // "+" for a form's blank), as an HTML reference ("&quot;", "&#034;", "&#x27;", "&apos;",
    // escaped once more as "&amp;quot;") or as a JSON "\u0022" escape. The rest of the line
    // keeps its shape.
    static QString redact(const QString &line);

    // A line longer than `most` characters cut to its first `most`, then redacted, with
    // "… [N more characters]" after it: a long line costs no more than its kept part, and a
    // secret the cut runs through is hidden as a whole, never shown in part. Shorter lines
    // are only redacted.
    static QString redactCut(const QString &line, qsizetype most);
};

} // namespace kv
