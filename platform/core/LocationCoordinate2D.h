#pragma once

namespace kv {

// A geographic position in degrees, latitude first.
struct LocationCoordinate2D
{
    double latitude = 0.0;
    double longitude = 0.0;
};

} // namespace kv
