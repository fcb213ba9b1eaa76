#include "geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

double sinDeg(int a) { return std::sin(std::fmod(a, 360.0) * kPi / 180.0); }
double cosDeg(int a) { return std::cos(std::fmod(a, 360.0) * kPi / 180.0); }

TEST(geometry, TrigEdgeCases) {
    struct Case {
        const char* fn;
        int (*f)(short);
        short alpha;
        int expected;
    };
    const Case cases[] = {
        {"fsin", fsin, 0, 0},
        {"fsin", fsin, 30, 49},  // truncated table value, not 50
        {"fsin", fsin, 90, 100},
        {"fsin", fsin, 91, 99},  // first angle folded back into the table
        {"fsin", fsin, 179, 1},
        {"fsin", fsin, 180, 0},
        {"fsin", fsin, 181, -1},
        {"fsin", fsin, 270, -100},
        {"fsin", fsin, 359, -1},
        {"fsin", fsin, 360, 0},
        {"fsin", fsin, 450, 100},
        {"fsin", fsin, -1, -1},
        {"fsin", fsin, -90, -100},
        {"fsin", fsin, -360, 0},  // reduces to 360, must not index past the table
        {"fsin", fsin, -720, 0},
        {"fsin", fsin, -32768, -13},  // -8 degrees; negation needs 32 bits
        {"fsin", fsin, 32767, 12},    // 7 degrees
        {"fcos", fcos, 0, 100},
        {"fcos", fcos, 90, 0},
        {"fcos", fcos, 180, -100},
        {"fcos", fcos, 270, 0},
        {"fcos", fcos, -90, 0},
        {"fcos", fcos, 360, 100},
        {"fcos", fcos, -32768, 99},
        // alpha + 90 leaves the 16-bit range above 32677; a wrapped sum would give
        // fsin(-32768) = -13, fsin(-32746) = 24 and fsin(-32679) = 98 here.
        {"fcos", fcos, 32677, 12},
        {"fcos", fcos, 32678, 13},
        {"fcos", fcos, 32700, 49},  // 300 degrees
        {"fcos", fcos, 32767, 99},  // 7 degrees
        {"ftan", ftan, 0, 0},
        {"ftan", ftan, 30, 0},  // 49 / 86
        {"ftan", ftan, 45, 1},
        {"ftan", ftan, 60, 1},
        {"ftan", ftan, 80, 5},   // 98 / 17
        {"ftan", ftan, 89, 99},  // 99 / 1
        {"ftan", ftan, 135, -1},
        {"ftan", ftan, -45, -1},
        // Cosine 0 in the table: the largest int with the sign of the sine.
        {"ftan", ftan, 90, INT_MAX},
        {"ftan", ftan, 450, INT_MAX},
        {"ftan", ftan, -270, INT_MAX},
        {"ftan", ftan, 270, -INT_MAX},
        {"ftan", ftan, -90, -INT_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(c.f(c.alpha), c.expected) << c.fn << "(" << c.alpha << ")";
}

TEST(geometry, TableIsTruncatedSine) {
    for (int i = 0; i <= 90; i++) EXPECT_EQ(tsin[i], static_cast<int>(100.0 * std::sin(i * kPi / 180.0))) << i;
}

// Every short angle, which covers -720..720 and both ends of the range. Truncation keeps
// the table under 1 from the exact value; the slack is for double rounding at 30 degrees.
TEST(geometry, SineAndCosineWithinOneOfExact) {
    const double tolerance = 1.0 + 1e-9;
    for (int a = -32768; a <= 32767; a++) {
        ASSERT_LE(std::fabs(fsin(static_cast<short>(a)) - 100.0 * sinDeg(a)), tolerance) << "fsin " << a;
        ASSERT_LE(std::fabs(fcos(static_cast<short>(a)) - 100.0 * cosDeg(a)), tolerance) << "fcos " << a;
    }
}

TEST(geometry, InitWorldWritesAllSixteenEntries) {
    struct Case {
        short alpha, beta, gamma;
        int x0, y0, z0;
        short expected[4][4];
    };
    const Case cases[] = {
        {0, 0, 0, 1, 2, 3, {{100, 0, 0, 100}, {0, 100, 0, 200}, {0, 0, 100, 300}, {0, 0, 0, 100}}},
        // sa = 70, ca = -70, sb = -34, cb = 93, sg = 93, cg = -34: mixed signs, so every
        // division must truncate toward zero (m[0][0] = -3162 / 100 = -31), and each triple
        // product is divided once (m[1][0] = 80920 / 10000 - 6510 / 100 = 8 - 65; dividing
        // twice would give 7 - 65).
        {135, -20, 110, -4, 5, -6, {{-31, -86, -34, -400}, {-57, 45, -65, 500}, {73, -1, -65, -600}, {0, 0, 0, 100}}},
    };
    for (const Case& k : cases) {
        std::memset(m, 0x55, sizeof m);
        initWorld(k.alpha, k.beta, k.gamma, k.x0, k.y0, k.z0);
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(m[r][c], k.expected[r][c])
                    << "m[" << r << "][" << c << "] for angles " << k.alpha << ", " << k.beta << ", " << k.gamma;
    }
}

TEST(geometry, TransformPipeline) {
    struct Case {
        short alpha, beta, gamma;
        int x0, y0, z0;
        short in[3];
        short prod[3];        // after matrixProd
        short normalized[3];  // after normalize
        short projected[3];   // after perspective
    };
    const Case cases[] = {
        {0, 0, 0, 1, 2, 3, {10, 20, 30}, {1100, 2200, 3300}, {5, 11, 16}, {13, 19, 16}},
        {0, 0, 90, 0, 0, 0, {10, 0, 0}, {0, 1000, 0}, {0, 5, 0}, {0, 5, 0}},
        {90, 0, 0, 0, 0, 0, {0, 10, 0}, {0, 0, 1000}, {0, 0, 5}, {2, 2, 5}},
        {0, 90, 0, 0, 0, 0, {10, 0, 0}, {0, 0, -1000}, {0, 0, -5}, {-2, -2, -5}},
        // z first, then x: (10,0,0) -> (0,10,0) -> (0,0,10); the other order leaves (0,10,0).
        {90, 0, 90, 0, 0, 0, {10, 0, 0}, {0, 0, 1000}, {0, 0, 5}, {2, 2, 5}},
        // Both divisions truncate toward zero: -300/200 = -1 and -3/2 = -1.
        {0, 0, 0, 0, 0, 0, {-3, 5, -7}, {-300, 500, -700}, {-1, 2, -3}, {-2, 1, -3}},
        // Extreme allowed translation.
        {0, 0, 0, 327, -327, 0, {0, 0, 0}, {32700, -32700, 0}, {163, -163, 0}, {163, -163, 0}},
        // Beyond the allowed range the stored sum keeps only its low 16 bits: 65400 - 65536.
        {0, 0, 0, 327, 0, 0, {327, 0, 0}, {-136, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "initWorld(" << c.alpha << ", " << c.beta << ", " << c.gamma << ", " << c.x0
                                        << ", " << c.y0 << ", " << c.z0 << ") point (" << c.in[0] << ", " << c.in[1]
                                        << ", " << c.in[2] << ")");
        initWorld(c.alpha, c.beta, c.gamma, c.x0, c.y0, c.z0);
        short in[3] = {c.in[0], c.in[1], c.in[2]};
        short p[3] = {-1, -1, -1};
        matrixProd(in, p);
        EXPECT_EQ(p[0], c.prod[0]);
        EXPECT_EQ(p[1], c.prod[1]);
        EXPECT_EQ(p[2], c.prod[2]);
        normalize(p);
        EXPECT_EQ(p[0], c.normalized[0]);
        EXPECT_EQ(p[1], c.normalized[1]);
        EXPECT_EQ(p[2], c.normalized[2]);
        perspective(p);
        EXPECT_EQ(p[0], c.projected[0]);
        EXPECT_EQ(p[1], c.projected[1]);
        EXPECT_EQ(p[2], c.projected[2]);
    }
}

// The rotation part of m against 100 * Rx(alpha) * Ry(beta) * Rz(gamma) in double.
//
// Tolerance: each table value is within 1 of 100 * sin (truncation). A product of k such
// values, scaled back by one division, is off by less than 1 per factor (each error is
// multiplied by the others, which are at most 1 after scaling), plus under 0.05 of
// second-order terms, plus under 1 for the truncating division. So an entry that is a
// single product of two values is within 3, sb itself within 1, and a sum of a two- and a
// three-factor product within 2 + 1 + 3 + 1 = 7.
TEST(geometry, InitWorldMatchesRotationProduct) {
    const double tolerance[3][3] = {{3.05, 3.05, 1.05}, {7.05, 7.05, 3.05}, {7.05, 7.05, 3.05}};

    auto mul = [](const double a[3][3], const double b[3][3], double out[3][3]) {
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    };

    double worst = 0;
    for (int alpha = -361; alpha <= 361; alpha += 7)
        for (int beta = -361; beta <= 361; beta += 7)
            for (int gamma = -361; gamma <= 361; gamma += 7) {
                const double sa = sinDeg(alpha), ca = cosDeg(alpha);
                const double sb = sinDeg(beta), cb = cosDeg(beta);
                const double sg = sinDeg(gamma), cg = cosDeg(gamma);
                const double rx[3][3] = {{1, 0, 0}, {0, ca, -sa}, {0, sa, ca}};
                const double ry[3][3] = {{cb, 0, sb}, {0, 1, 0}, {-sb, 0, cb}};
                const double rz[3][3] = {{cg, -sg, 0}, {sg, cg, 0}, {0, 0, 1}};
                double rxy[3][3], r[3][3];
                mul(rx, ry, rxy);
                mul(rxy, rz, r);

                initWorld(static_cast<short>(alpha), static_cast<short>(beta), static_cast<short>(gamma), 0, 0, 0);
                for (int i = 0; i < 3; i++)
                    for (int j = 0; j < 3; j++) {
                        const double err = std::fabs(m[i][j] - 100.0 * r[i][j]);
                        worst = std::max(worst, err);
                        ASSERT_LE(err, tolerance[i][j])
                            << "m[" << i << "][" << j << "] for angles " << alpha << ", " << beta << ", " << gamma;
                    }
            }
    RecordProperty("worst_error", std::to_string(worst));
}

TEST(geometry, VectorZProduct) {
    struct Case {
        short c[3], d[3], e[3];
        short expected;
    };
    const Case cases[] = {
        {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, 100},         // counter-clockwise
        {{0, 0, 0}, {10, 10, 0}, {10, 0, 0}, -100},        // clockwise
        {{0, 0, 0}, {5, 5, 0}, {10, 10, 0}, 0},            // collinear
        {{3, 4, 0}, {3, 4, 0}, {3, 4, 0}, 0},              // one point thrice
        {{0, 0, 99}, {10, 0, -7}, {10, 10, 500}, 100},     // z is not used
        {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, 100},         // negative coordinates
        {{0, 0, 0}, {32767, 0, 0}, {32767, 1, 0}, 32767},  // largest value kept exactly
        {{0, 0, 0}, {0, 128, 0}, {256, 128, 0}, -32768},   // smallest value kept exactly
        // Screen-sized triangles exceed 16 bits; narrowing would turn 50745 into -14791.
        {{0, 0, 0}, {255, 0, 0}, {255, 199, 0}, 32767},
        {{0, 0, 0}, {255, 199, 0}, {255, 0, 0}, -32768},
        // Differences of 17 bits: the products themselves leave 32 bits.
        {{-32768, -32768, 0}, {32767, -32768, 0}, {32767, 32767, 0}, 32767},
        {{-32768, -32768, 0}, {32767, 32767, 0}, {32767, -32768, 0}, -32768},
    };
    for (const Case& k : cases) {
        short c[3] = {k.c[0], k.c[1], k.c[2]};
        short d[3] = {k.d[0], k.d[1], k.d[2]};
        short e[3] = {k.e[0], k.e[1], k.e[2]};
        EXPECT_EQ(vectorZProduct(c, d, e), k.expected)
            << "(" << c[0] << "," << c[1] << ") (" << d[0] << "," << d[1] << ") (" << e[0] << "," << e[1] << ")";
    }
}

}  // namespace
