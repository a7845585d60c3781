/* A program that uses KroSDK beside others, for the tests of several
 * programs on one computer. Written against KroSDK.h alone.
 *
 *   several_client first-listing MAC TIMEOUT_MS
 *     enumerates every 100 ms until box MAC is listed; prints
 *     "listed after N ms" (from its start) and exits 0, or exits 3.
 *   several_client busy-after MAC GO_FILE
 *     enumerates until box MAC is listed, prints "listed"; waits for
 *     GO_FILE to exist; enumerates again, prints "listed again: yes|no";
 *     connects, prints "connect: null|handle"; every library line that
 *     says "busy" is printed as "log: <line>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "KroSDK.h"

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void on_line(const char* text, size_t len) {
    if (strstr(text, "busy") != NULL) {
        printf("log: %.*s", (int)len, text);
        fflush(stdout);
    }
}

/* The box whose MAC text is mac_text, as the latest enumeration lists it;
 * 0 when it is not listed. */
static KroMac listed(const char* mac_text) {
    const KroDevice* d = kro_sdk_enum_device();
    for (; d != NULL && d->mac != 0; ++d) {
        KroMacStr t = kro_mac_to_str(d->mac);
        if (strncmp(t.str, mac_text, sizeof t.str) == 0) return d->mac;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const long long start = now_ms();
    kro_sdk_set_print_func(&on_line);
    (void)kro_sdk_enum_hub(); /* starts listening for hubs */
    if (strcmp(argv[1], "first-listing") == 0) {
        const long long timeout = atoll(argv[3]);
        while (now_ms() - start < timeout) {
            if (listed(argv[2])) {
                printf("listed after %lld ms\n", now_ms() - start);
                return 0;
            }
            usleep(100 * 1000);
        }
        return 3;
    }
    if (strcmp(argv[1], "busy-after") == 0) {
        while (!listed(argv[2])) {
            if (now_ms() - start > 20000) return 3;
            usleep(100 * 1000);
        }
        printf("listed\n");
        fflush(stdout);
        while (access(argv[3], F_OK) != 0) {
            if (now_ms() - start > 60000) return 3;
            usleep(50 * 1000);
        }
        const KroMac mac = listed(argv[2]);
        printf("listed again: %s\n", mac != 0 ? "yes" : "no");
        fflush(stdout);
        KroHandle* h = kro_sdk_connect(mac, NULL);
        printf("connect: %s\n", h == NULL ? "null" : "handle");
        fflush(stdout);
        if (h != NULL) kro_sdk_disconnect(h);
        usleep(500 * 1000); /* the log's last lines */
        return 0;
    }
    return 2;
}
