// Exported channel parameters of the head bound to a handle's box. Each
// reads the handle's head type once; nothing is locked or changed.
#include "KroSDK.h"
#include "boundary.h"
#include "channel_params.h"
#include "kro_handle.h"

extern "C" {

// Nothing is cached here, so the answer follows the handle's current head type code. The
// boundary's fallback is 0.0, so a caller that divides by the rate must check it first.
KRO_API double kro_sdk_get_recoder_eeg_sample_rate(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0.0, { return chp::eeg_sample_rate(handle->head_type_code()); });
}

KRO_API double kro_sdk_get_recoder_acc_sample_rate(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0.0, { return chp::acc_sample_rate(handle->head_type_code()); });
}

// The fallback of 0 makes a loop over the packet length do nothing, where a plausible default
// could make a caller read data that is not there.
KRO_API int32_t kro_sdk_get_recoder_eeg_pkg_len(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0, { return chp::eeg_pkg_len(handle->head_type_code()); });
}

KRO_API int32_t kro_sdk_get_recoder_acc_pkg_len(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0, { return chp::acc_pkg_len(handle->head_type_code()); });
}

KRO_API int32_t kro_sdk_get_recoder_eeg_channel_count(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0, { return chp::eeg_channel_count(handle->head_type_code()); });
}

KRO_API int32_t kro_sdk_get_recoder_acc_channel_count(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0, { return chp::acc_channel_count(handle->head_type_code()); });
}

// Does not depend on the head type, so the fallback and the normal result are the same expression;
// keep the two alike when changing either.
KRO_API int32_t kro_sdk_get_recoder_eeg_resolution(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::resolution_bits(), { return chp::resolution_bits(); });
}

KRO_API int32_t kro_sdk_get_recoder_acc_resolution(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::resolution_bits(), { return chp::resolution_bits(); });
}

// The EEG physical range depends on the head type, while the digital range below does not. A scale
// from counts to physical units must therefore be worked out per head.
KRO_API double kro_sdk_get_eeg_phy_max(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0.0, { return chp::eeg_phy_max(handle->head_type_code()); });
}

KRO_API double kro_sdk_get_eeg_phy_min(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0.0, { return chp::eeg_phy_min(handle->head_type_code()); });
}

KRO_API int32_t kro_sdk_get_eeg_digtal_max(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::eeg_digital_max(), { return chp::eeg_digital_max(); });
}

KRO_API int32_t kro_sdk_get_eeg_digtal_min(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::eeg_digital_min(), { return chp::eeg_digital_min(); });
}

// Passes on the pointer from chp without copying the text.
KRO_API const char* kro_sdk_get_eeg_phy_unit(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::eeg_phy_unit(), { return chp::eeg_phy_unit(); });
}

// Here the split is the reverse of EEG: the physical range is the same for all heads and the
// digital range depends on the head type.
KRO_API double kro_sdk_get_acc_phy_max(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::acc_phy_max(), { return chp::acc_phy_max(); });
}

KRO_API double kro_sdk_get_acc_phy_min(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::acc_phy_min(), { return chp::acc_phy_min(); });
}

// The digital limit needs a head type, which is read through the handle, so the fallback has to be
// a literal.
KRO_API int32_t kro_sdk_get_acc_digtal_max(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 8191, { return chp::acc_digital_max(handle->head_type_code()); });
}

// Together with 8191 above, the fallback spans 16384 codes, a 14-bit two's complement range.
// Change the two literals as a pair.
KRO_API int32_t kro_sdk_get_acc_digtal_min(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, -8192, { return chp::acc_digital_min(handle->head_type_code()); });
}

KRO_API const char* kro_sdk_get_acc_phy_unit(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, chp::acc_phy_unit(), { return chp::acc_phy_unit(); });
}

}  // extern "C"
