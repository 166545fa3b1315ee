#ifndef PUB_REQUIRE_H
#define PUB_REQUIRE_H

// Preconditions of the framework and the JSON library, checked in every build (unlike assert,
// which NDEBUG removes): a violated one is a programming error and stops the process with the
// condition's text.
[[noreturn]] void pub_precondition_failed(const char* condition, const char* file, int line);

#define PUB_REQUIRE(condition) \
    ((condition) ? (void)0 : pub_precondition_failed(#condition, __FILE__, __LINE__))

#endif
