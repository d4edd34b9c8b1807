// Text helpers.
#pragma once

#include <string>
#include <string_view>

namespace tv {

// Without white space at either end.
std::string_view trimSpace(std::string_view s);
// A system's message in the agent's style: "Connection refused" becomes
// "connection refused"; a first word in capitals ("TLS ...") stays.
std::string lowerFirst(std::string text);
// Equal under simple Unicode case folding (UTF-8 texts).
bool equalFold(std::string_view a, std::string_view b);

// Whether the text holds a control character: C0 (below U+0020), DEL, or C1
// (U+0080 to U+009F, in UTF-8). Such a character inside a line of a file
// format would start a line or setting of its own.
bool hasControlCharacter(std::string_view text);
// The text with control characters escaped for a terminal: "\r", "\n", "\t",
// "\x1b" for the other C0 controls and DEL, "\u009b" for the C1 controls;
// everything else as it is. For texts from another program.
std::string terminalText(std::string_view text);
// The text on one line, for a label or a line of a tooltip: each control
// character becomes a space, so a line break from another program can't
// start a line or a menu item of its own.
std::string oneLine(std::string_view text);

}  // namespace tv
