/*
 * Drives one fake counter through RegisterImageServices and checks that both readers and an armed
 * product alarm see it, the alarm expiring once the count reaches 510.
 */
#include "foundation/alarm/alarm.h"
#include "imaging/image/image_services.h"

#include <gtest/gtest.h>

namespace {

uint32_t g_count = 0;

uint32_t Encoder() {
    return g_count;
}

} // namespace

TEST(AlarmEncoderBridge, ImageServicesFeedProductDeadlines) {
    ImageServices services;
    services.readEncoderCount = Encoder;
    RegisterImageServices(services);
    g_count = 500;
    EXPECT_EQ(ReadEncoderCount(), 500u);
    EXPECT_EQ(ReadAlarmEncoderCount(), 500u);

    CProductAlarm alarm;
    alarm.Arm(CProductAlarm::kEncoder, 510);
    EXPECT_FALSE(alarm.IsExpired());
    g_count = 510;
    EXPECT_TRUE(alarm.IsExpired());

    // Replacing the services replaces the deadlines' reader too.
    RegisterImageServices(ImageServices{});
    // Without a reader the count is 0, short of 510, so the alarm stays pending although g_count
    // still holds 510.
    EXPECT_EQ(ReadAlarmEncoderCount(), 0u);
    alarm.Arm(CProductAlarm::kEncoder, 510);
    EXPECT_FALSE(alarm.IsExpired());
}
