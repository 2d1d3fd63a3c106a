#pragma once

#include <QString>

#include <memory>

// A rectangular map area given by its upper-left and lower-right corners, in degrees.
struct KVCoordinate2DInfo
{
    float leftUpLongitude = 0.0f;
    float leftUpLatitude = 0.0f;
    float rightDownLongitude = 0.0f;
    float rightDownLatitude = 0.0f;
};

using KVCoordinate2DInfoPtr = std::shared_ptr<KVCoordinate2DInfo>;
