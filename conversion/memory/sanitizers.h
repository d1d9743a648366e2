// Whether this is a build with a sanitizer: its runtime owns malloc,
// reserves far more address space than any limit a run sets, and takes
// larger stack frames.
#ifndef UNJBIG_SANITIZERS_H
#define UNJBIG_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNJBIG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define UNJBIG_SANITIZED 1
#endif
#endif
#ifndef UNJBIG_SANITIZED
#define UNJBIG_SANITIZED 0
#endif

constexpr bool sanitized_build = UNJBIG_SANITIZED != 0;

#endif
