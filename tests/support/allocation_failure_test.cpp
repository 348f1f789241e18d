// Matching must answer an error, not end the process, when memory runs out. This suite's
// operator new can be told to fail the n-th allocation of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "support/url_pattern.hpp"

namespace {

thread_local long allocations_left = -1;  // -1: never fail

void* allocate(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;  // one failure; what follows, the error text included, succeeds
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tavro::support {
namespace {

// Fails the first, second, ... allocation of a call until the call gets through; every
// failed run must come back as an error value (or a refusal), never as an exception.
template <class Call, class Check>
int fail_each_allocation(Call call, Check check) {
  for (long n = 0;; ++n) {
    allocations_left = n;
    bool finished = false;
    try {
      finished = check(call());
    } catch (...) {
      allocations_left = -1;
      ADD_FAILURE() << "an exception escaped at allocation " << n;
      return static_cast<int>(n);
    }
    allocations_left = -1;
    if (finished) return static_cast<int>(n);
    if (n > 10000) {
      ADD_FAILURE() << "never finished";
      return static_cast<int>(n);
    }
  }
}

TEST(UrlPatternMemory, AllocationFailureWhileMatchingIsAnError) {
  struct Case {
    const char* pattern;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example.com/**", "https://api.example.com/a/b/c"},
      {"https://:sub.example.com/:id/*", "https://api.example.com/42/a/b"},
      {"https://example.com/:id([0-9]+)/*", "https://example.com/42/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::compile_for_grant(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    int errors = 0;
    int failures =
        fail_each_allocation([&] { return pattern->try_test(*url); },
                             [&](const Result<bool>& r) {
                               if (r) return true;
                               EXPECT_NE(r.error().find("out of memory"), std::string::npos);
                               ++errors;
                               return false;
                             });
    EXPECT_EQ(errors, failures);
    EXPECT_TRUE(pattern->try_test(*url).value());
    // exec() and test() answer "no match" the same way.
    int exec_failures = fail_each_allocation(
        [&] { return pattern->exec(*url); },
        [](const std::optional<UrlPatternResult>& r) { return r.has_value(); });
    EXPECT_GT(exec_failures, 0);  // the groups are allocated, so failures were met
    fail_each_allocation([&] { return pattern->test(std::string_view(c.url)); },
                         [](bool r) { return r; });
  }
}

TEST(UrlPatternMemory, AllocationFailureWhileCompilingIsAnError) {
  for (const char* text : {"https://*.example.com/*", "https://example.com/:id([0-9]+)/*"}) {
    int failures = fail_each_allocation([&] { return UrlPattern::compile_for_grant(text); },
                                        [](const Result<UrlPattern>& r) { return r.ok(); });
    EXPECT_GT(failures, 0) << text;
  }
}

}  // namespace
}  // namespace tavro::support
