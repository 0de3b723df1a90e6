// Additive lagged-Fibonacci generator (lags 607 and 273) with RANMAR-style seeding.
#pragma once

namespace vtl::mp3 {

void rng_seed(int seed);
void rng_generate(int n, double* out);
void rng_save(double* buffer);           // 608 doubles
void rng_restore(const double* buffer);  // 608 doubles

}  // namespace vtl::mp3
