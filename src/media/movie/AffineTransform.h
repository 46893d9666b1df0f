#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace lumo {

struct PointF {
    double x = 0;
    double y = 0;
};

struct SizeF {
    double width = 0;
    double height = 0;
};

struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};

// A 2-D affine map in the row-vector convention of movie track matrices:
// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    PointF apply(PointF p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }

    // This transform followed by other.
    AffineTransform then(const AffineTransform& o) const {
        return {a * o.a + b * o.c, a * o.b + b * o.d,          c * o.a + d * o.c,
                c * o.b + d * o.d, tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
    }

    // The smallest upright rectangle holding the image of r.
    RectF apply(const RectF& r) const {
        PointF p[4] = {apply(PointF{r.minX(), r.minY()}), apply(PointF{r.maxX(), r.minY()}),
                       apply(PointF{r.minX(), r.maxY()}), apply(PointF{r.maxX(), r.maxY()})};
        double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (auto& q : p) {
            x0 = std::fmin(x0, q.x);
            x1 = std::fmax(x1, q.x);
            y0 = std::fmin(y0, q.y);
            y1 = std::fmax(y1, q.y);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }

    // The 3x3 track-header matrix as stored in movie files: a, b, u, c, d, v, tx, ty, w with u, v,
    // w in 2.30 fixed point and the rest in 16.16.
    static AffineTransform fromTrackMatrix(const std::array<std::int32_t, 9>& m) {
        constexpr double one = 65536.0;
        return {m[0] / one, m[1] / one, m[3] / one, m[4] / one, m[6] / one, m[7] / one};
    }
    std::array<std::int32_t, 9> trackMatrix() const {
        auto fixed = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); };
        return {fixed(a), fixed(b), 0, fixed(c), fixed(d), 0, fixed(tx), fixed(ty), 1 << 30};
    }
};

} // namespace lumo
