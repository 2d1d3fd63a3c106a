#pragma once

// The client's side of local files in the trial, in whichever process the service runs: the
// stream callbacks read each file from the disk as they go, as the client's own callbacks read,
// so a write to the file while it is sent reaches the service. The disk may be slowed, and a
// write may be armed to land when a reader of the file reaches a given byte: a rewrite that
// meets the read in its middle every time.

#include <QByteArray>

namespace kv::test::trial {

class TrialStreams
{
public:
    // Registers the callbacks (and permissive permission and notify callbacks) with the engine.
    static void install();
    // Each read waits this long first: a slow disk (0: not slow).
    static void setSlowUs(int microseconds);
    // Once a reader of `path` has read `at` bytes of it, before its next read, `content` is written
    // over the file in place (its size kept) and its access and modification times put back.
    static void armMidRead(const QByteArray &path, qint64 at, const QByteArray &content);
    // Whether the armed write was done; the arm is taken away.
    static bool disarm();
    // Whether the armed write was done (the arm stays).
    static bool fired();
    // Whether a stream of `path` is open now.
    static bool reading(const QByteArray &path);
};

} // namespace kv::test::trial
