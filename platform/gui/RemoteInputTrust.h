#pragma once

namespace kv {

// Remote input is trusted where the X server of the session offers the XTest extension, the
// road input injection takes; without a display (or without XTest) it is not.
bool remoteInputTrusted();

} // namespace kv
