#pragma once
// Run-time choice between the portable code and the AVX2 kernels of ML-KEM and ML-DSA. Both give
// the same results bit for bit; the AVX2 ones run only where the CPU has them. The CPU is asked once.
namespace kyv_crypto::simd {

// True when this CPU runs AVX2 and the portable code has not been forced.
bool avx2() noexcept;

// True when the CPU has BMI1 and BMI2 and the portable code has not been forced; the single Keccak
// permutation then uses their and-not and flagless rotations.
bool bmi2() noexcept;

// True when avx2() holds, the CPU also has AVX-512F and AVX-512VL and they have not been forced
// off. Only the four-way Keccak permutation uses them; the results are the same.
bool avx512vl() noexcept;

// For tests and benchmarks that compare the paths: while on, avx2() and bmi2() are false.
void force_portable(bool on) noexcept;
// While on, avx512vl() is false: the AVX2 kernels run alone.
void force_avx2(bool on) noexcept;

}  // namespace kyv_crypto::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define KYV_SIMD_X86 1
#else
#define KYV_SIMD_X86 0
#endif
