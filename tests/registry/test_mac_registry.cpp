/*
 * Checks a two-way table from 64-bit keys to texts and identifiers, and the rules that derive a
 * head's name and identifier from its MAC text. Entries go in through put(); text() and id() read
 * them back by key as fixed 17-byte records, and find_text() goes from a text to its key, with 0
 * meaning not found. The cases centre on the record boundary, on several keys sharing one text,
 * and on readers running beside writers. The helpers convert between std::string and the record,
 * which need not end with a NUL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "mac_addr.h"
#include "mac_registry.h"

// The registry's own behaviour, on registries of the tests' own. (The
// process's registry, usable from static initialisers, is tested with the
// process context: tests/transport/discovery/test_kro_process.cpp.)
namespace {

// The record starts zeroed, so a short text is padded with NULs. A text of 17 characters or more
// fills the whole record and leaves no terminator.
KroMacStr mac_str(const std::string& s) {
    KroMacStr r{};
    std::memcpy(r.str, s.data(), std::min(s.size(), sizeof(r.str)));
    return r;
}

// The length is bounded by the record because a full one has no NUL to stop at.
std::string text_of(const KroMacStr& r) { return std::string(r.str, strnlen(r.str, sizeof(r.str))); }

// Looks at the bytes behind the first NUL too, which text_of() would not see.
bool all_zero(const KroMacStr& r) {
    for (char c : r.str)
        if (c != 0) return false;
    return true;
}

}  // namespace

TEST(MacRegistry, UnknownMacAndTextGiveEmptyAndZero) {
    MacRegistry reg;
    EXPECT_TRUE(all_zero(reg.text(0x7777777777ull)));
    EXPECT_TRUE(all_zero(reg.id(0x7777777777ull)));
    EXPECT_EQ(reg.find_text(mac_str("NOSUCHTEXT")), 0u);
    EXPECT_EQ(reg.find_text(mac_str("")), 0u);
}

TEST(MacRegistry, TextLengthsAtTheRecordBoundary) {
    MacRegistry reg;
    struct Case {
        uint64_t key;
        std::string text;
        std::string back;   // what text() returns, without the NULs
        bool terminated;    // the record ends with a NUL
        bool found_by_text; // find_text(text) finds the key
    } cases[] = {
        {0x100001, "A1B2C3D4E5F6", "A1B2C3D4E5F6", true, true},
        {0x100002, "0123456789ABCDEF", "0123456789ABCDEF", true, true},     // 16: NUL in byte 16
        {0x100003, "0123456789ABCDEFG", "0123456789ABCDEFG", false, false}, // 17: no NUL
        {0x100004, "0123456789ABCDEFGHIJ", "0123456789ABCDEFG", false, false},
        {0x100005, "", "", true, false},
    };
    // The whole set is registered before the first lookup, so the texts that share their first 16
    // characters are present together.
    for (const auto& c : cases) reg.put(c.key, c.text, c.text + "-id");
    for (const auto& c : cases) {
        KroMacStr r = reg.text(c.key);
        EXPECT_EQ(text_of(r), c.back) << c.text;
        EXPECT_EQ(r.str[16] == '\0', c.terminated) << c.text;
        // The unfindable texts are left to the query after the loop: mac_str() cuts both the 17-
        // and the 20-character one to that same record.
        if (c.found_by_text) {
            EXPECT_EQ(reg.find_text(mac_str(c.text)), c.key) << c.text;
        }
    }
    // A 17-character query only compares its first 16 characters: it finds the
    // 16-character text, never a registered 17-character one.
    EXPECT_EQ(reg.find_text(mac_str("0123456789ABCDEFG")), 0x100002u);
    // Identifiers obey the same cut: "0123456789ABCDEF-id" arrives as 17 bytes.
    EXPECT_EQ(text_of(reg.id(0x100002)), "0123456789ABCDEF-");
    // 12 characters plus "-id" make 15, which fits, so nothing is cut here.
    EXPECT_EQ(text_of(reg.id(0x100001)), "A1B2C3D4E5F6-id");
}

TEST(MacRegistry, CaseSensitiveWholeTextMatch) {
    MacRegistry reg;
    reg.put(0x200001, "ABCDEF012345", "id1");
    EXPECT_EQ(reg.find_text(mac_str("ABCDEF012345")), 0x200001u);
    EXPECT_EQ(reg.find_text(mac_str("abcdef012345")), 0u);
    EXPECT_EQ(reg.find_text(mac_str("ABCDEF01234")), 0u);   // prefix
    EXPECT_EQ(reg.find_text(mac_str("ABCDEF0123456")), 0u); // longer
}

TEST(MacRegistry, SmallerKeyWinsAndWritesReplace) {
    MacRegistry reg;
    // The keys arrive as 9, 2, 5, so neither the first nor the last one written is the smallest.
    reg.put(0x300009, "SHAREDTEXT01", "b");
    reg.put(0x300002, "SHAREDTEXT01", "a");
    reg.put(0x300005, "SHAREDTEXT01", "c");
    EXPECT_EQ(reg.find_text(mac_str("SHAREDTEXT01")), 0x300002u);
    reg.put(0x300002, "OTHERTEXT001", "a2");
    // Once 0x300002 has moved to another text, the lookup must fall back to the smallest key that
    // still holds this one, here 0x300005.
    EXPECT_EQ(reg.find_text(mac_str("SHAREDTEXT01")), 0x300005u);
    EXPECT_EQ(text_of(reg.id(0x300002)), "a2");
    reg.put(0x300005, "REPLACED0001", "c2");
    EXPECT_EQ(text_of(reg.text(0x300005)), "REPLACED0001");
}

// A head reported as a MAC text: registered under the head encoding, found
// back by its text, with the identifier built from the text.
TEST(MacRegistry, HeadMacRoundTrip) {
    MacRegistry reg;
    const std::string text = "C1D2E3F40516";
    const uint64_t head = Mac_from_str(text.c_str());
    // The first pair of digits lands in the lowest byte: C1 is the last byte of the number and 16
    // the first.
    ASSERT_EQ(head, 0x1605F4E3D2C1ull);
    reg.put(head, text, get_head_id(text));
    EXPECT_EQ(reg.find_text(mac_str(text)), head);
    EXPECT_EQ(text_of(reg.id(head)), "WQHD200E3F40516");
    EXPECT_EQ(text_of(reg.text(head)), text);
}

TEST(MacRegistry, ConcurrentWritersAndReaders) {
    MacRegistry reg;
    constexpr int kWriters = 3, kReaders = 3, kPerWriter = 300;
    constexpr uint64_t kBase = 0x4000000;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Writers get disjoint ranges, so a key is written once and has one correct text:
                // writer 1 starts at offset 300. The first key is 67108864 in decimal, so "W" and
                // the number take 9 characters and stay well within the record.
                const uint64_t key = kBase + static_cast<uint64_t>(w * kPerWriter + i);
                reg.put(key, "W" + std::to_string(key), "I" + std::to_string(key));
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, r] {
            uint64_t i = static_cast<uint64_t>(r);
            // Readers run until told to stop, so that they overlap with the writers for the whole
            // of their work.
            while (!stop.load()) {
                const uint64_t key = kBase + (i++ % (kWriters * kPerWriter));
                const std::string got = text_of(reg.text(key));
                // Either not written yet or complete: never a torn text.
                if (!got.empty() && got != "W" + std::to_string(key)) ++bad;
                const uint64_t back = reg.find_text(mac_str("W" + std::to_string(key)));
                // 0 is allowed, as the key may not be written yet; a different key would be a
                // wrong match.
                if (back != 0 && back != key) ++bad;
            }
        });
    // The writers were added first and hold the lowest indexes. They are joined before stop is
    // set, and the readers after it, since a reader joined earlier would never end.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
    stop = true;
    for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(bad.load(), 0);
    // With the writers joined, all 900 entries must be there; a lost write shows up here, where an
    // empty answer no longer passes.
    for (int k = 0; k < kWriters * kPerWriter; ++k) {
        const uint64_t key = kBase + static_cast<uint64_t>(k);
        ASSERT_EQ(reg.find_text(mac_str("W" + std::to_string(key))), key);
        ASSERT_EQ(text_of(reg.id(key)), "I" + std::to_string(key));
    }
}

TEST(HeadRules, NamesAndIdentifiers) {
    // Colons are dropped first. The name is a prefix chosen by type plus the last four characters;
    // types other than 44 give "Q" and the type in hex, so 102 becomes Q66. The identifier is
    // "WQH", the characters at positions 2 and 3, "00" and the last eight: A1B2C3D4E5F6 gives B2,
    // 00, C3D4E5F6. Letter case is kept.
    struct Case {
        int type;
        std::string mac;
        std::string name;
        std::string id;
    } cases[] = {
        {44, "A1B2C3D4E5F6", "RG-Nano-E5F6", "WQHB200C3D4E5F6"},
        {102, "A1B2C3D4E5F6", "Q66-E5F6", "WQHB200C3D4E5F6"},
        {0, "a1b2c3d4e5f6", "Q0-e5f6", "WQHb200c3d4e5f6"},
        {102, "A1:B2:C3:D4:E5:F6", "Q66-E5F6", "WQHB200C3D4E5F6"},  // same head, colon form
        {-1, "A1B2C3D4E5F6", "Qffffffff-E5F6", "WQHB200C3D4E5F6"},
        {102, "", "", ""},
        {44, "ABCDEFGH", "RG-Nano-EFGH", "WQHCD00ABCDEFGH"},  // 8: every position exists
        {44, "ABCDEFG", "RG-Nano-DEFG", ""},                 // shorter than 8: no identifier
        {102, "AB", "Q66-AB", ""},
        {102, ":::", "", ""},
    };
    for (const auto& c : cases) {
        KroName name;
        // The buffer is filled with a non-zero byte so that the terminator has to come from
        // get_head_name() itself, even for an empty name.
        std::memset(name.str, 'x', sizeof(name.str));
        get_head_name(c.type, &name, c.mac);
        EXPECT_EQ(name.str[strnlen(name.str, sizeof(name.str))], '\0') << c.mac;
        EXPECT_EQ(std::string(name.str), c.name) << c.type << " " << c.mac;
        EXPECT_EQ(get_head_id(c.mac), c.id) << c.mac;
    }
    get_head_name(44, nullptr, "A1B2C3D4E5F6");  // ignored
}
