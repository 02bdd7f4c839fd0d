// The /update dialogue with the release check, installer and restart replaced,
// and the confirmation question it shares with /delete and /account_reset.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "build_config.h"
#include "data_home.h"
#include "fake_editor.h"
#include "shell/commands/confirm.h"
#include "shell/messaging/startup.h"
#include "shell/commands/update_command.h"

namespace qn {
namespace {

using qn::testing::FakeEditor;
using Status = LineEditor::ReadStatus;

TEST(Confirm, OnlyTrimmedLowerCaseYesAgrees) {
  // The answer is trimmed but its case is kept, so "  yes \t" agrees and "YES" does not. A read
  // that ends without a line, whether by end of input, interrupt or error, counts as a refusal.
  struct Case {
    LineEditor::ReadResult answer;
    bool agreed;
  } cases[] = {
      {FakeEditor::line("yes"), true},
      {FakeEditor::line("  yes \t"), true},
      {FakeEditor::line("YES"), false},
      {FakeEditor::line("Yes"), false},
      {FakeEditor::line("y"), false},
      {FakeEditor::line("yes please"), false},
      {FakeEditor::line(""), false},
      {FakeEditor::status(Status::EndOfInput), false},
      {FakeEditor::status(Status::Interrupted), false},
      {FakeEditor::status(Status::Error), false},
  };
  for (const auto& c : cases) {
    // A fresh editor per case, so the single recorded prompt proves that the question is asked
    // once and not repeated after an unclear answer.
    FakeEditor editor;
    editor.answers.push_back(c.answer);
    ::testing::internal::CaptureStdout();
    const bool agreed = confirm(editor, CONFIRM_PROMPT);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(agreed, c.agreed) << c.answer.line;
    // Agreement prints nothing, which leaves the next words to the calling command; a refusal
    // always reports itself.
    EXPECT_EQ(printed, c.agreed ? "" : "Cancelled.\n") << c.answer.line;
    EXPECT_EQ(editor.prompts, std::vector<std::string>{"Type 'yes' to confirm: "});
  }
}

// Runs update_command against three replaced actions that only record their calls. The lambdas
// capture the fixture and read its members when called, so a test can set offered_, no_offer_ or
// install_error_ after SetUp, and change them between two runs.
class UpdateDialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    actions_.check = [this] {
      ++checks_;
      // A release in offered_ takes precedence; no_offer_ matters only while offered_ is empty.
      return offered_ ? ReleaseCheckResult{ReleaseCheckOutcome::Offered, offered_}
                      : ReleaseCheckResult{no_offer_, std::nullopt};
    };
    actions_.install = [this](const ReleaseInfo& r) {
      installed_.push_back(r.version);
      // An empty value means the install succeeded. Any text is the reason printed after "Update
      // failed: ".
      return install_error_;
    };
    // Only counts and returns, so control comes back to run() and the captured output can be
    // compared.
    actions_.restart = [this](const AppHandle&) { ++restarts_; };
  }

  std::string run() {
    ::testing::internal::CaptureStdout();
    update_command(app_, editor_, actions_);
    return ::testing::internal::GetCapturedStdout();
  }

  static ReleaseInfo release(const std::string& version, const std::string& changelog = "") {
    return ReleaseInfo{version, changelog, "http://example.invalid/r.zip", "ab", 2048};
  }

  // save_all writes into the data directory: keep it in a private folder.
  test::DataHome home_;
  // Declared after home_, so the app is built once the private folder is in place and destroyed
  // before that folder goes.
  AppHandle app_ = std::make_shared<SharedApp>();
  FakeEditor editor_;
  UpdateActions actions_;
  std::optional<ReleaseInfo> offered_;
  ReleaseCheckOutcome no_offer_ = ReleaseCheckOutcome::Unreachable;
  std::optional<std::string> install_error_;
  std::vector<std::string> installed_;
  int checks_ = 0;
  int restarts_ = 0;
  // Expected texts take the version from the build, but the offered versions are literals.
  // "beta_0.11.0_2" has to stay newer than CLIENT_VERSION, or the tests that install it would stop
  // at the "latest version" answer.
  const std::string current_ = CLIENT_VERSION;
};

// A pending release skips both the check and the question. The install is made to fail here to
// show that the pending entry is cleared even then, so a broken release is not tried again without
// a new check.
TEST_F(UpdateDialogue, PendingReleaseInstallsWithoutCheckingOrAsking) {
  app_->state.pending_update = release("beta_0.11.0_2", "never shown");
  install_error_ = "disk full";
  EXPECT_EQ(run(), "Installing beta_0.11.0_2 ...\nUpdate failed: disk full\n");
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(editor_.prompts.empty());
  EXPECT_EQ(installed_, std::vector<std::string>{"beta_0.11.0_2"});
  EXPECT_FALSE(app_->state.pending_update);  // consumed whatever the outcome

  // The next /update checks again.
  EXPECT_EQ(run(), "Checking for updates...\nCould not check for updates (relay unreachable).\n");
  EXPECT_EQ(checks_, 1);
}

TEST_F(UpdateDialogue, StartupNoticeLeadsToInstallWithoutAsking) {
  ::testing::internal::CaptureStdout();
  // The release found at startup is stored in pending_update, and that alone makes the following
  // run() install at once. The notice has already told the user what /update will do, so no prompt
  // is expected.
  announce_update(app_, [] { return release("beta_0.11.0_2", "changes"); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n🆕 Доступно обновление: " + current_ +
                " → beta_0.11.0_2\n   Наберите /update, чтобы установить.\n\n");
  ASSERT_TRUE(app_->state.pending_update);

  EXPECT_EQ(run(), "Installing beta_0.11.0_2 ...\nUpdate ready. Restarting...\n");
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(editor_.prompts.empty());
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdateDialogue, StartupCheckWithoutNewerReleaseSaysNothing) {
  for (const std::optional<ReleaseInfo>& found :
       {std::optional<ReleaseInfo>(), std::optional(release(current_)),
        std::optional(release("beta_0.12.0_1"))}) {
    ::testing::internal::CaptureStdout();
    announce_update(app_, [&] { return found; });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Leaving pending_update empty matters as much as the silence: a value here would make the
    // next /update install without asking.
    EXPECT_FALSE(app_->state.pending_update);
  }
}

TEST_F(UpdateDialogue, NothingOfferedOrNotNewerStopsBeforeAsking) {
  // With nothing set, the check reports the default outcome, Unreachable.
  EXPECT_EQ(run(), "Checking for updates...\nCould not check for updates (relay unreachable).\n");
  for (const char* version : {"beta_0.12.0_1", "beta_0.11.0_1", "alpha_9.0.0_9"}) {
    offered_ = release(version);
    EXPECT_EQ(run(), "Checking for updates...\nYou already have the latest version (" + current_ +
                         ").\n")
        << version;
  }
  // The prompts and installs are gathered over all the runs above, so one check at the end covers
  // each of them.
  EXPECT_TRUE(editor_.prompts.empty());
  EXPECT_TRUE(installed_.empty());
}

// Only an unreachable relay is reported as one: a refused offer says so.
TEST_F(UpdateDialogue, NoOfferSaysWhy) {
  const std::pair<ReleaseCheckOutcome, std::string> cases[] = {
      {ReleaseCheckOutcome::Unreachable, "Could not check for updates (relay unreachable).\n"},
      {ReleaseCheckOutcome::Refused,
       "Could not check for updates (the relay offered a release not signed by the trusted "
       "release key; it was refused).\n"},
      {ReleaseCheckOutcome::Unreadable,
       "Could not check for updates (the relay's answer is not a release offer).\n"},
      {ReleaseCheckOutcome::NoRelease,
       "The relay offers no release for this program (you have " + current_ + ").\n"},
  };
  for (const auto& [outcome, line] : cases) {
    // offered_ stays empty throughout, so each run gets this outcome without a release, and only
    // the second line of the output changes.
    no_offer_ = outcome;
    EXPECT_EQ(run(), "Checking for updates...\n" + line);
  }
  EXPECT_TRUE(editor_.prompts.empty());
  EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdateDialogue, NewerReleaseShownThenRefusedIsDiscarded) {
  offered_ = release("beta_0.11.0_2", "Fixes\nMore fixes");
  // Upper case is refused here just as in the plain confirmation.
  editor_.answers.push_back(FakeEditor::line("YES"));
  EXPECT_EQ(run(), "Checking for updates...\n\nUpdate available: " + current_ +
                       " → beta_0.11.0_2\n\nFixes\nMore fixes\n\nSize: 2048 bytes\nCancelled.\n");
  EXPECT_EQ(editor_.prompts, std::vector<std::string>{"Type 'yes' to install: "});
  EXPECT_TRUE(installed_.empty());
  // A refused release is not kept as pending; otherwise the next /update would install it without
  // asking.
  EXPECT_FALSE(app_->state.pending_update);
}

TEST_F(UpdateDialogue, EmptyChangelogPrintsNoBlock) {
  // The word before the numbers weighs more than they do: rc_0.1.0_1 is offered as newer, while
  // alpha_9.0.0_9 is not.
  offered_ = release("rc_0.1.0_1");
  editor_.answers.push_back(FakeEditor::status(Status::EndOfInput));
  // Without a changelog the size follows the version line directly, with no blank lines between.
  // End of input at the prompt then cancels, as a typed refusal does.
  EXPECT_EQ(run(), "Checking for updates...\n\nUpdate available: " + current_ +
                       " → rc_0.1.0_1\nSize: 2048 bytes\nCancelled.\n");
}

TEST_F(UpdateDialogue, AcceptedInstallFailureKeepsRunning) {
  offered_ = release("beta_0.11.0_2");
  install_error_ = "installation is not supported by this build yet";
  editor_.answers.push_back(FakeEditor::line(" yes "));
  const std::string printed = run();
  // Only the end of the output is compared; the lines before the size are checked in full by the
  // refusal tests.
  EXPECT_TRUE(printed.ends_with(
      "Size: 2048 bytes\nUpdate failed: installation is not supported by this build yet\n"))
      << printed;
  EXPECT_EQ(installed_, std::vector<std::string>{"beta_0.11.0_2"});
  // After a failed install the restart must not be reached, so the running program carries on.
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateDialogue, SuccessfulInstallSavesAndRestarts) {
  offered_ = release("beta_0.11.0_2");
  app_->state.user_id = "0123456789abcdef";
  editor_.answers.push_back(FakeEditor::line("yes"));
  const std::string printed = run();
  // install_error_ is left empty, so the install succeeds and the restart action is called once,
  // after the answer "yes" alone.
  EXPECT_TRUE(printed.ends_with("Size: 2048 bytes\nUpdate ready. Restarting...\n")) << printed;
  EXPECT_EQ(restarts_, 1);
  // The stores were saved before handing over.
  EXPECT_TRUE(std::filesystem::exists(home_.xdg() / "quillnest-cli" / "state.json"));
}

}  // namespace
}  // namespace qn
