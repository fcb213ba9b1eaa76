// Fixed-point 3D geometry, scaled by 100. Integer arithmetic only: the chip has no FPU.
#include "geometry.h"

#include <stdint.h>

// The chip C library's <limits.h> is not available freestanding; int is 32 bits on both targets.
static_assert(sizeof(int) == 4, "ftan returns INT32_MAX as the largest int");

// clang-format off
const short tsin[91] = {
    0,   1,  3,  5,  6,  8, 10, 12, 13, 15,
    17, 19, 20, 22, 24, 25, 27, 29, 30, 32,
    34, 35, 37, 39, 40, 42, 43, 45, 46, 48,
    49, 51, 52, 54, 55, 57, 58, 60, 61, 62,
    64, 65, 66, 68, 69, 70, 71, 73, 74, 75,
    76, 77, 78, 79, 80, 81, 82, 83, 84, 85,
    86, 87, 88, 89, 89, 90, 91, 92, 92, 93,
    93, 94, 95, 95, 96, 96, 97, 97, 97, 98,
    98, 98, 99, 99, 99, 99, 99, 99, 99, 99,
    100,
};
// clang-format on

tmatrix m;

int fsin(short alpha) {
    int a = alpha;  // 32 bits, so negating -32768 is safe
    int sign = 1;

    if (a < 0)
        a = 360 - (-a) % 360;  // a negative multiple of 360 lands on 360, which folds to 0 below
    else
        a = a % 360;
    if (a >= 180) {
        a -= 180;
        sign = -1;
    }
    if (a >= 91) a = 180 - a;
    return tsin[a] * sign;
}

int fcos(short alpha) {
    // Reduce before adding 90: alpha + 90 itself would wrap in 16 bits above 32677
    // and give the cosine of an unrelated angle.
    return fsin((short)(alpha % 360 + 90));
}

int ftan(short alpha) {
    int s = fsin(alpha);
    int c = fcos(alpha);

    if (c == 0) return s < 0 ? -INT32_MAX : INT32_MAX;
    return s / c;
}

// v * 100 kept to its low 16 bits; done unsigned so that an out-of-range v wraps
// instead of overflowing int.
static short scale100(int v) { return (short)((uint32_t)v * 100u); }

void initWorld(short alpha, short beta, short gamma, int x0, int y0, int z0) {
    int sa = fsin(alpha), ca = fcos(alpha);
    int sb = fsin(beta), cb = fcos(beta);
    int sg = fsin(gamma), cg = fcos(gamma);

    // Each product is divided once, as a whole, so the rounding stays within a few units.
    m[0][0] = (short)(cg * cb / 100);
    m[0][1] = (short)(-sg * cb / 100);
    m[0][2] = (short)sb;
    m[0][3] = scale100(x0);

    m[1][0] = (short)(cg * sb * sa / 10000 + sg * ca / 100);
    m[1][1] = (short)(cg * ca / 100 - sg * sb * sa / 10000);
    m[1][2] = (short)(-cb * sa / 100);
    m[1][3] = scale100(y0);

    m[2][0] = (short)(sg * sa / 100 - cg * sb * ca / 10000);
    m[2][1] = (short)(sg * sb * ca / 10000 + sa * cg / 100);
    m[2][2] = (short)(cb * ca / 100);
    m[2][3] = scale100(z0);

    m[3][0] = 0;
    m[3][1] = 0;
    m[3][2] = 0;
    m[3][3] = 100;
}

void matrixProd(short* pi, short* po) {
    for (int i = 0; i < 3; i++) {
        // Each 16 x 16-bit product fits an int; the sum is kept modulo 2^32 because only
        // its low 16 bits are stored, and a hand-filled m must not overflow into undefined
        // behaviour.
        uint32_t k = (uint32_t)(pi[0] * m[i][0]) + (uint32_t)(pi[1] * m[i][1]) + (uint32_t)(pi[2] * m[i][2]);
        po[i] = (short)(k + (uint32_t)m[i][3]);
    }
}

void normalize(short* p) {
    for (int i = 0; i < 3; i++) p[i] = (short)(p[i] / 200);
}

void perspective(short* p) {
    int h = p[2] / 2;

    p[0] = (short)(p[0] + h);
    p[1] = (short)(p[1] + h);
}

short vectorZProduct(short* c, short* d, short* e) {
    int a0 = d[0] - c[0];
    int a1 = d[1] - c[1];
    int b0 = e[0] - d[0];
    int b1 = e[1] - d[1];
    // Differences reach 17 bits, so the products need 64; a triangle of about 180 pixels
    // on a side already exceeds 16 bits, and wrapping would flip the sign that callers test.
    int64_t z = (int64_t)a0 * b1 - (int64_t)a1 * b0;

    if (z > 32767) return 32767;
    if (z < -32768) return -32768;
    return (short)z;
}
