/*
 * Passes the host's print function to the single AsyncLogger instance, inside the void boundary
 * macro.
 */
#include "KroSDK.h"
#include "boundary.h"
#include "wq_log.h"

extern "C" KRO_API void kro_sdk_set_print_func(FuncKroSDKPrint func) {
    KRO_BOUNDARY_VOID({ AsyncLogger::get_ins().set_print_func(func); });
}
