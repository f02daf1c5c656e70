// The confirmation dialogue of push.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

// Drives push up to its confirmation question, feeds it answers or a signal, and compares the
// output with the text Dialogue() builds. SetUp makes the tree being pushed. Where server traffic
// matters, a test takes Mark() before the command and checks the requests logged since, so a
// declined, cut-off or interrupted push is shown to have asked for nothing but GET /services.
class PushPromptTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    MakeSampleTree(Path("work/src"));
  }

  std::string Dialogue(const std::string& hash) const {
    return "Current repository: " + work_ + "/src\nCurrent git-hash: " + hash +
           "\nCurrent system: linux.amd64\nVersion number cannot be modified after push\n"
           "Do you want to continue? [y/N] ";
  }

  // Only the discovery of the configuration loading was asked for.
  static bool OnlyDiscovery(const std::vector<AccessLine>& requests) {
    // An empty list passes too: this rules out other requests but does not prove that discovery
    // took place.
    for (const AccessLine& l : requests) {
      if (l.method != "GET" || l.path != "/services") {
        return false;
      }
    }
    return true;
  }
};

TEST_F(PushPromptTest, OnlyYContinues) {
  struct Case {
    std::string input;
    bool pushes;
  };
  // Case and surrounding whitespace, a carriage return included, do not matter, but the rest must
  // be exactly one y: "\tY\r\n" pushes, "y y\n" does not.
  const Case cases[] = {
      {"y\n", true},  {" Y \n", true}, {"\tY\r\n", true}, {"yes\n", false},
      {"n\n", false}, {"\n", false},   {"y y\n", false},
  };
  int n = 0;
  size_t commits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("answer \"" + c.input + "\"");
    const std::string version = "0.0." + std::to_string(++n);
    const size_t mark = Mark();
    // The extra line keeps input available after the answer, so a declined push is decided by the
    // first line and not by end of input.
    Outcome r =
        Qel({"push", "x.y.z", version, "src", "--hash", kHash}, {.input = c.input + "more\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Dialogue(kHash));
    if (c.pushes) {
      // The count runs over all cases, so the third push waits for the third commit.
      WaitForCount("PUT", "/meta/commit_repo_version", ++commits);
      EXPECT_EQ(Count(RequestsSince(mark), "PUT", "/meta/commit_repo_version"), 1u);
    } else {
      EXPECT_TRUE(OnlyDiscovery(RequestsSince(mark)));
    }
  }
  Outcome list = Qel({"list", "x.y.z", "-b", "dev"});
  // Only the first three cases push; 0.0.4 to 0.0.7 were declined and must not be listed.
  EXPECT_EQ(list.out, "0.0.3\n0.0.2\n0.0.1\n");
}

TEST_F(PushPromptTest, EndOfInputBeforeALineBreakFails) {
  // Even "y" fails without its line break: a cut-off answer is not consent.
  for (const std::string input : {"", "y"}) {
    SCOPED_TRACE("input \"" + input + "\"");
    const size_t mark = Mark();
    Outcome r = Qel({"push", "x.y.z", "0.0.1", "src", "--hash", kHash}, {.input = input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Dialogue(kHash) + Failure("push", "EOF"));
    EXPECT_TRUE(OnlyDiscovery(RequestsSince(mark)));
  }
}

TEST_F(PushPromptTest, YesSkipsTheDialogueAndPrintsNothing) {
  Outcome r = Qel({"push", "x.y.z", "0.0.1", "src", "--yes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(PushPromptTest, WithoutHashOutsideAnyRepositoryTheHashIsUnknown) {
  Outcome r = Qel({"push", "x.y.z", "0.0.1", "src"}, {.input = "n\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Dialogue("(unknown)"));
}

TEST_F(PushPromptTest, RelativePathIsShownAbsolute) {
  Outcome r = Qel({"push", "x.y.z", "0.0.1", ".", "--hash", kHash},
                  {.cwd = Path("work/src"), .input = "n\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Current repository: " + work_ + "/src\n")) << r.out;
}

TEST_F(PushPromptTest, InterruptWhileWaitingForTheAnswerEndsThePush) {
  const size_t mark = Mark();
  Process p = StartQelProcess({"push", "x.y.z", "0.0.1", "src", "--hash", kHash}, {}, true);
  // Waiting for the end of the question ensures the signal arrives after the dialogue is printed,
  // not during startup.
  ASSERT_TRUE(p.out().WaitUntil([](std::string_view t) { return t.ends_with("[y/N] "); }))
      << p.out().Text();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out().Text(), Dialogue(kHash) + Failure("push", "interrupted"));
  EXPECT_TRUE(OnlyDiscovery(RequestsSince(mark)));
}

}  // namespace
}  // namespace qel::e2e
