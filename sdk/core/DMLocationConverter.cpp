/*
 * Converts positions between three coordinate systems from two pairs of primitive steps:
 * gcj02Encrypt and gcj02Decrypt link WGS-84 with GCJ-02, bd09Encrypt and bd09Decrypt link GCJ-02
 * with BD-09. GCJ-02 is the hub, so going between the outer two runs both steps through it. The
 * functions work on degrees and keep no state.
 */
#include "sdk/core/DMLocationConverter.h"

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
// gcj02Encrypt uses kA as the ellipsoid's long axis in metres and kEe as its squared eccentricity;
// kAOneMinusEe derives from both, so the three change together.
constexpr double kA = 6378245.0;
constexpr double kEe = 0.006693421622965943;
// a * (1 - ee), kept as the stored constant so results stay bit-for-bit stable.
constexpr double kAOneMinusEe = 6335552.717000426;

} // namespace

using Coordinate = DMLocationConverter::Coordinate;

Coordinate DMLocationConverter::wgs84ToGcj02(Coordinate location)
{
    return gcj02Encrypt(location.latitude, location.longitude);
}

Coordinate DMLocationConverter::gcj02ToWgs84(Coordinate location)
{
    return gcj02Decrypt(location.latitude, location.longitude);
}

Coordinate DMLocationConverter::wgs84ToBd09(Coordinate location)
{
    const Coordinate gcj = gcj02Encrypt(location.latitude, location.longitude);
    return bd09Encrypt(gcj.latitude, gcj.longitude);
}

Coordinate DMLocationConverter::gcj02ToBd09(Coordinate location)
{
    return bd09Encrypt(location.latitude, location.longitude);
}

Coordinate DMLocationConverter::bd09ToGcj02(Coordinate location)
{
    return bd09Decrypt(location.latitude, location.longitude);
}

Coordinate DMLocationConverter::bd09ToWgs84(Coordinate location)
{
    const Coordinate gcj = bd09ToGcj02(location);
    return gcj02Decrypt(gcj.latitude, gcj.longitude);
}

// At x = 0, y = 0 only the constant is left, -100. The fabs keeps the root real west of longitude
// 105, where x is negative.
double DMLocationConverter::transformLat(double x, double y)
{
    double r = -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
    r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    r += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
    r += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
    return r;
}

double DMLocationConverter::transformLon(double x, double y)
{
    double r = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
    r += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
    r += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
    r += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
    return r;
}

// A NaN fails all four comparisons, so it counts as inside and comes out of the formulas as NaN.
bool DMLocationConverter::outOfChina(double lat, double lon)
{
    return lon < 72.004 || lon > 137.8347 || lat < 0.8293 || lat > 55.8271;
}

Coordinate DMLocationConverter::gcj02Encrypt(double lat, double lon)
{
    if (outOfChina(lat, lon))
        return {lat, lon};
    double dLat = transformLat(lon - 105.0, lat - 35.0);
    double dLon = transformLon(lon - 105.0, lat - 35.0);
    const double radLat = lat / 180.0 * kPi;
    const double sinLat = std::sin(radLat);
    const double magic = 1.0 - kEe * sinLat * sinLat;
    const double sqrtMagic = std::sqrt(magic);
    // Turns metres into degrees: the divisor is the meridian's radius of curvature at this
    // latitude times pi. The longitude line below uses the parallel's radius, whose cosine cannot
    // reach zero within the box.
    dLat = (dLat * 180.0) / ((kAOneMinusEe / (magic * sqrtMagic)) * kPi);
    dLon = (dLon * 180.0) / (kA / sqrtMagic * std::cos(radLat) * kPi);
    return {lat + dLat, lon + dLon};
}

Coordinate DMLocationConverter::gcj02Decrypt(double lat, double lon)
{
    // Takes the offset found at the shifted point as if it were the offset at the unknown
    // original: if encrypting adds 0.002 here, 0.002 is subtracted.
    const Coordinate e = gcj02Encrypt(lat, lon);
    return {lat - (e.latitude - lat), lon - (e.longitude - lon)};
}

Coordinate DMLocationConverter::bd09Encrypt(double lat, double lon)
{
    const double x = lon;
    const double y = lat;
    // Works in polar form with longitude as x, ripples radius and angle slightly, then shifts: (0,
    // 0) becomes latitude 0.006, longitude 0.0065.
    const double z = std::sqrt(x * x + y * y) + 0.00002 * std::sin(y * kPi);
    const double theta = std::atan2(y, x) + 0.000003 * std::cos(x * kPi);
    return {z * std::sin(theta) + 0.006, z * std::cos(theta) + 0.0065};
}

Coordinate DMLocationConverter::bd09Decrypt(double lat, double lon)
{
    // The shift was added last, so it comes off first.
    const double x = lon - 0.0065;
    const double y = lat - 0.006;
    const double z = std::sqrt(x * x + y * y) - 0.00002 * std::sin(y * kPi);
    const double theta = std::atan2(y, x) - 0.000003 * std::cos(x * kPi);
    return {z * std::sin(theta), z * std::cos(theta)};
}
