/*
 * Tests the conversions between WGS-84, GCJ-02 and BD-09 coordinates through their properties
 * instead of tables of outputs. Points outside a box around China must pass through the WGS-84 and
 * GCJ-02 pair unchanged, while points inside must move by a plausible distance and come back with
 * a small error. The Baidu conversions are checked alone and then as a chain through GCJ-02.
 * Differences and tolerances are in degrees.
 */
#include "sdk/core/DMLocationConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using C = DMLocationConverter::Coordinate;

TEST(LocationConverter, OutsideChinaNothingMoves)
{
    // Latitude 48.8 lies within the box's range, so the longitude alone puts this point outside.
    // The comparison is exact because an untouched value has no rounding error.
    const C paris{48.8, 2.3};
    for (C result : {DMLocationConverter::wgs84ToGcj02(paris), DMLocationConverter::gcj02ToWgs84(paris)}) {
        EXPECT_EQ(result.latitude, paris.latitude);
        EXPECT_EQ(result.longitude, paris.longitude);
    }
}

TEST(LocationConverter, ChinaBoxBoundsAreInclusive)
{
    struct Case
    {
        double lat, lon;
        bool out;
    };
    // Several rows step over a bound by 0.0001: latitude 0.8293 is inside and 0.8292 is outside.
    // One coordinate out of range, or infinite, is enough to put the point outside.
    const Case cases[] = {
        {0.8293, 72.004, false},    {55.8271, 137.8347, false}, {0.8292, 72.004, true},  {55.8272, 100.0, true},
        {30.0, 72.0039, true},      {30.0, 137.8348, true},     {39.9, 116.4, false},    {-30.0, 116.4, true},
        {std::numeric_limits<double>::infinity(), 100.0, true}, {30.0, -std::numeric_limits<double>::infinity(), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DMLocationConverter::outOfChina(c.lat, c.lon), c.out) << c.lat << "," << c.lon;
    // The bounds themselves are converted.
    const C corner = DMLocationConverter::wgs84ToGcj02({0.8293, 72.004});
    EXPECT_NE(corner.latitude, 0.8293);
}

TEST(LocationConverter, GcjRoundTripIsCloseButNotExact)
{
    const C points[] = {{39.9087, 116.3975}, {31.2304, 121.4737}, {22.5431, 114.0579}, {43.8256, 87.6168}};
    for (const C &p : points) {
        SCOPED_TRACE(p.latitude);
        const C gcj = DMLocationConverter::wgs84ToGcj02(p);
        // The datum shift in China is a few hundred metres.
        const double shift = std::hypot(gcj.latitude - p.latitude, gcj.longitude - p.longitude);
        // A thousandth of a degree of latitude is about 111 metres, so the two limits admit shifts
        // from roughly a hundred metres to a kilometre.
        EXPECT_GT(shift, 1e-3);
        EXPECT_LT(shift, 1e-2);
        const C back = DMLocationConverter::gcj02ToWgs84(gcj);
        EXPECT_GT(std::hypot(back.latitude - p.latitude, back.longitude - p.longitude), 0.0)
            << "one inverse step does not undo the shift exactly";
    }
    // Across the whole box one inverse step stays within about ten metres.
    double worst = 0.0;
    // Half-degree steps from the lower bounds give 110 latitudes and 132 longitudes, 14,520 points
    // in all. Keeping the maximum lets a single bad point fail the test.
    for (double lat = 0.8293; lat <= 55.8271; lat += 0.5) {
        for (double lon = 72.004; lon <= 137.8347; lon += 0.5) {
            const C back = DMLocationConverter::gcj02ToWgs84(DMLocationConverter::wgs84ToGcj02({lat, lon}));
            worst = std::max(worst, std::hypot(back.latitude - lat, back.longitude - lon));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(LocationConverter, BaiduRoundTripWithinTheCorrectionTerms)
{
    const C p{39.915, 116.404};
    const C bd = DMLocationConverter::gcj02ToBd09(p);
    // The fixed offsets plus the small radius and angle terms.
    EXPECT_NEAR(bd.latitude - p.latitude, 0.006, 5e-4);
    EXPECT_NEAR(bd.longitude - p.longitude, 0.0065, 5e-4);
    const C back = DMLocationConverter::bd09ToGcj02(bd);
    EXPECT_NEAR(back.latitude, p.latitude, 1e-6);
    EXPECT_NEAR(back.longitude, p.longitude, 1e-6);
    // At least one axis must differ after the round trip, so converted coordinates should not be
    // compared for equality with their source.
    EXPECT_FALSE(back.latitude == p.latitude && back.longitude == p.longitude);

    const C wgs{39.9087, 116.3975};
    const C viaGcj = DMLocationConverter::gcj02ToBd09(DMLocationConverter::wgs84ToGcj02(wgs));
    const C direct = DMLocationConverter::wgs84ToBd09(wgs);
    // Exact equality holds only if the direct call does the same arithmetic in the same order as
    // the two separate steps.
    EXPECT_EQ(direct.latitude, viaGcj.latitude);
    EXPECT_EQ(direct.longitude, viaGcj.longitude);
    const C home = DMLocationConverter::bd09ToWgs84(direct);
    // The tolerance is a hundred times wider than for the Baidu step alone, because the way home
    // also includes the approximate step from GCJ-02 to WGS-84.
    EXPECT_NEAR(home.latitude, wgs.latitude, 1e-4);
    EXPECT_NEAR(home.longitude, wgs.longitude, 1e-4);
}

TEST(LocationConverter, NonsenseInputGivesNumbersOrNanNeverACrash)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const C inputs[] = {{nan, nan}, {inf, -inf}, {1e308, 1e308}, {-1e308, 100.0}, {30.0, nan}};
    for (const C &p : inputs) {
        // All six functions have the same signature, which lets the list deduce one pointer type.
        // Their results are dropped, since the only demand here is that each call returns.
        for (auto convert : {&DMLocationConverter::wgs84ToGcj02, &DMLocationConverter::gcj02ToWgs84,
                             &DMLocationConverter::wgs84ToBd09, &DMLocationConverter::gcj02ToBd09,
                             &DMLocationConverter::bd09ToGcj02, &DMLocationConverter::bd09ToWgs84})
            (void)convert(p);
    }
    // A coordinate far outside the world is outside China and stays as it is.
    const C far = DMLocationConverter::wgs84ToGcj02({1e308, 1e308});
    EXPECT_EQ(far.latitude, 1e308);
}

} // namespace
