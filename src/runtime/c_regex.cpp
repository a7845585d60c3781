// GCC 12 reports a false "may be used uninitialized" inside <regex>'s
// compiler when optimising with sanitizers; the warning is in the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "c_regex.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "wq_log.h"

namespace Regex {
namespace {

// Grammar bits other than ECMAScript are dropped: the grammar is fixed.
Flags clean_flags(Flags flags) {
    namespace rc = std::regex_constants;
    const Flags grammars = rc::basic | rc::extended | rc::awk | rc::grep | rc::egrep;
    return (flags & ~grammars) | rc::ECMAScript;
}

void log_error(const char* caller, const std::string& pattern, const std::regex_error& e) {
    wq_log_out("(%lld) %s: regex error %d in \"%s\": %s\n\n",
               static_cast<long long>(get_cur_time_ms_stamp()), caller, static_cast<int>(e.code()),
               pattern.c_str(), e.what());
}

// Compiles the pattern for a text of `text_len` bytes. Returns false (after
// logging) when it cannot be compiled in a mode that is safe for that length.
bool compile(const char* caller, const std::string& pattern, Flags flags, std::size_t text_len,
             std::regex* out) {
    flags = clean_flags(flags);
    try {
        if (text_len <= kRegexBacktrackMaxLen) {
            *out = std::regex(pattern, flags);
        } else {
            // Breadth-first mode: stack use independent of the text length.
            // It rejects back-references; such a pattern is refused for long texts.
#if defined(__GLIBCXX__)
            *out = std::regex(pattern, flags | std::regex_constants::__polynomial);
#else
            *out = std::regex(pattern, flags);
#endif
        }
        return true;
    } catch (const std::regex_error& e) {
        log_error(caller, pattern, e);
        return false;
    }
}

}  // namespace

std::shared_ptr<StrList> search(const std::string& Regular, const std::string& text, Flags flags) {
    auto result = std::make_shared<StrList>();
    std::regex re;
    if (!compile(__func__, Regular, flags, text.size(), &re)) return result;
    try {
        std::smatch m;
        if (std::regex_search(text, m, re)) {
            result->reserve(m.size());
            for (const auto& sub : m) result->push_back(sub.matched ? sub.str() : std::string());
        }
    } catch (const std::regex_error& e) {
        log_error(__func__, Regular, e);
        result->clear();
    }
    return result;
}

std::shared_ptr<StrListList> findall(const std::string& Regular, const std::string& text, Flags flags,
                                     std::size_t* last_position) {
    auto result = std::make_shared<StrListList>();
    if (last_position) *last_position = 0;
    std::regex re;
    if (!compile(__func__, Regular, flags, text.size(), &re)) return result;

    // Searching [cur, end) without match_prev_avail treats cur as the start of
    // a new text, exactly like searching a copy of the remainder.
    auto cur = text.cbegin();
    const auto end = text.cend();
    std::size_t consumed = 0;
    try {
        std::smatch m;
        while (std::regex_search(cur, end, m, re)) {
            StrList groups;
            if (m.size() > 1) {
                groups.reserve(m.size() - 1);
                for (std::size_t i = 1; i < m.size(); ++i)
                    groups.push_back(m[i].matched ? m[i].str() : std::string());
            } else {
                groups.push_back(m[0].str());
            }
            result->push_back(std::move(groups));

            const auto offset = static_cast<std::size_t>(m.position(0));
            const auto length = static_cast<std::size_t>(m.length(0));
            const std::size_t advance = offset + (length > 0 ? length : 1);
            const auto remaining = static_cast<std::size_t>(end - cur);
            if (advance > remaining) break;  // empty match at the very end
            cur += static_cast<std::ptrdiff_t>(advance);
            consumed += advance;
        }
    } catch (const std::regex_error& e) {
        log_error(__func__, Regular, e);
    }
    if (last_position) *last_position = consumed;
    return result;
}

}  // namespace Regex
