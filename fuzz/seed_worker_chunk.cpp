// Writes the seed inputs of fuzz_worker_chunk (layout described there) into
// the directory given as the only argument:
//   cmake --build build-fuzz --target seed_worker_chunk
//   build-fuzz/fuzz/seed_worker_chunk fuzz/corpus/worker_chunk
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Setup byte: head type index, flags, clock step index.
uint8_t setup(int type_index, bool no_data_cb, bool fill_gap, bool acq, int clock_step) {
    return static_cast<uint8_t>(type_index | (no_data_cb ? 0x08 : 0) | (fill_gap ? 0x10 : 0) | (acq ? 0x20 : 0) |
                                (clock_step << 6));
}

void chunk(Bytes& out, const Bytes& bytes) {
    const size_t n = bytes.size() - 1;  // callers never pass an empty chunk
    out.push_back(static_cast<uint8_t>((n >> 8) & 0x7F));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void text(Bytes& out, const std::string& s) { chunk(out, Bytes(s.begin(), s.end())); }

void advance_ms(Bytes& out, int ms) { out.push_back(static_cast<uint8_t>(0x81 + ms / 4)); }  // ms <= 500

std::string box_info(const std::string& head_mac, int head_type, int conn) {
    return "AT OK\r\nbox_info:{\"boxId\":\"21B2C3D4E5F6\",\"boxMac\":\"A1B2C3D4E5F6\",\"boxName\":\"box-sim\","
           "\"boxType\":1,\"headMac\":\"" +
           head_mac + "\",\"headType\":" + std::to_string(head_type) +
           ",\"headConnState\":" + std::to_string(conn) + "}\r\n";
}

Bytes capture(int head_type, int64_t pkg_id, int64_t device_ms, Q5Check check = Q5Check::crc) {
    Q5CaptureSpec pkt = q5_capture_spec_for_head(head_type, pkg_id, device_ms);
    pkt.eeg.resize(static_cast<size_t>(pkt.eeg_channels) * static_cast<size_t>(pkt.eeg_sample_len));
    pkt.acc.resize(static_cast<size_t>(pkt.acc_channels) * static_cast<size_t>(pkt.acc_sample_len));
    for (size_t i = 0; i < pkt.eeg.size(); ++i) pkt.eeg[i] = static_cast<int16_t>(i * 977 - 20000);
    for (size_t i = 0; i < pkt.acc.size(); ++i) pkt.acc[i] = static_cast<int16_t>(i * 31 - 100);
    Q5FrameOptions opt;
    opt.check = check;
    return q5_build_capture_frame(pkt, opt);
}

bool write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    // The description of a bound, connected four-channel head.
    {
        Bytes b{setup(0, false, false, false, 0)};
        text(b, "AT OK\r\nsync_time\r\n" + box_info("00660A0B0C01", 102, 1));
        ok &= write_file(dir + "/box_info", b);
    }
    // An acquisition of the four-channel head: packets 20 ms apart, one
    // lost, one without a check value, one split over two reads, a trigger
    // message and the head's connection notices; the answer to the request
    // for the description arrives between frames.
    {
        Bytes b{setup(0, false, true, true, 1)};
        text(b, box_info("00660A0B0C01", 102, 1));
        const int64_t t0 = 1700000000000;
        for (int64_t id = 0; id < 4; ++id) {
            chunk(b, capture(102, id, t0 + id * 20));
            advance_ms(b, 20);
        }
        chunk(b, capture(102, 5, t0 + 100));  // 4 lost
        advance_ms(b, 40);
        chunk(b, capture(102, 6, t0 + 120, Q5Check::no_check));
        advance_ms(b, 20);
        Bytes split = capture(102, 7, t0 + 140);
        const Bytes trig = q5_build_trig_frame(0, {{t0 + 130, 1, 7}, {t0 + 135, 2, 9}});
        Bytes first(split.begin(), split.begin() + 30);
        Bytes second(split.begin() + 30, split.end());
        second.insert(second.end(), trig.begin(), trig.end());
        chunk(b, first);
        chunk(b, second);
        advance_ms(b, 20);
        Bytes mixed = capture(102, 8, t0 + 160);
        const std::string answer = box_info("00660A0B0C01", 102, 1);
        mixed.insert(mixed.end(), answer.begin(), answer.end());
        const Bytes off = q5_build_conn_frame(0);
        const Bytes on = q5_build_conn_frame(1);
        mixed.insert(mixed.end(), off.begin(), off.end());
        mixed.insert(mixed.end(), on.begin(), on.end());
        chunk(b, mixed);
        b.push_back(0x81);  // stop
        advance_ms(b, 20);
        chunk(b, capture(102, 9, t0 + 180));
        ok &= write_file(dir + "/capture_102", b);
    }
    // The two-channel head that feeds the slow-wave detector.
    {
        Bytes b{setup(1, false, false, true, 3)};
        text(b, box_info("00650A0B0C02", 101, 1));
        for (int64_t id = 0; id < 4; ++id) chunk(b, capture(101, id, 5000 + id * 100));
        ok &= write_file(dir + "/capture_101", b);
    }
    // Trigger messages with repeated and overlapping entries, a damaged one.
    {
        Bytes b{setup(0, true, false, true, 2)};
        chunk(b, capture(102, 0, 1000));
        chunk(b, capture(102, 1, 1020));
        chunk(b, capture(102, 2, 1040));
        chunk(b, q5_build_trig_frame(3, {{1045, 1, 1}, {1048, 1, 2}, {1052, 2, 3}}));
        chunk(b, q5_build_trig_frame(4, {{1048, 1, 2}, {1052, 2, 3}, {1055, 3, 4}}));
        Q5FrameOptions bad;
        bad.check = Q5Check::bad_crc;
        chunk(b, q5_build_trig_frame(7, {{1058, 1, 1}}, bad));
        ok &= write_file(dir + "/trigger", b);
    }
    // A head that is replaced by another while connected.
    {
        Bytes b{setup(0, false, false, false, 0)};
        text(b, box_info("00660A0B0C01", 102, 1));
        Bytes mixed = q5_build_conn_frame(1);
        const std::string other = box_info("00670A0B0C03", 103, 1);
        mixed.insert(mixed.end(), other.begin(), other.end());
        chunk(b, mixed);
        ok &= write_file(dir + "/head_change", b);
    }
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
