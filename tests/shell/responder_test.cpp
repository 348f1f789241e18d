/*
 * Tests Responder, which delivers exactly one JSON envelope string to its callback. The first
 * resolve or reject is sent and later ones are ignored. An unanswered Responder that is destroyed
 * or overwritten sends a rejection carrying kDroppedAnswerText. Racing answers from two threads
 * still deliver once.
 */
#include "shell/responder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavro::shell {
namespace {

// Collects every delivered envelope in order, so the tests can count deliveries.
struct Sink {
  std::vector<std::string> seen;
  Responder make() {
    return Responder([this](std::string envelope) { seen.push_back(std::move(envelope)); });
  }
};

TEST(ResponderTest, AnswersOnce) {
  Sink sink;
  {
    Responder r = sink.make();
    EXPECT_TRUE(r.pending());
    r.resolve({{"a", 1}});
    r.reject("late");
    r.resolve(2);
    EXPECT_FALSE(r.pending());
  }
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0], R"({"ok":true,"value":{"a":1}})");
}

TEST(ResponderTest, DroppedUnansweredRejectsWithAClearText) {
  Sink sink;
  { Responder r = sink.make(); }
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0], answer_envelope(false, kDroppedAnswerText));

  // Moved: only the new owner answers; overwriting a pending one rejects it.
  Responder a = sink.make();
  Responder b = std::move(a);
  // The moved-from Responder is no longer pending, so its destruction sends nothing.
  EXPECT_FALSE(a.pending());
  b = sink.make();
  ASSERT_EQ(sink.seen.size(), 2u);
  b.resolve(nullptr);
  EXPECT_EQ(sink.seen.back(), R"({"ok":true,"value":null})");
}

TEST(ResponderTest, RacingAnswersFromThreadsDeliverOne) {
  std::atomic<int> delivered{0};
  for (int round = 0; round < 200; ++round) {
    // 200 rounds give the two threads many chances to collide; each round must deliver exactly
    // once.
    Responder r([&](std::string) { ++delivered; });
    std::thread t1([&] { r.resolve(1); });
    std::thread t2([&] { r.reject(2); });
    t1.join();
    t2.join();
  }
  EXPECT_EQ(delivered, 200);
}

TEST(ResponderTest, InvalidUtf8IsReplacedNotThrown) {
  Sink sink;
  Responder r = sink.make();
  // The invalid byte is replaced by U+FFFD in the envelope instead of making serialization throw.
  r.resolve(std::string("a\xff"));
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0], "{\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tavro::shell
