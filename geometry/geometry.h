// Integer-only 3D geometry: sine and cosine in whole degrees from a table scaled by 100,
// a 4 x 4 world matrix, point transformation, an oblique projection and the turning
// direction of three projected points. No floating point anywhere.
#ifndef GEOMETRY_H
#define GEOMETRY_H

// 100 * sin(i degrees) for i = 0..90, truncated toward zero (so 30 degrees gives 49).
extern const short tsin[91];

// [row][column]. Rows 0..2: rotation * 100 in columns 0..2, translation * 100 in column 3.
typedef short tmatrix[4][4];

// The world matrix: zero until the first initWorld, then written whole by every initWorld.
extern tmatrix m;

// Angles are whole degrees; any value is reduced modulo 360. Results are scaled by 100.
int fsin(short alpha);
int fcos(short alpha);

// Integer part of the tangent (not scaled): fsin / fcos truncated toward zero.
// Where the table cosine is 0 (90 degrees plus any multiple of 180) there is no quotient:
// the result is INT_MAX when the sine is positive (90, 450, -270, ...) and -INT_MAX when
// it is negative (270, -90, ...).
int ftan(short alpha);

// Fills m with Rx(alpha) * Ry(beta) * Rz(gamma) scaled by 100 and the translation
// (x0, y0, z0) * 100. Translations must lie within +-327 to fit 16 bits after scaling.
void initWorld(short alpha, short beta, short gamma, int x0, int y0, int z0);

// po[0..2] = m * pi, 100 times the rotated and translated point, each narrowed to 16 bits.
// po must not be pi: pi is read again for every row.
void matrixProd(short* pi, short* po);

// p[0..2] /= 200, truncating toward zero: half the point in world units.
void normalize(short* p);

// Oblique projection: x and y move by half of z (truncated toward zero); z is kept.
void perspective(short* p);

// z of the cross product (d - c) x (e - d), from x and y only: > 0 counter-clockwise with
// y pointing up, < 0 clockwise, 0 collinear. Clamped to -32768..32767 so the sign stays
// right for triangles too large for a 16-bit product.
short vectorZProduct(short* c, short* d, short* e);

#endif
