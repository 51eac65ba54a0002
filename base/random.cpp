// The random source: lagged subtractive generator, modulus 2^31 - 1.
#include "base/random.h"

#include <cstdint>

namespace pbm {

namespace {

const int32_t rand_modulus = 2147483647;

// Products and differences of the table wrap around in 32 bits, as the generator's
// integer arithmetic has always done; the arithmetic is carried out unsigned so
// that the wrap-around is well defined.
int32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

double draw(RandState &rs) {
    if (++rs.a >= 55)
        rs.a = 0;
    if (++rs.b >= 55)
        rs.b = 0;
    int32_t v = wrap_sub(rs.table[rs.a], rs.table[rs.b]);
    if (v < 0)
        v += rand_modulus;
    rs.table[rs.a] = v;
    return v * 4.656612875245797e-10;
}

} // namespace

void rand_seed(RandState &rs, int seed) {
    rs.table[0] = wrap_mul(seed, 123413) % rand_modulus;
    for (int i = 1; i < 55; i++)
        rs.table[i] = wrap_mul(rs.table[i - 1], 123413) % rand_modulus;
    rs.seeded = 1;
    for (int i = 0; i < 3025; i++)
        draw(rs);
}

double rand_next(RandState &rs) {
    if (!rs.seeded)
        rand_seed(rs, 3127);
    return draw(rs);
}

void rand_fill(RandState &rs, double *array, int count) {
    for (int i = 0; i < count; i++)
        array[i] = rand_next(rs);
}

} // namespace pbm
