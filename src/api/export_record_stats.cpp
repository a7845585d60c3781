// Exported statistics reports of a handle's current or last recording. The
// texts belong to the handle (see KroHandleCpp::sample_rate_report).
#include "KroSDK.h"
#include "boundary.h"
#include "kro_handle.h"
#include "stats_report.h"

extern "C" {

KRO_API const char* kro_sdk_get_record_sample_rate(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, kRecordStatsEmptyJson, { return handle->sample_rate_report(); });
}

KRO_API const char* kro_sdk_get_record_pkg_lost(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, kRecordStatsEmptyJson, { return handle->pkg_lost_report(); });
}

}  // extern "C"
