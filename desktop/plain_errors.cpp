/*
 * Turns a failed step into text a person can act on. causeOfProblem maps the service's problem
 * keys to a Cause. plainText picks a sentence for each Cause and adds any kept technical details
 * on a second line. terminalCommand rebuilds an administrator step as a shell command a person can
 * type. thisPlatform supplies the facts the sentences vary on: whether this is Windows, and where
 * the agent's log is.
 */
#include "desktop/plain_errors.h"

#include "base/paths.h"
#include "platform/places.h"
#include "shared/admin_result.h"

namespace tv::desktop {
namespace fs = std::filesystem;

namespace {

// The service's journal on a Linux system with systemd; its unit is named
// after the service (platform/posix/service.cpp).
constexpr std::string_view kJournal = "sudo journalctl -u tarvenhold-agent";

std::string whereTheLogIs(const Platform& p) {
  // Windows gets only the log file; elsewhere the journal comes first, then the log file, which
  // needs root to read.
  if (p.windows) return "See Tarvenhold's log, " + p.agentLog + ", for what happened.";
  return "See the service's log for what happened: " + std::string(kJournal) + ", or " + p.agentLog + " as root.";
}

// The step as a person can run it, for when the app can't.
std::string inATerminal(const Failure& f) {
  // With no recorded command, the generic admin entry point is offered.
  if (f.command.empty()) return "run sudo tarvenhold-agent admin in a terminal";
  std::string out = "run sudo " + f.command + " in a terminal";
  // A step that reads the device code from standard input needs the person to type it.
  if (f.command.find("--code-stdin") != std::string::npos) out += ", then type the device code";
  return out;
}

// A shell word: as it is when it holds only safe characters, else in single quotes.
std::string shellWord(std::string_view w) {
  // An empty word is never plain, so it becomes '' instead of vanishing from the command.
  bool plain = !w.empty();
  for (char c : w) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("@%_+=:,./-").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so it closes the quotes, adds an
      // escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Platform thisPlatform() {
  Platform p;
#ifdef _WIN32
  p.windows = true;
#endif
  p.agentLog = pathToUtf8(platform::productDataRoot() / "agent" / "agent.log");
  return p;
}

std::string asSentence(std::string_view text) {
  std::string out;
  // Line breaks become spaces, then the outer spaces are trimmed: "\n  port closed\n" becomes
  // "port closed", then "Port closed.".
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  size_t start = out.find_first_not_of(' ');
  out.erase(0, start == std::string::npos ? out.size() : start);
  if (out.empty()) return out;
  // Only an ASCII lowercase first letter is capitalised.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  bool ended = out.ends_with('.') || out.ends_with('?') || out.ends_with('!') || out.ends_with("\xE2\x80\xA6");
  if (!ended) out += '.';
  return out;
}

Cause causeOfProblem(std::string_view key) {
  if (key == problem::kPortalUnreachable) return Cause::PortalUnreachable;
  if (key == problem::kPortalTimeout) return Cause::PortalTimeout;
  if (key == problem::kPortalTls) return Cause::PortalTls;
  if (key == problem::kPortalRefused) return Cause::PortalRefused;
  if (key == problem::kPortalFailed) return Cause::PortalFailed;
  if (key == problem::kServiceUnavailable) return Cause::ServiceUnavailable;
  // Any key not listed, including an empty one, gives Cause::Other.
  return Cause::Other;
}

std::string plainText(const Failure& f, const Platform& p) {
  // The details start as the technical text. Only the PortalRefused, PromptDeclined and Other
  // cases change them.
  std::string sentence, details = f.technical;
  switch (f.cause) {
    case Cause::PortalUnreachable:
      sentence = "Tarvenhold couldn't reach the portal. Check that this PC is online, then try again.";
      break;
    case Cause::PortalTimeout:
      sentence = "The portal didn't answer in time. Check that this PC is online, then try again in a few minutes.";
      break;
    case Cause::PortalTls:
      sentence =
          "Tarvenhold couldn't make a secure connection to the portal. Check that this PC's date and time are right; "
          "on a network that intercepts secure connections (some company and guest networks do), try another one.";
      break;
    case Cause::PortalRefused:
      // The portal's own words, made a sentence; the details say it was the portal.
      sentence = asSentence(f.technical);
      if (sentence.empty()) sentence = "The portal turned the request down.";
      details = f.portalStatus ? "the portal answered " + std::to_string(*f.portalStatus) : std::string();
      break;
    case Cause::PortalFailed:
      sentence = "The portal couldn't handle the request just now. Try again later.";
      break;
    case Cause::ServiceUnavailable:
      sentence =
          "Tarvenhold's background service isn't running or didn't answer. Try again in a minute; if that doesn't "
          "help, restart this PC.";
      break;
    case Cause::PromptDeclined:
      sentence = "Nothing changed: the administrator prompt was cancelled.";
      // A cancelled prompt shows no technical details.
      details.clear();
      break;
    case Cause::NoPrompt:
      sentence = "No administrator prompt could be shown. Start your desktop's administrator prompt (polkit agent), "
                 "or " + inATerminal(f) + ".";
      break;
    case Cause::NotAsked:
      sentence = p.windows ? "Tarvenhold couldn't ask for administrator permission. Try again; if it keeps "
                             "happening, restart this PC."
                           : "Tarvenhold couldn't ask for administrator permission. Check that pkexec is "
                             "installed (sudo apt install pkexec), or " + inATerminal(f) + ".";
      break;
    case Cause::NotStarted:
      sentence = "The administrator step didn't start. Try again; if it keeps happening, restart this PC.";
      break;
    case Cause::WaitFailed:
      sentence = "Tarvenhold lost track of the administrator step. Check in this window whether the change was "
                 "made, and try again if it wasn't.";
      break;
    case Cause::AgentMissing:
      sentence = p.windows ? "Part of Tarvenhold is missing. Reinstall Tarvenhold."
                           : "Part of Tarvenhold is missing. Reinstall it: sudo apt install --reinstall tarvenhold-agent.";
      break;
    case Cause::NoAnswer:
      sentence = "The administrator step ended without saying how it went. " + whereTheLogIs(p);
      break;
    case Cause::UnreadableAnswer:
      sentence = "The administrator step gave an answer Tarvenhold couldn't read. " + whereTheLogIs(p);
      break;
    case Cause::Other:
      sentence = asSentence(f.technical);
      if (sentence.empty()) sentence = "The change didn't go through. Try again.";
      // The technical text is already the sentence here, so it is not repeated as details.
      details.clear();
      break;
  }
  // For example, PortalTimeout with technical "read timed out" gives its sentence, a line break,
  // then "read timed out".
  if (details.empty()) return sentence;
  return sentence + "\n" + details;
}

std::string terminalCommand(const fs::path& agent, const std::vector<std::string>& stepArgs) {
  std::string program = pathToUtf8(agent);
  fs::path packaged = platform::packagedAgentPath();
  // The packaged agent is shown by file name alone; any other agent path is written in full and
  // quoted if needed.
  if (!packaged.empty() && agent == packaged) program = pathToUtf8(agent.filename());
  std::string out = shellWord(program) + " admin";
  for (size_t i = 0; i < stepArgs.size(); ++i) {
    const std::string& a = stepArgs[i];
    // "--result" and the path after it are left out of the command.
    if (a == "--result" && i + 1 < stepArgs.size()) {
      ++i;
      continue;
    }
    // "--code-file" and its path become "--code-stdin", which inATerminal pairs with typing the
    // device code. For example, agent "/opt/x y/agent" with {"join", "--code-file", "/tmp/c",
    // "--result", "/tmp/r"} gives '/opt/x y/agent' admin join --code-stdin.
    if (a == "--code-file" && i + 1 < stepArgs.size()) {
      ++i;
      out += " --code-stdin";
      continue;
    }
    out += ' ';
    out += shellWord(a);
  }
  return out;
}

}  // namespace tv::desktop
