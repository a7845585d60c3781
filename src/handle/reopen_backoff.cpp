/*
 * Picks the pause before the next open from how the last link went: answered() marks its first
 * bytes, and ended() judges that mark and clears it.
 */
#include "reopen_backoff.h"

#include <algorithm>

void ReopenBackoff::answered(int64_t now_ms) {
    if (m_first_answer_ms < 0) m_first_answer_ms = now_ms;
}

uint32_t ReopenBackoff::ended(int64_t now_ms) {
    const bool answered = m_first_answer_ms >= 0;
    const bool proven = answered && now_ms - m_first_answer_ms >= kProvenMs;
    m_first_answer_ms = -1;
    if (proven) {
        m_prompt_left = true;
        m_next_ms = kFirstMs;
        return kPromptMs;
    }
    const bool prompt = answered && m_prompt_left;
    // An unanswered link spends it too.
    m_prompt_left = false;
    if (prompt) return kPromptMs;
    const uint32_t pause = m_next_ms;
    m_next_ms = std::min(kMaxMs, m_next_ms * 2);
    return pause;
}
