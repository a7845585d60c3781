// How long the worker waits before it opens the channel to its box again,
// after the link it had ended (read or write error, or silence).
//
// A box that answered on the link was there: it has gone for a moment (a
// dropped tunnel, a reset) and is tried again promptly. A link on which
// nothing answered is no sign of a box: a hub's tunnel to an unplugged box
// accepts and closes at once. After such a link the pause grows, doubling
// from kFirstMs up to kMaxMs. An endpoint may also say a word and hang up:
// so the prompt retry is given once, and given again only after a link that
// proved itself (the box answered and the link lasted kProvenMs), which also
// starts the growth over. A peer whose links never prove themselves is thus
// opened at most four times in any ten seconds (three once its prompt retry
// is spent), and a box plugged back in is reached again within kMaxMs.
//
// Worker thread only; times are monotonic milliseconds.
#pragma once
#include <cstdint>

class ReopenBackoff {
public:
    static constexpr uint32_t kPromptMs = 100;   // after a link the box answered on
    static constexpr uint32_t kFirstMs = 2000;   // the first pause of a growing run
    static constexpr uint32_t kMaxMs = 8000;     // the pause never grows past this
    static constexpr int64_t kProvenMs = 5000;   // answered, then lasted this long

    // Bytes came from the box on the current link (only the first call of a
    // link counts).
    void answered(int64_t now_ms);
    // The current link ended; returns the pause before the next open. The
    // next link starts unanswered.
    uint32_t ended(int64_t now_ms);

private:
    int64_t m_first_answer_ms = -1;  // -1: the box has not answered on this link
    bool m_prompt_left = true;       // the prompt retry after a link that did not prove itself
    uint32_t m_next_ms = kFirstMs;   // the next pause of the growing run
};
