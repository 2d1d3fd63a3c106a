// Feeds arbitrary script-message bodies to the page bridge's decoder: nothing may crash,
// hang or read out of bounds, and a decoded message must have the shape the listener relies
// on. Links QtCore and the decoder alone, no web engine.

#include "app/bridge/KVJSWireFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // The page's text reaches the decoder as UTF-16, lone surrogates and all: the first byte
    // chooses between reading the input as UTF-8 and taking it as raw UTF-16 units.
    if (size < 1)
        return 0;
    const char *data = reinterpret_cast<const char *>(bytes + 1);
    const auto length = static_cast<qsizetype>(size - 1);
    const QString body = (bytes[0] & 1) ? QString::fromUtf8(data, length)
                                        : QString(reinterpret_cast<const QChar *>(data), length / 2);

    QString error;
    const std::optional<KVJSMessage> message = KVJSWireFormat::decodeMessage(body, &error);
    if (!message) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    if (!message->hasArguments && !message->arguments.isEmpty())
        std::abort();
    for (const KVJSMessage::Argument &argument : message->arguments) {
        // Whatever was decoded goes back into the page safely.
        const QString script = KVJSWireFormat::replyScript(argument.value, false, {argument.value});
        if (!script.startsWith(QStringLiteral("EasyJS.invokeCallback(\"")) || !script.endsWith(QStringLiteral(");")))
            std::abort();
    }
    (void)KVJSWireFormat::returnValueScript(message->selector);
    return 0;
}
