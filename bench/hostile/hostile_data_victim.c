/*
 * The victim of bench_hostile_data: a small application on the public
 * interface that enumerates in a loop and holds one acquiring handle with
 * gap filling, its log going to standard output (which the bench reads
 * slowly). It runs until its standard input closes, then stops, reads both
 * reports, disconnects and returns from main; it tells the bench on
 * standard error when it is about to return.
 */
#include <poll.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "KroSDK.h"

static atomic_llong g_blocks;

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

static void on_data(KroHandle* handle, KroNotifyData* d) {
    (void)handle;
    (void)d;
    atomic_fetch_add(&g_blocks, 1);
}

static bool on_lost(KroHandle* handle, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    return kro_sdk_lost_fill_0(handle, last_notify_id, pkg_lost, ms_lost);
}

/* True once standard input has closed (waits up to ms). */
static int input_closed(int ms) {
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    char c;
    return read(0, &c, 1) <= 0;
}

int main(void) {
    KroMac mac = 0;
    for (int i = 0; i < 40 && mac == 0; ++i) {
        const KroDevice* devs = kro_sdk_enum_device();
        if (devs != NULL && devs[0].mac != 0) mac = devs[0].mac;
        else sleep_ms(250);
    }
    if (mac == 0) {
        fprintf(stderr, "victim: no box\n");
        return 1;
    }
    KroHandle* h = kro_sdk_connect(mac, NULL);
    if (h == NULL) {
        fprintf(stderr, "victim: connect failed\n");
        return 1;
    }
    kro_sdk_register_data_notify(h, on_data);
    kro_sdk_set_pkg_lost_notify(h, on_lost);
    for (int i = 0; i < 50 && !kro_sdk_get_record_conn_state(h); ++i) sleep_ms(100);
    if (kro_sdk_start_acq(h) != e_kro_sdk_ok) fprintf(stderr, "victim: start failed\n");
    fprintf(stderr, "victim: acquiring\n");

    while (!input_closed(1000)) {
        const KroDevice* devs = kro_sdk_enum_device(); /* enumerates in a loop */
        (void)devs;
    }
    kro_sdk_stop_acq(h);
    sleep_ms(500);
    const size_t lost_len = strlen(kro_sdk_get_record_pkg_lost(h));
    const size_t rate_len = strlen(kro_sdk_get_record_sample_rate(h));
    fprintf(stderr, "victim: %lld blocks, loss report %zu bytes, rate report %zu bytes\n",
            (long long)atomic_load(&g_blocks), lost_len, rate_len);
    kro_sdk_disconnect(h);
    fprintf(stderr, "victim: main returns\n");
    return 0;
}
