// KERNEL_CLONES: compile a hot loop also for AVX2 (x86-64-v3) and choose the
// version at load time when the processor has it (GCC function multi-versioning).
// Not with clang, and not in the sanitizer builds: the ifunc resolvers run before
// the sanitizer's runtime is set up and crash it. A file that uses it and must give
// the same answer on every processor is compiled with -ffp-contract=off, so that
// the AVX2 version fuses no product into its addition.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KERNEL_CLONES
#endif
