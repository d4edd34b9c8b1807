// The words a person reads when an administrator step fails: first a sentence
// that says what happened and what to do, then, after "\n", the technical
// text, which the page shows under "Details".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::desktop {

// Why a step failed, as far as the app can tell.
enum class Cause {
  PortalUnreachable,   // no connection to the portal
  PortalTimeout,       // the portal didn't answer in time
  PortalTls,           // no secure connection to the portal
  PortalRefused,       // the portal said no; its message is for people
  PortalFailed,        // the portal failed, or answered what can't be read
  ServiceUnavailable,  // the background service isn't running or didn't answer
  PromptDeclined,      // the person cancelled the administrator prompt
  NoPrompt,            // no administrator prompt could be shown
  NotAsked,            // asking for administrator permission failed
  NotStarted,          // the prompt passed but the step didn't start
  WaitFailed,          // waiting for the step failed
  AgentMissing,        // the agent's program file isn't there
  NoAnswer,            // the step ended without writing its outcome
  UnreadableAnswer,    // the step's outcome can't be read
  Other,               // the step's own message, said as it is
};

struct Failure {
  Cause cause = Cause::Other;
  std::string technical;             // what the step or the system said
  std::optional<long> portalStatus;  // the portal's answer's status, when it answered
  // The step as a command for a terminal (without sudo), for when no prompt
  // could be shown; empty: a general form is named.
  std::string command;
};

// What the words depend on: the system, and where the service's log is.
struct Platform {
  bool windows = false;
  std::string agentLog;  // the service's log file
};
Platform thisPlatform();

// The sentence, then "\n" and the details when there are any. Every sentence
// starts with a capital letter and ends with a full stop.
std::string plainText(const Failure& f, const Platform& p = thisPlatform());

// The cause that a "problem" key of an administrator result names; Other for
// none or one this app doesn't know.
Cause causeOfProblem(std::string_view key);

// The text with its first letter in upper case, line ends as spaces, and a
// full stop at the end unless it ends with one, "?", "!" or "…".
std::string asSentence(std::string_view text);

// The administrator step as a command to run in a terminal: the program by
// its name when it is the packaged one (its link is on the search path), else
// by its path; a code file becomes --code-stdin (the code is typed, never
// written out), and --result and its file go. Arguments are quoted for a
// POSIX shell where they need it.
std::string terminalCommand(const std::filesystem::path& agent, const std::vector<std::string>& stepArgs);

}  // namespace tv::desktop
