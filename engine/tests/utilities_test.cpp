/*
 * Checks the small helpers for hex text, 64-bit byte order, random bytes and time. Conversions are
 * compared with fixed values and, for the fixed-size hex forms, also converted back. The time
 * tests install a FakeClock, which stands in for the system clock until it is destroyed, so its
 * scope decides which clock the helpers read.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "fake_clock.h"
#include "vyn_binary.h"
#include "vyn_random.h"
#include "vyn_time.h"

TEST(Binary, HexTextOfBytes) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5c};
    char out[16];
    memset(out, '#', sizeof(out));
    vyn_bin2hex(bytes, 4, out);
    EXPECT_EQ(std::string(out, 9), "000aff5c#");  // no terminator
    vyn_bin2hex_case_string(bytes, 4, out, 1);
    EXPECT_STREQ(out, "000AFF5C");
    vyn_bin2hex_string(bytes, 0, out);
    EXPECT_STREQ(out, "");

    uint8_t wide[128];
    for (int i = 0; i < 128; i++) wide[i] = static_cast<uint8_t>(i * 7);
    // Room for the longest form: 128 bytes give 256 digits, plus the terminator.
    char text[257];
    struct {
        void (*fn)(const void *, char *);
        size_t bytes;
    } forms[] = {{vyn_get_hex_string8, 4},    {vyn_get_hex_string16, 8},
                 {vyn_get_hex_string32, 16},  {vyn_get_hex_string64, 32},
                 {vyn_get_hex_string128, 64}, {vyn_get_hex_string256, 128}};
    for (const auto &f : forms) {
        f.fn(wide, text);
        ASSERT_EQ(strlen(text), 2 * f.bytes);
        uint8_t back[128];
        ASSERT_NE(vyn_hex2bin(text, back, f.bytes), nullptr);
        EXPECT_EQ(memcmp(back, wide, f.bytes), 0);
    }
}

TEST(Binary, HexToBytes) {
    uint8_t out[2] = {0xee, 0xee};
    EXPECT_EQ(vyn_hex2bin("0A1f", out, 2), out);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0x1f);

    out[0] = out[1] = 0xee;
    // Conversion stops at the bad digit and returns null, but bytes already converted stay in the
    // output, so a caller must not use the buffer after a failure.
    EXPECT_EQ(vyn_hex2bin("0a1G", out, 2), nullptr);
    EXPECT_EQ(out[0], 0x0a);  // written before the bad digit
    EXPECT_EQ(vyn_hex2bin("g0", out, 1), nullptr);
    EXPECT_EQ(vyn_hex2bin("0", out, 1), nullptr);  // the terminator is not a digit
}

TEST(Binary, SixtyFourBitByteOrder) {
    // Every byte differs and equals its position plus one, so any swap shows.
    const uint64_t v = 0x0102030405060708ull;
    uint8_t wire[8];
    const uint64_t n = vyn_htonll(v);
    memcpy(wire, &n, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(wire[i], i + 1);
    EXPECT_EQ(vyn_ntohll(n), v);
}

TEST(Random, FillsFromTheSystemSource) {
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_EQ(vyn_random_data(a.data(), a.size()), 0);
    ASSERT_EQ(vyn_random_data(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
    EXPECT_EQ(vyn_random_data(nullptr, 0), 0);
}

TEST(Time, ReadsThroughTheInstalledClock) {
    use_utc();
    FakeClock clock(1709618828);  // 2024-03-05 06:07:08 UTC, day 64 of the year
    EXPECT_EQ(vyn_timestamp_sec(), 1709618828u);
    EXPECT_EQ(vyn_timestamp_usec(), 1709618828000000u);
    EXPECT_EQ(vyn_now_mday(), 5);
    // Days count from 0: 31 in January, 29 in February and 4 full days of March make 64.
    EXPECT_EQ(vyn_now_yday(), 64);
    char text[32];
    vyn_now_timef("%Y_%m_%d %H:%M:%S", text, sizeof(text));
    EXPECT_STREQ(text, "2024_03_05 06:07:08");
    vyn_timef("%y-%m-%d", 0, text, sizeof(text));
    EXPECT_STREQ(text, "70-01-01");

    // Sleeping moves the fake clock instead of waiting: 828 plus 2.5 seconds is 830.5, read as
    // 830.
    vyn_sleep_usec(2500000);
    EXPECT_EQ(clock.sec(), 1709618830);

    // A clock that cannot be read yields 0, not the last good time.
    clock.fail(true);
    EXPECT_EQ(vyn_timestamp_sec(), 0u);
    EXPECT_EQ(vyn_timestamp_usec(), 0u);
}

TEST(Time, SystemClockIsBackAfterTheFake) {
    { FakeClock clock(5); }
    EXPECT_GT(vyn_timestamp_sec(), 1700000000u);
}
