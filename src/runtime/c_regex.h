// Regular-expression helpers that return the captured groups as string lists.
// Patterns always use the ECMAScript grammar; callers may add std::regex::icase.
//
// Nothing here throws on bad input: a pattern that does not compile, or a
// search the engine gives up on, logs one line and yields an empty list.
//
// Stack safety: the standard library's backtracking matcher recurses once or
// more per character that a repeat consumes, so a long text (the worker's
// answer accumulator holds up to ~11 KB) could overflow a thread's stack.
// Texts longer than kRegexBacktrackMaxLen are therefore matched with the
// engine's breadth-first mode (libstdc++), whose stack use does not grow
// with the text.
// Both modes give the same matches for greedy and lazy repeats, character
// classes and anchors; they can differ only for an alternation whose earlier
// branch matches a shorter text at the same position (ECMAScript takes the
// earlier branch, the breadth-first mode the longer one).
#pragma once
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Regex {

using StrList = std::vector<std::string>;
using StrListList = std::vector<StrList>;
using Flags = std::regex_constants::syntax_option_type;

// Longest text matched with the exact backtracking engine.
constexpr std::size_t kRegexBacktrackMaxLen = 512;

// First match of `Regular` in `text`: index 0 holds the whole match, then one
// entry per capture group (empty for a group that took no part). Empty list:
// no match.
std::shared_ptr<StrList> search(const std::string& Regular, const std::string& text,
                                Flags flags = Flags{});

// Every match, left to right; each further search runs on the rest of the text
// behind the previous match as if it were a new text (so "^" matches there),
// and an empty match advances by one character. An inner list holds groups
// 1..n, or the whole match when the pattern has no groups. If last_position
// is not null it receives the offset just behind the last match (0 if none).
std::shared_ptr<StrListList> findall(const std::string& Regular, const std::string& text,
                                     Flags flags = Flags{}, std::size_t* last_position = nullptr);

}  // namespace Regex
