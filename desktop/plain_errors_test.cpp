// The words for each cause of a failed administrator step, on each system.
#include "desktop/plain_errors.h"

#include <gtest/gtest.h>

#include "shared/admin_result.h"

namespace tv::desktop {
namespace {

// The two systems the cases run on, each with its own log file; the expected Linux text names the
// journal first and the file after it, the Windows text only the file.
const Platform kWindows{true, "C:\\ProgramData\\Tarvenhold\\agent\\agent.log"};
const Platform kLinux{false, "/var/lib/tarvenhold/agent/agent.log"};

// The command a NoPrompt case carries; the expected text puts sudo before it and, for this command
// but not for the install command, adds typing the device code.
constexpr const char* kJoinCommand = "tarvenhold-agent admin join --business C --name 'Till 1' --code-stdin";

// Each case checks the whole text, then the rules every text keeps: the part before the first line
// break is not empty, starts with an ASCII capital and ends with a full stop, and Linux text never
// names the Windows data folder.
TEST(PlainErrorsTest, EveryCauseGivesASentenceAndWhatToDoThenTheDetails) {
  struct Case {
    Failure failure;
    // A reference is enough here: every case names kWindows or kLinux, which outlive the array.
    const Platform& platform;
    std::string want;
  } cases[] = {
      {{Cause::PortalUnreachable, "can't reach the portal: post \"https://p.test/api/agent/join\": connection failed"},
       kLinux,
       "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.\n"
       "can't reach the portal: post \"https://p.test/api/agent/join\": connection failed"},
      {{Cause::PortalTimeout, "can't reach the portal: no answer within 20s"}, kWindows,
       "The portal didn't answer in time. Check that this PC is online, then try again in a few minutes.\n"
       "can't reach the portal: no answer within 20s"},
      {{Cause::PortalTls, "TLS: certificate has expired"}, kLinux,
       "Tarvenhold couldn't make a secure connection to the portal. Check that this PC's date and time are right; "
       "on a network that intercepts secure connections (some company and guest networks do), try another one.\n"
       "TLS: certificate has expired"},
      // The portal's own message becomes the sentence; the details name the status.
      {{Cause::PortalRefused, "that device code has expired", 410}, kLinux,
       "That device code has expired.\nthe portal answered 410"},
      {{Cause::PortalRefused, "Wrong code? Ask your administrator", 403}, kWindows,
       "Wrong code? Ask your administrator.\nthe portal answered 403"},
      {{Cause::PortalRefused, "", 400}, kLinux, "The portal turned the request down.\nthe portal answered 400"},
      {{Cause::PortalFailed, "portal answered 502"}, kLinux,
       "The portal couldn't handle the request just now. Try again later.\nportal answered 502"},
      {{Cause::ServiceUnavailable, "the Tarvenhold service isn't running"}, kWindows,
       "Tarvenhold's background service isn't running or didn't answer. Try again in a minute; if that doesn't "
       "help, restart this PC.\nthe Tarvenhold service isn't running"},
      {{Cause::PromptDeclined, "pkexec: dismissed"}, kLinux, "Nothing changed: the administrator prompt was cancelled."},
      {{.cause = Cause::NoPrompt, .technical = "pkexec: not authorized", .command = kJoinCommand}, kLinux,
       "No administrator prompt could be shown. Start your desktop's administrator prompt (polkit agent), or run "
       "sudo tarvenhold-agent admin join --business C --name 'Till 1' --code-stdin in a terminal, then type the "
       "device code.\npkexec: not authorized"},
      {{.cause = Cause::NoPrompt, .command = "tarvenhold-agent admin install"}, kLinux,
       "No administrator prompt could be shown. Start your desktop's administrator prompt (polkit agent), or run "
       "sudo tarvenhold-agent admin install in a terminal."},
      {{.cause = Cause::NotAsked, .technical = "pkexec isn't installed", .command = "tarvenhold-agent admin install"},
       kLinux,
       "Tarvenhold couldn't ask for administrator permission. Check that pkexec is installed (sudo apt install "
       "pkexec), or run sudo tarvenhold-agent admin install in a terminal.\npkexec isn't installed"},
      {{Cause::NotAsked, "ShellExecuteEx: the service is not running"}, kWindows,
       "Tarvenhold couldn't ask for administrator permission. Try again; if it keeps happening, restart this PC.\n"
       "ShellExecuteEx: the service is not running"},
      {{Cause::NotStarted, "no process came back"}, kWindows,
       "The administrator step didn't start. Try again; if it keeps happening, restart this PC.\nno process came back"},
      {{Cause::WaitFailed, "waiting for the administrator step: gone"}, kLinux,
       "Tarvenhold lost track of the administrator step. Check in this window whether the change was made, and try "
       "again if it wasn't.\nwaiting for the administrator step: gone"},
      {{Cause::AgentMissing, "no file"}, kWindows, "Part of Tarvenhold is missing. Reinstall Tarvenhold.\nno file"},
      {{Cause::AgentMissing, "no file"}, kLinux,
       "Part of Tarvenhold is missing. Reinstall it: sudo apt install --reinstall tarvenhold-agent.\nno file"},
      // Windows names its log's real place; Linux the journal and the file.
      {{Cause::NoAnswer, "no such file"}, kWindows,
       "The administrator step ended without saying how it went. See Tarvenhold's log, "
       "C:\\ProgramData\\Tarvenhold\\agent\\agent.log, for what happened.\nno such file"},
      {{Cause::NoAnswer, "no such file"}, kLinux,
       "The administrator step ended without saying how it went. See the service's log for what happened: sudo "
       "journalctl -u tarvenhold-agent, or /var/lib/tarvenhold/agent/agent.log as root.\nno such file"},
      {{Cause::UnreadableAnswer, "\"x\": not JSON"}, kLinux,
       "The administrator step gave an answer Tarvenhold couldn't read. See the service's log for what happened: "
       "sudo journalctl -u tarvenhold-agent, or /var/lib/tarvenhold/agent/agent.log as root.\n\"x\": not JSON"},
      // The step's own words, made one sentence.
      {{Cause::Other, "this device is already part of Acme. Leave it there first"}, kLinux,
       "This device is already part of Acme. Leave it there first."},
      {{Cause::Other, "administrator permission is needed\nsecond line"}, kWindows,
       "Administrator permission is needed second line."},
      {{Cause::Other, ""}, kLinux, "The change didn't go through. Try again."},
  };
  for (const auto& c : cases) {
    std::string got = plainText(c.failure, c.platform);
    // The cause is printed as its number, so a failing case can be told apart.
    EXPECT_EQ(got, c.want) << "cause " << static_cast<int>(c.failure.cause);
    // With no line break, find gives npos and substr keeps the whole text, as for the
    // cancelled-prompt case, which has no details.
    std::string sentence = got.substr(0, got.find('\n'));
    // ASSERT ends this test before sentence[0] is read from an empty string.
    ASSERT_FALSE(sentence.empty());
    EXPECT_TRUE(sentence[0] >= 'A' && sentence[0] <= 'Z') << sentence;
    EXPECT_TRUE(sentence.ends_with('.')) << sentence;
    // Linux cases only: their text may name a log path, but never the Windows one.
    if (!c.platform.windows) {
      EXPECT_EQ(got.find("ProgramData"), std::string::npos) << got;
    }
  }
}

// The six keys from shared/admin_result.h map to their matching causes; an empty key and one this
// app doesn't know both fall back to Other.
TEST(PlainErrorsTest, ProblemKeysNameTheirCauses) {
  struct Case {
    std::string_view key;
    Cause cause;
  } cases[] = {
      {problem::kPortalUnreachable, Cause::PortalUnreachable}, {problem::kPortalTimeout, Cause::PortalTimeout},
      {problem::kPortalTls, Cause::PortalTls},                 {problem::kPortalRefused, Cause::PortalRefused},
      {problem::kPortalFailed, Cause::PortalFailed},           {problem::kServiceUnavailable, Cause::ServiceUnavailable},
      {"", Cause::Other},                                      {"portal-on-fire", Cause::Other},
  };
  // The key is printed with a failure so the case can be found.
  for (const auto& c : cases) EXPECT_EQ(causeOfProblem(c.key), c.cause) << c.key;
}

// A text already ending with a stop or question mark keeps it, as do the fourth case's ending
// bytes; in "  a\r\nb  " the outer spaces go and \r and \n each become a space, giving "A  b.";
// empty stays empty, with no stop; a first byte outside ASCII is left as it is.
TEST(PlainErrorsTest, AsSentence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"no", "No."},       {"Done.", "Done."}, {"really?", "Really?"}, {"wait\xE2\x80\xA6", "Wait\xE2\x80\xA6"},
      {"  a\r\nb  ", "A  b."}, {"", ""},       {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9."},
  };
  for (const auto& c : cases) EXPECT_EQ(asSentence(c.in), c.out) << c.in;
}

// terminalCommand puts admin after the program, replaces --code-file and its path with
// --code-stdin where it stood, drops --result and its path, and keeps the other arguments in
// order.
TEST(PlainErrorsTest, TerminalCommandLeavesOutTheCodeFileAndTheResult) {
  std::vector<std::string> join = {"join", "--business", "C", "--code-file", "/tmp/tarvenhold-code-1.txt",
                                   "--name", "Till 1", "--portal", "https://p.test/", "--result", "/tmp/r.json"};
  // A path that isn't the packaged one stays in full; Till 1 is quoted for its space, while the
  // portal argument needs no quotes.
  EXPECT_EQ(terminalCommand("/opt/tv/tarvenhold-agent", join),
            "/opt/tv/tarvenhold-agent admin join --business C --code-stdin --name 'Till 1' --portal https://p.test/");
  // A path with a space is single-quoted, and an apostrophe inside an argument becomes '\'': the
  // quote is closed, an escaped apostrophe follows, and the quote is reopened.
  EXPECT_EQ(terminalCommand("/opt/my tv/agent", {"leave", "--id", "it's-1"}),
            "'/opt/my tv/agent' admin leave --id 'it'\\''s-1'");
#ifndef _WIN32
  // The packaged program is named bare, as its link is on the search path; this case is checked
  // only in builds not for Windows.
  EXPECT_EQ(terminalCommand("/usr/lib/tarvenhold/tarvenhold-agent", {"install"}), "tarvenhold-agent admin install");
#endif
}

}  // namespace
}  // namespace tv::desktop
