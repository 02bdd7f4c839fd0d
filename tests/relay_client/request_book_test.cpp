// Matching the relay's answers on the push connection to the requests that
// wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "relay_client/relay_api.h"
#include "relay_client/request_book.h"

namespace qn {
namespace {

using Taken = RequestBook::Taken;
using Kind = PushOutcome::Kind;
using Clock = std::chrono::steady_clock;

std::string answer(const std::string& id_json, long status, const std::string& body) {
  return "{\"body\":" + body + ",\"request_id\":" + id_json + ",\"status\":" +
         std::to_string(status) + ",\"type\":\"answer\"}";
}

// Each answer reaches the request it names, with the status and body the
// HTTP form would have given; what the caller makes of them is the HTTP
// path's own reading.
TEST(RequestBook, AnswersReachTheirRequestsWhateverTheirOrder) {
  struct Case {
    long status;
    std::string body;
  };
  const Case cases[] = {
      {200, R"({"id":"m1","status":"ok"})"},
      {413, R"({"error":"request body larger than 256 KiB"})"},
      {429, R"({"error":"recipient queue full"})"},
      {503, R"({})"},
      {410, R"({"error":"recipient reset their account"})"},
  };
  RequestBook book;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) ids.push_back(*book.open());
  // Answered last to first: several in flight, matched by number alone.
  for (std::size_t i = std::size(cases); i-- > 0;) {
    EXPECT_FALSE(book.ready(ids[i]).has_value());
    EXPECT_EQ(book.take(answer(std::to_string(ids[i]), cases[i].status, cases[i].body)),
              Taken::Matched);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PushOutcome out = book.wait(ids[i], Clock::now() + std::chrono::seconds(1));
    ASSERT_EQ(out.kind, Kind::Answered) << i;
    EXPECT_EQ(out.answer.status, cases[i].status);
    EXPECT_EQ(out.answer.body, cases[i].body);
  }
}

TEST(RequestBook, FramesThatAreNoAnswerOrNoGoodOneChangeNothing) {
  RequestBook book;
  const std::uint64_t id = *book.open();
  const std::string n = std::to_string(id);
  const struct {
    std::string frame;
    Taken taken;
  } cases[] = {
      // Pushed messages, and text that is no JSON object, go on to the handler.
      {R"({"type":"message","id":"x","content":"the word \"answer\" inside"})", Taken::NotAnswer},
      {R"(["answer"])", Taken::NotAnswer},
      {R"({"type":"answer")", Taken::NotAnswer},
      // Claims to answer, but the status is not one, or there is none.
      {R"({"type":"answer","request_id":)" + n + "}", Taken::Malformed},
      {R"({"type":"answer","request_id":)" + n + R"(,"status":"200"})", Taken::Malformed},
      {R"({"type":"answer","request_id":)" + n + R"(,"status":99})", Taken::Malformed},
      // Numbers the book never gave, or in another form.
      {answer("999", 200, "{}"), Taken::Unknown},
      {answer("\"" + n + "\"", 200, "{}"), Taken::Unknown},
      {answer("-1", 200, "{}"), Taken::Unknown},
      {answer("null", 400, "{}"), Taken::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(book.take(c.frame), c.taken) << c.frame;
  EXPECT_FALSE(book.ready(id).has_value());  // still waiting for its own
  EXPECT_EQ(book.take(answer(n, 200, "{}")), Taken::Matched);
  // A second answer to the same request is not taken as a new one.
  EXPECT_EQ(book.take(answer(n, 500, "{}")), Taken::Unknown);
  EXPECT_EQ(book.wait(id, Clock::now()).answer.status, 200);
}

TEST(RequestBook, AHugeBodyKeepsItsStatusButNotItsText) {
  RequestBook book;
  const std::uint64_t id = *book.open();
  const std::string big = "{\"error\":\"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(book.take(answer(std::to_string(id), 400, big)), Taken::Matched);
  const PushOutcome out = book.wait(id, Clock::now());
  EXPECT_EQ(out.answer.status, 400);
  EXPECT_EQ(out.answer.body, "");
}

// No wait is unbounded: a request whose answer does not come times out, and
// its late answer is then nobody's.
TEST(RequestBook, AnAnswerThatDoesNotComeInTimeIsAFailure) {
  RequestBook book;
  const std::uint64_t id = *book.open();
  const auto start = Clock::now();
  EXPECT_EQ(book.wait(id, start + std::chrono::milliseconds(50)).kind, Kind::TimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(book.take(answer(std::to_string(id), 200, "{}")), Taken::Unknown);
}

// A connection that ends fails every request in flight at once, wakes the
// ones waiting on other threads, and takes no new request.
TEST(RequestBook, ClosingFailsEveryRequestInFlightAndEveryLaterOne) {
  RequestBook book;
  const std::uint64_t a = *book.open();
  const std::uint64_t b = *book.open();
  auto waiting = std::async(std::launch::async, [&] {
    return book.wait(a, Clock::now() + std::chrono::seconds(30));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = Clock::now();
  book.close();
  EXPECT_EQ(waiting.get().kind, Kind::Dropped);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(book.ready(b)->kind, Kind::Dropped);
  EXPECT_TRUE(book.closed());
  EXPECT_FALSE(book.open().has_value());
}

TEST(RequestBook, ARequestThatCouldNotBeSentFailsAtOnce) {
  RequestBook book;
  const std::uint64_t id = *book.open();
  book.fail(id);
  EXPECT_EQ(book.wait(id, Clock::now() + std::chrono::seconds(30)).kind, Kind::Dropped);
}

// A post's answer means what the same status meant over HTTP: taken, refused
// with the relay's reason (for the outbox to retry or give up), or no answer.
TEST(PushAnswers, ReadAsTheAnswerOfTheHttpPost) {
  using Outcome = SendAnswer::Outcome;
  const struct {
    PushAnswer answer;
    Outcome outcome;
    std::string reason;
  } cases[] = {
      {{200, R"({"id":"m1","status":"ok"})"}, Outcome::Accepted, ""},
      {{413, R"({"error":"request body larger than 256 KiB"})"}, Outcome::Refused,
       "request body larger than 256 KiB"},
      {{429, R"({"error":"recipient queue full"})"}, Outcome::Refused, "recipient queue full"},
      {{503, ""}, Outcome::Refused, ""},
      {{403, R"(["not an object"])"}, Outcome::Refused, ""},
      {{302, "{}"}, Outcome::Unanswered, ""},
  };
  for (const auto& c : cases) {
    const SendAnswer got = send_answer_of(c.answer);
    EXPECT_EQ(got.outcome, c.outcome) << c.answer.status;
    EXPECT_EQ(got.reason, c.reason) << c.answer.status;
    if (c.outcome != Outcome::Unanswered) {
      EXPECT_EQ(got.status, c.answer.status);
    }
  }
}

}  // namespace
}  // namespace qn
