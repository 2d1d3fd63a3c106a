#pragma once

#include "platform/core/LocationCoordinate2D.h"

// Converts positions between WGS-84 (what cameras record), GCJ-02 (maps of mainland China)
// and BD-09 (a further offset of GCJ-02). Outside the China box WGS-84 and GCJ-02 agree.
class DMLocationConverter
{
public:
    using Coordinate = kv::LocationCoordinate2D;

    static Coordinate wgs84ToGcj02(Coordinate location);
    static Coordinate gcj02ToWgs84(Coordinate location);
    static Coordinate wgs84ToBd09(Coordinate location);
    static Coordinate gcj02ToBd09(Coordinate location);
    static Coordinate bd09ToGcj02(Coordinate location);
    static Coordinate bd09ToWgs84(Coordinate location);

    // The offset polynomials, of x = longitude - 105 and y = latitude - 35.
    static double transformLat(double x, double y);
    static double transformLon(double x, double y);
    // The bounds themselves count as inside.
    static bool outOfChina(double lat, double lon);
    static Coordinate gcj02Encrypt(double lat, double lon);
    // One inverse step: close to, not exactly, the inverse of gcj02Encrypt.
    static Coordinate gcj02Decrypt(double lat, double lon);
    static Coordinate bd09Encrypt(double lat, double lon);
    static Coordinate bd09Decrypt(double lat, double lon);
};
