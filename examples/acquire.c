/*
 * Acquires EEG from one box for a number of seconds.
 *
 *   acquire [seconds] [box-mac]
 *
 * Enumerates the boxes, connects to the first one (or to the box whose MAC
 * text is given, e.g. A1B2C3D4E5F6), fills lost packets with zero blocks,
 * prints one line per data block, every loss and the two statistics
 * reports, and disconnects.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KroSDK.h"

static void sleep_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

static void on_data(KroHandle* handle, KroNotifyData* d) {
    (void)handle;
    printf("block %lld  pkg %lld  t=%lld ms  eeg %dx%d  acc %dx%d  eeg[0]=%d\n", (long long)d->notify_id,
           (long long)d->pkg_id, (long long)d->time_stamp, d->eeg_count, d->eeg_ch_count, d->acc_count,
           d->acc_ch_count, d->eeg_count * d->eeg_ch_count > 0 ? d->eeg[0] : 0);
}

/* Reports the loss, then lets the library's gap filler deliver zero blocks. */
static bool on_lost(KroHandle* handle, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    printf("lost %lld packets (%lld ms) after block %lld\n", (long long)pkg_lost, (long long)ms_lost,
           (long long)last_notify_id);
    return kro_sdk_lost_fill_0(handle, last_notify_id, pkg_lost, ms_lost);
}

static void on_head_conn(KroHandle* handle) {
    (void)handle;
    printf("head connected\n");
}
static void on_head_disconn(KroHandle* handle) {
    (void)handle;
    printf("head disconnected\n");
}
static void on_timeout(KroHandle* handle, int64_t last_data_ms) {
    (void)handle;
    printf("no data since %lld ms\n", (long long)last_data_ms);
}

/* The box MAC of the enumerated box whose MAC text is `text`, else 0. */
static KroMac find_box(const KroDevice* devs, const char* text) {
    for (const KroDevice* d = devs; d->mac != 0; ++d) {
        if (text == NULL) return d->mac;
        KroMacStr s = kro_mac_to_str(d->mac);
        if (strncmp(s.str, text, sizeof s.str) == 0) return d->mac;
    }
    return 0;
}

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? atol(argv[1]) : 10;
    const char* wanted = argc > 2 ? argv[2] : NULL;

    /* Hubs appear once their first announcement has arrived: look again for
     * a few seconds while nothing is found. */
    const KroDevice* devs = kro_sdk_enum_device();
    for (int i = 0; i < 10 && devs != NULL && find_box(devs, wanted) == 0; ++i) {
        sleep_ms(500);
        devs = kro_sdk_enum_device();
    }
    if (devs == NULL) {
        fprintf(stderr, "enumeration failed\n");
        return 1;
    }
    for (const KroDevice* d = devs; d->mac != 0; ++d)
        printf("box %s on %s slot %d\n", kro_mac_to_str(d->mac).str, d->hub_name.str, d->slot);
    const KroMac mac = find_box(devs, wanted);
    if (mac == 0) {
        fprintf(stderr, "no box found\n");
        return 1;
    }

    KroHandle* h = kro_sdk_connect(mac, NULL);
    if (h == NULL) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    kro_sdk_register_conn_notify(h, on_head_conn, on_head_disconn);
    kro_sdk_register_data_notify(h, on_data);
    kro_sdk_set_pkg_lost_notify(h, on_lost);
    kro_sdk_set_data_timeout(h, 3000, on_timeout);

    /* The head state arrives with the box's first description. */
    for (int i = 0; i < 30 && !kro_sdk_get_record_conn_state(h); ++i) sleep_ms(100);
    printf("box %s, head %s (%s), %.0f Hz, %d EEG channels\n", kro_sdk_get_box_name(h).str,
           kro_mac_to_str(kro_sdk_get_recoder_mac(h)).str, kro_sdk_get_recoder_name(h).str,
           kro_sdk_get_recoder_eeg_sample_rate(h), kro_sdk_get_recoder_eeg_channel_count(h));

    int rc = 0;
    if (kro_sdk_start_acq(h) != e_kro_sdk_ok) {
        fprintf(stderr, "cannot start the acquisition\n");
        rc = 1;
    } else {
        sleep_ms(seconds * 1000);
        kro_sdk_stop_acq(h);
        sleep_ms(300); /* the worker closes the recording */
        printf("sample rate: %s\n", kro_sdk_get_record_sample_rate(h));
        printf("packet loss: %s\n", kro_sdk_get_record_pkg_lost(h));
    }
    kro_sdk_disconnect(h);
    return rc;
}
