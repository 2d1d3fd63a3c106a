#pragma once

#include <cstdint>

namespace kv::sim {

// The local side of one transfer machinery: the C callbacks the engine reads files with, as
// the client registered them. The transfer service has a set of its own, with the permission
// callbacks it asks before and after it touches a local item.
struct SimTransferLocalStreams
{
    const char *(*open)(const char *path) = nullptr;
    int64_t (*read)(const char *key, char *buffer, uint64_t length) = nullptr;
    void (*close)(const char *key) = nullptr;
    uint64_t (*childInfo)(const char *path) = nullptr;
    void (*notify)(bool upload, const char *path) = nullptr;
    bool (*openPermission)(const char *path) = nullptr;
    bool (*pausePermission)(const char *path) = nullptr;
    bool (*closePermission)(const char *path) = nullptr;
    bool pro = false; // the transfer service's form of the child information
};

} // namespace kv::sim
