// The vector kernels, one row each, in order of preference (the fastest
// last), each on one line: (name, features needed, compiler flags). The
// kernel is tone_row_<name>.cc, which ends with
// SEPIA_TONE_KERNEL_FUNCTIONS(name, lane traits); tone/CMakeLists.txt reads
// these rows to compile each file with its flags, and tone_kernels.h to
// make the table. No include guard: each reader defines the macro first.
#if defined(__i386__) || defined(__x86_64__)
SEPIA_TONE_KERNEL(sse2, kCpuHasSSE2, "")
SEPIA_TONE_KERNEL(avx2, kCpuHasAVX2 | kCpuHasFMA, "-mavx2 -mfma")
SEPIA_TONE_KERNEL(avx512, kCpuHasAVX512, "-mavx512f -mavx512bw -mavx512vl")
SEPIA_TONE_KERNEL(avx512vnni, kCpuHasAVX512VNNI, "-mavx512f -mavx512bw -mavx512vl -mavx512vnni")
#endif
