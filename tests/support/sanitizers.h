// Whether this build runs under AddressSanitizer, which g++ and clang announce differently. The
// memory figures of such a build are the sanitizer's, not the agent's, and are not judged.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define AGENT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGENT_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef AGENT_ADDRESS_SANITIZER
#define AGENT_ADDRESS_SANITIZER 0
#endif

// The same for ThreadSanitizer, whose allocator replaces the C library's.
#if defined(__SANITIZE_THREAD__)
#define AGENT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AGENT_THREAD_SANITIZER 1
#endif
#endif
#ifndef AGENT_THREAD_SANITIZER
#define AGENT_THREAD_SANITIZER 0
#endif
