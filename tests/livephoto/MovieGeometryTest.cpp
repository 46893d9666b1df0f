// The re-framing geometry: render size, scale and frame transform for aspect-fill crops.
#include "livephoto/LivePhotoMovie.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumo {
namespace {

using LivePhotoMovie::normalizeGeometry;

struct GeometryCase {
    const char* name;
    SizeF natural;
    AffineTransform preferred;
    SizeF target;
    bool reframe;
    int width, height; // render size (when reframed)
    double scale;
    double tx, ty; // translation of the frame transform
};

// Quarter turn as cameras store portrait clips: x' = -y + h, y' = x.
AffineTransform quarterTurn(double h) {
    return {0, 1, -1, 0, h, 0};
}

const GeometryCase geometryCases[] = {
    {"narrowerTarget", {1920, 1080}, {}, {1080, 1440}, true, 810, 1080, 1.0, -555, 0},
    {"downscaled", {3840, 2160}, {}, {1440, 1080}, true, 1920, 1440, 2.0 / 3.0, -320, 0},
    {"portraitSource", {1080, 1920}, {}, {1440, 1080}, true, 1080, 810, 1.0, 0, -555},
    {"roundsHalfAway", {5, 10}, {}, {2, 1}, true, 5, 3, 1.0, 0, -3.5},
    {"oddWidth", {2000, 1000}, {}, {1001, 1000}, true, 1001, 1000, 1.0, -499.5, 0},
    {"sameAspect", {1920, 1080}, {}, {1440, 810}, false, 0, 0, 1, 0, 0},
    {"nearlySame", {1435, 1080}, {}, {1440, 1080}, false, 0, 0, 1, 0, 0},
    {"justDifferent", {1470, 1080}, {}, {1440, 1080}, true, 1440, 1080, 1.0, -15, 0},
    // A stored 1920x1080 clip turned a quarter: display 1080x1920; the turn is folded into the
    // frame transform (which maps the stored frame straight into the render frame).
    {"rotatedClip",
     {1920, 1080},
     quarterTurn(1080),
     {1440, 1080},
     true,
     1080,
     810,
     1.0,
     1080,
     -555},
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.name;
}

class GeometryTable : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTable, MatchesTheWorkedExample) {
    const GeometryCase& c = GetParam();
    auto g = normalizeGeometry(c.natural, c.preferred, c.target);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->reframe, c.reframe);
    if (!c.reframe) {
        return;
    }
    EXPECT_EQ(g->renderWidth, c.width);
    EXPECT_EQ(g->renderHeight, c.height);
    EXPECT_NEAR(g->scale, c.scale, 1e-12);
    EXPECT_LE(g->scale, 1.0);
    EXPECT_NEAR(g->frameTransform.tx, c.tx, 1e-9);
    EXPECT_NEAR(g->frameTransform.ty, c.ty, 1e-9);
    // The transformed frame covers the render frame and is centred on it.
    RectF r = g->frameTransform.apply(RectF{0, 0, c.natural.width, c.natural.height});
    EXPECT_LE(r.minX(), 1e-9);
    EXPECT_LE(r.minY(), 1e-9);
    EXPECT_GE(r.maxX(), c.width - 1e-9);
    EXPECT_GE(r.maxY(), c.height - 1e-9);
    EXPECT_NEAR(r.minX() + r.maxX(), c.width, 1e-9);
    EXPECT_NEAR(r.minY() + r.maxY(), c.height, 1e-9);
    // The side that was limited stays within 1440 (the other follows the target's proportions).
    EXPECT_LE(std::min(c.width, c.height), 1440);
}

INSTANTIATE_TEST_SUITE_P(Examples, GeometryTable, ::testing::ValuesIn(geometryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MovieGeometry, QuarterTurnMapsStoredCornersIntoTheRenderFrame) {
    auto g = normalizeGeometry({1920, 1080}, quarterTurn(1080), {1440, 1080});
    ASSERT_TRUE(g);
    // Stored top-left goes to the right edge, 555 above the render frame's top.
    PointF p = g->frameTransform.apply(PointF{0, 0});
    EXPECT_NEAR(p.x, 1080, 1e-9);
    EXPECT_NEAR(p.y, -555, 1e-9);
    // The stored frame's centre lands on the render frame's centre.
    PointF c = g->frameTransform.apply(PointF{960, 540});
    EXPECT_NEAR(c.x, 540, 1e-9);
    EXPECT_NEAR(c.y, 405, 1e-9);
}

TEST(MovieGeometry, DegenerateDisplaySizesGiveNoGeometry) {
    const double nan = std::nan("");
    EXPECT_FALSE(normalizeGeometry({0, 1080}, {}, {1440, 1080}));
    EXPECT_FALSE(normalizeGeometry({1920, 0}, {}, {1440, 1080}));
    EXPECT_FALSE(normalizeGeometry({nan, 1080}, {}, {1440, 1080}));
    // A transform that flattens the frame.
    EXPECT_FALSE(normalizeGeometry({1920, 1080}, AffineTransform::scale(0, 1), {1440, 1080}));
}

TEST(MovieGeometry, MirroredTransformsUseAbsoluteSizes) {
    auto g = normalizeGeometry({1920, 1080}, AffineTransform::scale(-1, 1), {1080, 1440});
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->reframe);
    EXPECT_EQ(g->renderWidth, 810);
    EXPECT_EQ(g->renderHeight, 1080);
    RectF r = g->frameTransform.apply(RectF{0, 0, 1920, 1080});
    EXPECT_NEAR(r.minX(), -555, 1e-9);
}

} // namespace
} // namespace lumo
