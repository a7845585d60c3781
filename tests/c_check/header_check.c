/* Compiled as strict C: the public header must be usable from C. */
#include "KroSDK.h"

#include <stddef.h>

_Static_assert(sizeof(KroMacStr) == 17, "KroMacStr");
_Static_assert(sizeof(KroName) == 21, "KroName");
_Static_assert(offsetof(KroDevice, mac) == 8, "KroDevice.mac");
_Static_assert(sizeof(KroNotifyData) == 56, "KroNotifyData");

static void on_data(KroHandle* h, KroNotifyData* d) { (void)h; (void)d; }
FuncKroDataNotify kro_header_c_check_cb = on_data;
