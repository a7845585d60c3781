/* A data callback in C for bench_python.py: it copies every block like an
 * application would and counts it, so that the Python benchmark can measure
 * the library's own CPU time per block in the same run. */
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

#include "KroSDK.h"

static atomic_llong g_blocks;
static int32_t g_copy[4096];

KRO_API void kro_bench_sink(KroHandle* handle, KroNotifyData* data) {
    (void)handle;
    size_t n = (size_t)data->eeg_count * (size_t)data->eeg_ch_count;
    if (n > 4096) n = 4096;
    if (data->eeg != NULL) memcpy(g_copy, data->eeg, n * sizeof(int32_t));
    atomic_fetch_add(&g_blocks, 1);
}

KRO_API long long kro_bench_sink_count(void) { return atomic_load(&g_blocks); }
