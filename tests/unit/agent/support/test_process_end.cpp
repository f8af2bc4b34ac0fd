// Every end of the agent's process logs its status and reason, keeps the
// status it was given and flushes what was printed without a newline.
#include "agent/support/process_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "support/log_env.h"

namespace {

struct end_case_t {
  const char* name;
  void (*end)(int status, const char* reason);
  int status;
};

TEST(ProcessEnd, StatusReasonLoggedAndOutputFlushed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const end_case_t cases[] = {
      {"orderly, 0", end_process, 0},
      {"orderly, 5", end_process, 5},
      {"immediate, 0", end_process_now, 0},
      {"immediate, 1", end_process_now, 1},
  };
  for (const end_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = log_mark();
    // Standard output goes to the child's stderr, which the death test
    // reads; the text has no newline, so only the flush gets it out of
    // stdio's buffer before _exit.
    EXPECT_EXIT(
        {
          fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          printf("unfinished line");
          c.end(c.status, "the reason");
        },
        ::testing::ExitedWithCode(c.status), "unfinished line");
    EXPECT_NE(std::string::npos,
              log_since(mark).find("process ends with status " + std::to_string(c.status) +
                                   ": the reason"));
  }
}

TEST(ProcessEnd, AbortEndsBySigabrtWithItsReasonLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  size_t mark = log_mark();
  EXPECT_EXIT(end_process_abort("out of memory"), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(std::string::npos, log_since(mark).find("process aborts: out of memory"));
}

}  // namespace
