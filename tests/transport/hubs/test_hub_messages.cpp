// Hub announcements, consumer announcements, device lists and their framing,
// parsed without any socket.
#include <gtest/gtest.h>

#include <string>

#include "hub_messages.h"

namespace {

// Adds the three-byte terminator CR, LF, NUL that ends each hub message. The explicit length of 3
// is needed: built from a plain C string, the text would stop at the NUL and lose it.
std::string framed(const std::string& prefix, const std::string& json) {
    return prefix + json + std::string("\r\n\0", 3);
}

// Goes through data() and is used together with size(), since the datagrams hold a NUL byte that a
// C string length would stop at. The pointer is valid only while the string lives unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string device(const std::string& members) { return "{\"devices\":[{" + members + "}]}"; }

// A complete element that the parser keeps. In hex, vid 12346 is 303a and pid 16385 is 4001, the
// form in which they return in hardware_id.
const std::string kGood =
    "\"vid\":12346,\"pid\":16385,\"id\":\"AB12\",\"conn\":0,\"interface\":2,"
    "\"ip\":\"127.0.0.1\",\"port\":7000";

}  // namespace

TEST(NetHubMessages, HubAnnouncementsAndTheirNames) {
    // The name is the hub_id only when that is a string of at most 20 characters. With 21
    // characters, a number or no hub_id at all, the announcement still counts and the ip stands in
    // as the name. A port of 65537 cut to 16 bits would pass as 1, hence the row that wants it
    // refused.
    struct Case {
        std::string datagram;
        bool ok;
        std::string ip, name;
        uint16_t port;
    } cases[] = {
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":5000,"hub_id":"hubA"})"), true,
         "10.0.0.9", "hubA", 5000},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":5000})"), true, "10.0.0.9", "10.0.0.9",
         5000},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":1,"hub_id":"12345678901234567890"})"),
         true, "10.0.0.9", "12345678901234567890", 1},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":65535,"hub_id":"123456789012345678901"})"),
         true, "10.0.0.9", "10.0.0.9", 65535},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":5000,"hub_id":7})"), true, "10.0.0.9",
         "10.0.0.9", 5000},
        // Rejected: port 0, out of 16 bits (never cut to 16 bits), missing
        // or mistyped members, bad JSON, wrong framing, case-sensitive keys.
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":0})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":65537})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":-1})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":"5000"})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"IP":"10.0.0.9","port":5000})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"ip":10,"port":5000})"), false, "", "", 0},
        {framed("MRWQKROUSBHUB", R"({"ip":"10.0.0.9","port":5000)"), false, "", "", 0},
        {std::string("MRWQKROUSBHUB") + R"({"ip":"10.0.0.9","port":5000})" + "\r\n", false, "", "", 0},
        {framed("MRWQKROUSBHUX", R"({"ip":"10.0.0.9","port":5000})"), false, "", "", 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"10.0.0.9","port":5000})"), false, "", "", 0},
        {std::string("MRWQKROUSBHUB\r\n\0", 16), false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const auto& c : cases) {
        HubAnnouncement a;
        // A marker that a refused datagram must leave in place: the parser may not write the name
        // before it knows that the whole announcement is good.
        a.name = "untouched";
        ASSERT_EQ(parse_hub_announcement(bytes(c.datagram), c.datagram.size(), a), c.ok) << c.datagram;
        if (!c.ok) {
            EXPECT_EQ(a.name, "untouched");
            continue;
        }
        EXPECT_EQ(a.ip, c.ip);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.name, c.name) << c.datagram;
    }
}

TEST(NetHubMessages, ConsumerAnnouncements) {
    // Port values go through JSON numbers, so the notation does not matter, only the value: 6.5e3
    // is the whole number 6500 and passes, while 1.5 and 65535.5 have a fraction and 1e20 is far
    // beyond 16 bits.
    struct Case {
        std::string datagram;
        bool ok;
        uint16_t port;
    } cases[] = {
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":6000})"), true, 6000},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":0})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":70000})"), false, 0},
        // A port is a whole number: never rounded or cut.
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":1.5})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":65535.5})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":-1})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":"x"})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":1e20})"), false, 0},
        {framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":6.5e3})"), true, 6500},
        {framed("MRWQKROSDKSOCK", R"({"port":6000})"), false, 0},
        {framed("MRWQKROUSBHUB", R"({"ip":"127.0.0.1","port":6000})"), false, 0},
        {std::string("MRWQKROSDKSOCK") + R"({"ip":"127.0.0.1","port":6000})", false, 0},
    };
    for (const auto& c : cases) {
        ConsumerAnnouncement a;
        ASSERT_EQ(parse_consumer_announcement(bytes(c.datagram), c.datagram.size(), a), c.ok)
            << c.datagram;
        if (c.ok) {
            EXPECT_EQ(a.ip, "127.0.0.1");
            EXPECT_EQ(a.port, c.port);
        }
    }
    // Anything over 1024 bytes is not an announcement.
    std::string big = framed("MRWQKROSDKSOCK", R"({"ip":"127.0.0.1","port":6000,"pad":")" +
                                                   std::string(1000, 'x') + "\"}");
    // The oversized datagram has the right prefix, valid JSON, a good port and the terminator, so
    // its length is the one reason to refuse it: 14 bytes of prefix, 1039 of JSON and 3 of
    // terminator make 1056.
    ConsumerAnnouncement a;
    EXPECT_FALSE(parse_consumer_announcement(bytes(big), big.size(), a));
}

TEST(NetHubMessages, DeviceElementBecomesNetPort) {
    const std::string text = device(kGood);
    auto ports = parse_device_list(text.data(), text.size());
    ASSERT_EQ(ports.size(), 1u);
    const NetPort& p = ports[0];
    // The id alone makes the port name, so two elements with the same id get the same name,
    // whatever their address.
    EXPECT_EQ(p.port_info.port, "netPort_AB12");
    EXPECT_EQ(p.port_info.description, "netPort127.0.0.1");
    EXPECT_EQ(p.port_info.hardware_id, "VID_303a&PID_4001_AB12");
    // The slot is the interface number plus one, here 2 + 1. That leaves 0 free to mean that no
    // interface was given.
    EXPECT_EQ(p.port_info.slot_id, 3);
    // A device list does not say which hub sent it, so the parser leaves the name empty; the
    // registry tests see it filled in once the ports are stored under a hub.
    EXPECT_EQ(p.port_info.hub_name, "");
    EXPECT_EQ(p.conn_status, 0);
    EXPECT_EQ(p.ip, "127.0.0.1");
    EXPECT_EQ(p.port, 7000);
    // No owner yet: a port fresh from the parser is unclaimed.
    EXPECT_EQ(p.occi_char, nullptr);
}

TEST(NetHubMessages, EveryElementCheckDropsOnlyThatElement) {
    // The two sides of the id limit: 99 characters are kept, 100 drop the element.
    const std::string id100(100, 'i'), id99(99, 'i');
    // The conn and slot columns count only for kept rows. In the last row the interface is already
    // the largest int32, where adding one would overflow, so the slot is expected to stay at
    // 2147483647.
    struct Case {
        std::string members;
        bool kept;
        int32_t conn, slot;
    } cases[] = {
        {kGood, true, 0, 3},
        {R"("vid":0,"pid":16385,"id":"X","conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("pid":16385,"id":"X","conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("vid":"12346","pid":16385,"id":"X","conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("vid":1,"pid":0,"id":"X","conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":")" + id100 + R"(","conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":")" + id99 + R"(","conn":0,"ip":"1.2.3.4","port":7000)", true, 0, 0},
        {R"("vid":1,"pid":1,"conn":0,"ip":"1.2.3.4","port":7000)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":"X","conn":0,"port":7000)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":"X","conn":0,"ip":"1.2.3.4","port":0)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":"X","conn":0,"ip":"1.2.3.4","port":65536)", false, 0, 0},
        {R"("vid":1,"pid":1,"id":"X","conn":0,"ip":"1.2.3.4")", false, 0, 0},
        // Absent "conn" registers a hidden port; absent "interface" gives slot 0.
        {R"("vid":1,"pid":1,"id":"X","ip":"1.2.3.4","port":65535)", true, -1, 0},
        {R"("vid":1,"pid":1,"id":"X","conn":3,"interface":2147483647,"ip":"1.2.3.4","port":1)", true, 3,
         2147483647},
    };
    for (const auto& c : cases) {
        // The element under test sits between two good ones.
        const std::string text = "{\"devices\":[{" + kGood + "},{" + c.members + "},{" +
                                 kGood.substr(0, kGood.find("AB12")) + "CD34" +
                                 kGood.substr(kGood.find("AB12") + 4) + "}]}";
        auto ports = parse_device_list(text.data(), text.size());
        // The row that puts kGood in the middle also expects 3: the parser does not merge elements
        // that share an id.
        ASSERT_EQ(ports.size(), c.kept ? 3u : 2u) << c.members;
        // First and last are checked by name, so a bad element may neither end the parsing early
        // nor disturb the order of the list.
        EXPECT_EQ(ports.front().port_info.port, "netPort_AB12");
        EXPECT_EQ(ports.back().port_info.port, "netPort_CD34");
        if (c.kept && c.members != kGood) {
            EXPECT_EQ(ports[1].conn_status, c.conn) << c.members;
            EXPECT_EQ(ports[1].port_info.slot_id, c.slot) << c.members;
        }
    }
}

TEST(NetHubMessages, UnusableListsGiveNothing) {
    // Covers each level at which a list can fail: text that is no JSON, a root without the member
    // or of another type, a member that is no array or has a capital letter, and an array whose
    // elements are not objects.
    for (const std::string& text : {std::string("not json"), std::string("{}"),
                                   std::string(R"({"devices":{}})"), std::string(R"({"Devices":[]})"),
                                   std::string("[1,2]"), std::string(R"({"devices":[1,"x",null]})")}) {
        EXPECT_TRUE(parse_device_list(text.data(), text.size()).empty()) << text;
    }
}

TEST(NetHubMessages, FramerCutsJoinsAndDropsOverlongMessages) {
    const std::string T("\r\n\0", 3);
    std::vector<std::string> got;
    auto sink = [&](const std::string& m) { got.push_back(m); };
    // One framer serves the whole test, so each part relies on the one before having left nothing
    // behind in it.
    DeviceListFramer f;

    // Two messages in one segment, then one split over three segments with
    // the terminator itself split.
    EXPECT_EQ(f.push(bytes("a" + T + "bb" + T), 2 * T.size() + 3, sink), 0u);
    // Six bytes, pushed as 4 + 1 + 1: first "ccc" with the CR, then the LF, then the NUL.
    const std::string split = "ccc" + T;
    f.push(bytes(split), 4, sink);
    f.push(bytes(split) + 4, 1, sink);
    // Two of the three terminator bytes are in, and still nothing may be delivered: CR LF alone
    // does not end a message.
    EXPECT_EQ(got.size(), 2u);
    f.push(bytes(split) + 5, 1, sink);
    ASSERT_EQ(got, (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_EQ(f.pending(), 0u);

    // The longest message that fits, 4093 bytes + terminator, is delivered.
    got.clear();
    const std::string fits(4093, 'f');
    std::string s = fits + T;
    // The 4096 bytes go in as four pieces of 1000 and one of 96.
    for (size_t at = 0; at < s.size(); at += 1000) f.push(bytes(s) + at, std::min<size_t>(1000, s.size() - at), sink);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], fits);

    // One byte more can never be completed: it is dropped up to its
    // terminator, in small pieces or in one, and the next message is kept.
    for (size_t piece : {size_t(1000), size_t(3), size_t(20000)}) {
        got.clear();
        s = std::string(4094, 'x') + T + "next" + T;
        // push returns how many messages that call dropped. Summed over all pieces it must be 1,
        // so an overlong message is counted once and not again for each piece that is thrown away.
        size_t dropped = 0;
        for (size_t at = 0; at < s.size(); at += piece)
            dropped += f.push(bytes(s) + at, std::min(piece, s.size() - at), sink);
        EXPECT_EQ(dropped, 1u) << piece;
        EXPECT_EQ(got, std::vector<std::string>{"next"}) << piece;
        EXPECT_EQ(f.pending(), 0u);
    }

    // A stream without terminator keeps at most a few bytes once over.
    got.clear();
    const std::string junk(10000, 'j');
    f.push(bytes(junk), junk.size(), sink);
    // Once the limit is passed, only bytes that could begin a terminator are worth keeping, and
    // that is at most two of its three.
    EXPECT_LE(f.pending(), 2u);
    // "tail" still belongs to the overlong message, which ends only at the first terminator, so it
    // goes with the junk and "ok" is the first message delivered.
    f.push(bytes("tail" + T + "ok" + T), 4 + 3 + 2 + 3, sink);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
}
