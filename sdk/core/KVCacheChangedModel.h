#pragma once

#include <QString>

#include <memory>

// A notice that a cached list changed.
struct KVCacheChangedModel
{
    qint64 type = 0;
    qint64 flag = 0;
};

using KVCacheChangedModelPtr = std::shared_ptr<KVCacheChangedModel>;
