// Random source of the solver: a lagged subtractive generator (modulus 2^31 - 1)
// seeded on first use with 3127, so that every solve draws the same sequence.
//
//   rand_seed(rs, seed), rand_next(rs) -> [0, 1), rand_fill(rs, array, count)
//
// A RandState belongs to one solve; a default-constructed one is the state of a
// fresh process (unseeded, cursors 0 and 31).
#pragma once

namespace pbm {

struct RandState {
    int table[55] = {0};
    int a = 0, b = 31;
    int seeded = 0;
};

void rand_seed(RandState &rs, int seed);
double rand_next(RandState &rs);
void rand_fill(RandState &rs, double *array, int count);

} // namespace pbm
