// Pins the layout of every record that crosses the C boundary.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "KroSDK.h"

TEST(PublicLayout, RecordSizesAndOffsets) {
    EXPECT_EQ(sizeof(KroMac), 8u);
    EXPECT_EQ(sizeof(KroMacStr), 17u);
    EXPECT_EQ(sizeof(KroName), 21u);

    // Offsets are checked besides the size, since swapping two fields of equal width would leave
    // sizeof unchanged. The last field starts at 16, so a size of 40 leaves 24 bytes for it and
    // its tail padding.
    EXPECT_EQ(offsetof(KroDevice, slot), 0u);
    EXPECT_EQ(offsetof(KroDevice, mac), 8u);
    EXPECT_EQ(offsetof(KroDevice, hub_name), 16u);
    EXPECT_EQ(sizeof(KroDevice), 40u);

    EXPECT_EQ(offsetof(KroNotifyData, time_stamp), 0u);
    EXPECT_EQ(offsetof(KroNotifyData, pkg_id), 8u);
    EXPECT_EQ(offsetof(KroNotifyData, notify_id), 16u);
    EXPECT_EQ(offsetof(KroNotifyData, eeg), 24u);
    // The counts behind each data field take four bytes apiece: 32 and 36 for eeg, 48 and 52 for
    // acc, so the record ends at 56.
    EXPECT_EQ(offsetof(KroNotifyData, eeg_ch_count), 32u);
    EXPECT_EQ(offsetof(KroNotifyData, eeg_count), 36u);
    EXPECT_EQ(offsetof(KroNotifyData, acc), 40u);
    EXPECT_EQ(offsetof(KroNotifyData, acc_ch_count), 48u);
    EXPECT_EQ(offsetof(KroNotifyData, acc_count), 52u);
    EXPECT_EQ(sizeof(KroNotifyData), 56u);
}

TEST(PublicLayout, StatusCodes) {
    // Callers compile these numbers in, so a program built earlier would misread a renumbered
    // code.
    EXPECT_EQ(e_kro_sdk_ok, 0);
    EXPECT_EQ(e_kro_sdk_error, 1);
    EXPECT_EQ(e_kro_sdk_already_in_status, 2);
    EXPECT_EQ(e_kro_sdk_invalid_arg, 3);
}

TEST(PublicLayout, CallbackSignatures) {
    // The second pair of parentheses keeps the commas of the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((std::is_same_v<FuncKroDataNotify, void (*)(KroHandle*, KroNotifyData*)>));
    EXPECT_TRUE((std::is_same_v<FuncKroTriggerNotify, void (*)(KroHandle*, int64_t, int32_t, uint32_t)>));
    EXPECT_TRUE((std::is_same_v<FuncKroRecorderPkgLost, bool (*)(KroHandle*, int64_t, int64_t, int64_t)>));
    EXPECT_TRUE((std::is_same_v<FuncKroRecorderTimeout, void (*)(KroHandle*, int64_t)>));
    EXPECT_TRUE((std::is_same_v<FuncKroGetTime, int64_t (*)()>));
    EXPECT_TRUE((std::is_same_v<FuncKroSDKPrint, void (*)(const char*, size_t)>));
}
